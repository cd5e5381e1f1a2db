#include "message/ClientConnection.h"

#include "message/ClientMessage.h"
#include "message/JsonEndScanner.h"

#include <QLocalSocket>

ClientConnection::Message ClientConnection::read(QLocalSocket &socket, const QDeadlineTimer &deadline)
{
    Message message;
    JsonEndScanner scanner;
    bool documentTried = false;
    for (;;) {
        const QByteArray piece = socket.read(maxMessageBytes + 1 - message.bytes.size());
        if (message.bytes.size() + piece.size() > maxMessageBytes) {
            message.bytes.clear();
            message.end = End::TooLong;
            return message;
        }
        if (!piece.isEmpty()) {
            message.bytes += piece;
            scanner.feed(piece);
            // Once the brackets close, one real parse decides; more white
            // space cannot change its answer, so it is not repeated.
            if (scanner.hasEnded() && !documentTried) {
                documentTried = true;
                if (isCompleteDocument(message.bytes)) {
                    message.end = End::CompleteDocument;
                    return message;
                }
            }
        }
        if (socket.bytesAvailable() > 0)
            continue;
        if (socket.state() != QLocalSocket::ConnectedState) {
            message.end = End::Closed;
            return message;
        }
        if (deadline.hasExpired()) {
            message.end = End::DeadlinePassed;
            return message;
        }
        // False when the time is up or the connection has ended; either way
        // the next round takes what came with it and decides.
        if (!socket.waitForReadyRead(int(deadline.remainingTime())) && socket.bytesAvailable() == 0) {
            message.end = socket.state() == QLocalSocket::ConnectedState && deadline.hasExpired()
                ? End::DeadlinePassed
                : End::Closed;
            return message;
        }
    }
}

// The text as the dispatch will decode it, well-formed for the parser.
bool ClientConnection::isCompleteDocument(const QByteArray &bytes)
{
    ClientMessage message;
    return ClientMessage::parse(ClientMessage::decode(bytes), message);
}
