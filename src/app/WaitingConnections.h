#pragma once

#include <memory>

class QLocalServer;
class QLocalSocket;

// The connections that have reached a local server which is about to close.
// Closing drops those not taken yet, while their clients see the connection
// closed as if their message had been read; so they are handed out first.
// Each platform turns new clients away as far as it can, in its own way.
class WaitingConnections
{
public:
    explicit WaitingConnections(QLocalServer &server);

    // The next connection that waits, or null when none is left.
    std::unique_ptr<QLocalSocket> next();

private:
    QLocalServer &mServer;
};
