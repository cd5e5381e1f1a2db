#include "outbox/ReportClaim.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lock is on the file the path names now: one let go of meanwhile was
// removed first, and a lock on it would hold nothing.
bool namesTheFile(int fd, const QByteArray &path)
{
    struct stat locked;
    struct stat named;
    return fstat(fd, &locked) == 0 && stat(path.constData(), &named) == 0 && locked.st_dev == named.st_dev
           && locked.st_ino == named.st_ino;
}

} // namespace

// flock(2): the kernel lets go with the process's last descriptor, so the
// lock of a daemon that died is free, and no flush is needed for it.
ReportClaim::Handle ReportClaim::lock(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return none;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return none;
        }
        if (namesTheFile(fd, native))
            return fd;
        close(fd);
    }
    return none;
}

// Removed before it is let go of: whoever waits on this file then finds
// it gone, and takes a new one.
void ReportClaim::unlock(Handle handle, const QString &path)
{
    unlink(QFile::encodeName(path).constData());
    close(int(handle));
}
