#pragma once

class QLocalServer;

// Whether a local server still takes connections. After a failed accept Qt
// closes the server for good, and on Unix the server object goes on calling
// itself listening: each platform tells in its own way.
class LocalServerState
{
public:
    static bool accepts(const QLocalServer &server);
};
