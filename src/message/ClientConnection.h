#pragma once

#include <QByteArray>
#include <QDeadlineTimer>

class QLocalSocket;

// Reads the one message a client writes on its connection. A message may
// arrive in any number of pieces, so reading goes on until the client
// closes, or the bytes so far are a complete JSON document (a client may
// wait for the daemon to close first), or the deadline passes. Blocking, on
// the calling thread; nothing is ever written back.
class ClientConnection
{
public:
    // The most one connection may send. A longer text is dropped unread
    // past this point, so a client cannot make the daemon buffer without end.
    static constexpr int maxMessageBytes = 1024 * 1024;

    enum class End {
        Closed,           // the client closed (or the connection failed)
        CompleteDocument, // the bytes form one JSON object or array
        DeadlinePassed,   // still open at the deadline; the bytes may be cut
        TooLong,          // over maxMessageBytes; no bytes are kept
    };

    struct Message
    {
        QByteArray bytes; // as the client wrote them
        End end = End::Closed;
    };

    static Message read(QLocalSocket &socket, const QDeadlineTimer &deadline);

    // The bytes decoded the way the daemon decodes a message (a byte-order
    // mark, else the locale's code page) are one well-formed JSON document.
    static bool isCompleteDocument(const QByteArray &bytes);
};
