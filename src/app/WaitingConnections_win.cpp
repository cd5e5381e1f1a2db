#include "app/WaitingConnections.h"

#include <QLocalServer>
#include <QLocalSocket>

// A named pipe server cannot turn new clients away and go on listening, so
// the clients that come meanwhile are handed out too. One that connects
// after the last look loses nothing it counts as sent: the pipe has no
// buffer, so its write cannot end before the daemon reads, and closing the
// server fails it.
WaitingConnections::WaitingConnections(QLocalServer &server)
    : mServer(server)
{
}

std::unique_ptr<QLocalSocket> WaitingConnections::next()
{
    if (!mServer.hasPendingConnections())
        mServer.waitForNewConnection(0);
    return std::unique_ptr<QLocalSocket>(mServer.nextPendingConnection());
}
