/*
 * Takes the peer's process id from the credentials the kernel keeps for the connected socket, or
 * gives -1 on failure.
 */
#include "watch/PeerProcess.h"

#include <QLocalSocket>

#include <sys/socket.h>

qint64 PeerProcess::idOf(const QLocalSocket &socket)
{
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    const int fd = int(socket.socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return -1;
    return qint64(peer.pid);
}
