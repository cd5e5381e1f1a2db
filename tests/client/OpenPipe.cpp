/*
 * Owns the two ends of a pipe so that a test can see whether some other process still holds the
 * write end. The test closes its own write end first; readToEnd then succeeds once the last copy
 * is closed.
 */
#include "OpenPipe.h"

#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

OpenPipe::OpenPipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
        mRead = ends[0];
        mWrite = ends[1];
    }
}

OpenPipe::~OpenPipe()
{
    closeWriteEnd();
    if (mRead >= 0)
        close(mRead);
}

void OpenPipe::closeWriteEnd()
{
    if (mWrite >= 0)
        close(mWrite);
    // The reset lets the destructor call this again without closing a reused descriptor number.
    mWrite = -1;
}

QString OpenPipe::name() const
{
    struct stat info;
    return fstat(mRead, &info) == 0 ? QStringLiteral("pipe:[%1]").arg(info.st_ino) : QString();
}

bool OpenPipe::readToEnd(int timeoutMs) const
{
    char buffer[4096];
    return QTest::qWaitFor([&] {
        pollfd entry{mRead, POLLIN, 0};
        // Polling with no timeout keeps read from blocking. A hang-up counts as ready too, and
        // read then returns 0.
        while (poll(&entry, 1, 0) == 1) {
            const ssize_t got = read(mRead, buffer, sizeof buffer);
            if (got == 0)
                return true;
            if (got < 0 && errno != EINTR && errno != EAGAIN)
                return false;
        }
        return false;
    }, timeoutMs);
}
