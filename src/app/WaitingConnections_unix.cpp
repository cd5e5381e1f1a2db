#include "app/WaitingConnections.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Linux refuses new connections to a listening socket that is shut for
// reading, yet still hands out the ones queued on it: those are exactly the
// clients that reached the server. Without blocking, accepting then ends
// when the queue is empty.
WaitingConnections::WaitingConnections(QLocalServer &server)
    : mServer(server)
{
    const int listening = int(server.socketDescriptor());
    if (listening < 0)
        return;
    ::shutdown(listening, SHUT_RD);
    // Where shutting it is refused, an empty queue must not block either.
    const int flags = ::fcntl(listening, F_GETFL);
    if (flags != -1)
        ::fcntl(listening, F_SETFL, flags | O_NONBLOCK);
}

std::unique_ptr<QLocalSocket> WaitingConnections::next()
{
    if (mServer.hasPendingConnections())
        return std::unique_ptr<QLocalSocket>(mServer.nextPendingConnection());
    const int listening = int(mServer.socketDescriptor());
    if (listening < 0)
        return nullptr;
    int fd = -1;
    do {
        fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    auto socket = std::make_unique<QLocalSocket>();
    if (!socket->setSocketDescriptor(fd)) {
        ::close(fd);
        return nullptr;
    }
    return socket;
}
