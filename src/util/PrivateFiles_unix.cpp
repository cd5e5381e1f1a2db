/*
 * Makes folders and files that shut out other users by their Unix modes, and forces written data
 * to the disk. Failures come back as false with a text in why, except in restrict(), which reports
 * nothing.
 */
#include "util/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return qt_error_string(error);
}

} // namespace

bool PrivateFiles::makeFolder(const QString &path, QString *why)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    if (stat(native.constData(), &info) != 0) {
        // The parents as any folder of the user's; the outbox itself private.
        const QString parent = QFileInfo(path).absolutePath();
        // EEXIST is no failure, as another process may have made the folder since the first stat;
        // the second stat fetches what the checks below judge.
        if (!QDir().mkpath(parent) || (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)) {
            *why = systemError(errno);
            return false;
        }
        if (stat(native.constData(), &info) != 0) {
            *why = systemError(errno);
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        *why = QStringLiteral("it is not a folder");
        return false;
    }
    // Comes before the chmod, which a root process could carry out on another user's folder too.
    if (info.st_uid != geteuid()) {
        *why = QStringLiteral("it belongs to another user");
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && chmod(native.constData(), 0700) != 0) {
        *why = systemError(errno);
        return false;
    }
    return true;
}

bool PrivateFiles::create(QFile &file, QString *why)
{
    // O_EXCL refuses a name that exists, even a symbolic link.
    const int fd = ::open(QFile::encodeName(file.fileName()).constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = systemError(errno);
        return false;
    }
    // AutoCloseHandle gives the descriptor to the QFile once open succeeds; until then it must be
    // closed here.
    if (!file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *why = file.errorString();
        ::close(fd);
        return false;
    }
    return true;
}

void PrivateFiles::restrict(const QString &path)
{
    chmod(QFile::encodeName(path).constData(), 0600);
}

bool PrivateFiles::flush(QFile &file, QString *why)
{
    if (fsync(file.handle()) == 0)
        return true;
    *why = systemError(errno);
    return false;
}
