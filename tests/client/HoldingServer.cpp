/*
 * Binds and listens in the constructor, then lets a thread take one connection, leave it unread
 * for holdMs and drain it. The thread fills mReceived and mClientWaited before it sets the atomic
 * mDone, so they may be read from outside only after waitUntilDone saw that flag.
 */
#include "HoldingServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

HoldingServer::HoldingServer(const QString &path, int holdMs)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path would leave no room for the closing zero. This and the failures
    // below leave mListener at -1 and start no thread.
    if (name.size() >= int(sizeof address.sun_path))
        return;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    mListener = fd;
    mThread = std::thread([this, holdMs] { serve(holdMs); });
}

HoldingServer::~HoldingServer()
{
    // The flag comes before the join, since serve checks it between its short waits; the listener
    // is closed after the thread has ended.
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mListener >= 0)
        close(mListener);
}

bool HoldingServer::waitUntilDone(int timeoutMs)
{
    return QTest::qWaitFor([this] { return mDone.load(); }, timeoutMs) && !mReceived.isEmpty();
}

void HoldingServer::serve(int holdMs)
{
    pollfd listening{mListener, POLLIN, 0};
    while (!mStop && poll(&listening, 1, 100) == 0) {
    }
    const int connection = mStop ? -1 : accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
        mDone = true;
        return;
    }
    QElapsedTimer held;
    held.start();
    while (!mStop && held.elapsed() < holdMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Everything written so far; then no end of stream while the client waits.
    fcntl(connection, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(connection, chunk, sizeof chunk);
        if (got > 0) {
            mReceived.append(chunk, int(got));
            continue;
        }
        // Zero means the client has closed its end, EAGAIN that it is still connected with nothing
        // left to read.
        mClientWaited = got < 0 && errno == EAGAIN;
        break;
    }
    close(connection);
    mDone = true;
}
