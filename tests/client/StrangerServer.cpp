/*
 * Forks a child that becomes the user nobody, listens on the path and reports over two pipes: one
 * byte per event, and a copy of the data received. start() waits for the first event,
 * waitForConnection() reads the later ones, and stop() kills the child before it collects the
 * data. So received() is complete only after stop().
 */
#include "StrangerServer.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int startTimeoutMs = 10000;

void writeByte(int fd, char byte)
{
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

StrangerServer::StrangerServer(const QString &socketPath)
    : mPath(QFile::encodeName(socketPath))
{
}

StrangerServer::~StrangerServer()
{
    stop();
}

bool StrangerServer::start(QString *why)
{
    // Looked up before the fork, because getpwnam is not async-signal-safe; the child is handed
    // the bare numbers.
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody || nobody->pw_uid == 0) {
        *why = QStringLiteral("making another user's server needs root and the user nobody");
        return false;
    }
    int events[2];
    int data[2];
    if (pipe2(events, O_CLOEXEC) != 0)
        return false;
    if (pipe2(data, O_CLOEXEC) != 0) {
        close(events[0]);
        close(events[1]);
        return false;
    }
    mPid = fork();
    if (mPid == 0) {
        close(events[0]);
        close(data[0]);
        serve(mPath.constData(), nobody->pw_uid, nobody->pw_gid, events[1], data[1]);
    }
    // The parent must drop its copies of the write ends: otherwise the pipes would not end with
    // the child, and drain() would block forever.
    close(events[1]);
    close(data[1]);
    mEvents = events[0];
    mData = data[0];
    if (mPid < 0) {
        *why = QStringLiteral("fork failed");
        return false;
    }
    pollfd entry{mEvents, POLLIN, 0};
    char first = 0;
    // An 'E', a timeout or the end of the pipe from a dead child all count as failure.
    if (poll(&entry, 1, startTimeoutMs) != 1 || read(mEvents, &first, 1) != 1 || first != 'L') {
        *why = QStringLiteral("the stranger could not listen on ") + QFile::decodeName(mPath);
        return false;
    }
    return true;
}

bool StrangerServer::waitForConnection(int timeoutMs)
{
    pollfd entry{mEvents, POLLIN, 0};
    char event = 0;
    // The timeout applies to each event, not to the whole loop. Once a connection is counted,
    // later calls return true at once.
    while (mConnections == 0 && mEvents >= 0 && poll(&entry, 1, timeoutMs) == 1 && read(mEvents, &event, 1) == 1) {
        if (event == 'C')
            ++mConnections;
    }
    return mConnections > 0;
}

void StrangerServer::serve(const char *path, uid_t uid, gid_t gid, int events, int data)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    // Groups go first and the user last, since without root the other changes would be refused.
    // Binding and listening come after, so that the socket belongs to nobody.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 || server < 0
        || bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(server, 8) != 0) {
        writeByte(events, 'E');
        _exit(1);
    }
    writeByte(events, 'L');
    for (;;) {
        const int client = accept(server, nullptr, nullptr);
        if (client < 0)
            continue;
        // Told before any read, so a client that connects and writes nothing is still noticed.
        writeByte(events, 'C');
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(client, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            // A pipe may take part of a chunk: after 1000 of 4096 bytes, the next write offers the
            // remaining 3096.
            for (ssize_t done = 0; done < got;) {
                const ssize_t written = write(data, buffer + done, size_t(got - done));
                if (written > 0)
                    done += written;
                else if (errno != EINTR)
                    _exit(1);
            }
            if (buffer[got - 1] == '}')
                break;
        }
        close(client);
    }
}

void StrangerServer::stop()
{
    // Each step resets its member, so a second call, as from the destructor, neither kills nor
    // closes anything again.
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }
    // The child is gone: the data pipe ends, and what is in it is all it got.
    if (mEvents >= 0) {
        close(mEvents);
        mEvents = -1;
    }
    if (mData >= 0) {
        mReceived += drain(mData);
        close(mData);
        mData = -1;
    }
    // A killed child cannot remove its socket file.
    unlink(mPath.constData());
}

QByteArray StrangerServer::drain(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return bytes;
        bytes.append(buffer, int(got));
    }
}
