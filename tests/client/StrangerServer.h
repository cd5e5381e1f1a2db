#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A local server of another user under the daemon's name, as anyone may
// make one in a shared TMPDIR: a child process that drops to the user
// "nobody" and listens on the socket path. It reads each connection like the
// daemon (until the client closes, or a message ends with '}') and hands
// every byte it got back to the test through a pipe. Needs root; ended and
// reaped when the object goes.
class StrangerServer
{
public:
    explicit StrangerServer(const QString &socketPath);
    ~StrangerServer();
    StrangerServer(const StrangerServer &) = delete;
    StrangerServer &operator=(const StrangerServer &) = delete;

    // True once the child listens; otherwise `why` says what failed.
    bool start(QString *why);
    // Waits until it has accepted a connection; false at the deadline.
    bool waitForConnection(int timeoutMs);
    // Ends the child, then keeps every byte that any connection carried.
    void stop();
    QByteArray received() const { return mReceived; }

private:
    // In the child, which may use only async-signal-safe calls.
    [[noreturn]] static void serve(const char *path, uid_t uid, gid_t gid, int events, int data);
    static QByteArray drain(int fd);

    QByteArray mPath;
    pid_t mPid = -1;
    int mEvents = -1; // read end: 'L' once listening, 'E' on a failure, 'C' per connection
    int mData = -1;   // read end: the bytes received
    int mConnections = 0;
    QByteArray mReceived;
};
