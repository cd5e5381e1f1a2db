#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

// A stand-in daemon on a Unix socket that takes one connection and holds it
// for a while before it reads and closes, as a daemon slow to read would.
// It tells whether the client still waited for it at that point.
class HoldingServer
{
public:
    HoldingServer(const QString &path, int holdMs);
    ~HoldingServer();
    HoldingServer(const HoldingServer &) = delete;
    HoldingServer &operator=(const HoldingServer &) = delete;

    bool isListening() const { return mListener >= 0; }
    // Waits until the held connection has been closed; false when none came.
    bool waitUntilDone(int timeoutMs);
    // Once done: the client had not gone when the hold ended, and what it wrote.
    bool clientWaited() const { return mClientWaited; }
    QByteArray received() const { return mReceived; }

private:
    void serve(int holdMs);

    int mListener = -1;
    std::thread mThread;
    std::atomic<bool> mDone{false};
    std::atomic<bool> mStop{false};
    bool mClientWaited = false;
    QByteArray mReceived;
};
