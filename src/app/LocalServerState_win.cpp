#include "app/LocalServerState.h"

#include <QLocalServer>

// A failed accept closes the server through its public close(), which
// ends its listening state.
bool LocalServerState::accepts(const QLocalServer &server)
{
    return server.isListening();
}
