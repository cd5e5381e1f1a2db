#pragma once

#include <QByteArray>
#include <QString>

#include <windows.h>

#include <thread>

// One instance of a named pipe that takes one client the way the daemon's
// server does: it reads until the client closes or a message ends with '}',
// then closes its end. Once it has read, it impersonates the client to learn
// what the client allowed it. On a thread of its own; every wait is bounded.
class PipeServer
{
public:
    // The name as the client library takes it: \\.\pipe\ is put before it.
    PipeServer(const QString &name, int timeoutMs);
    ~PipeServer();
    PipeServer(const PipeServer &) = delete;
    PipeServer &operator=(const PipeServer &) = delete;

    bool start();
    // Until the thread has ended (each of its waits is bounded).
    void wait();
    QByteArray received() const { return mReceived; }
    // The level the impersonation gave (a SECURITY_IMPERSONATION_LEVEL), -1
    // when there was none.
    int impersonationLevel() const { return mImpersonationLevel; }

private:
    void serve();
    bool connectClient();
    // Bytes read into the buffer; 0 when the client closed, or on a failure
    // or the time-out.
    DWORD readSome(char *buffer, DWORD size);
    int impersonate();

    QString mName;
    int mTimeoutMs;
    HANDLE mPipe = INVALID_HANDLE_VALUE;
    HANDLE mEvent = nullptr;
    std::thread mThread;
    QByteArray mReceived;
    int mImpersonationLevel = -1;
};
