#pragma once

#include <QtGlobal>

class QLocalSocket;

// Who is at the other end of a local connection, as the system knows it
// (not as the client says): the named pipe's client process on Windows, the
// socket's peer credentials on Unix.
class PeerProcess
{
public:
    // The peer's process id, or -1 when the system does not tell.
    static qint64 idOf(const QLocalSocket &socket);
};
