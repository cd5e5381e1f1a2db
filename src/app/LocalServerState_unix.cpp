#include "app/LocalServerState.h"

#include <QFileInfo>
#include <QLocalServer>

// Closing removes the socket file, and so does anyone who deletes it by
// hand: either way clients can no longer reach the server.
bool LocalServerState::accepts(const QLocalServer &server)
{
    return server.isListening() && QFileInfo::exists(server.fullServerName());
}
