/*
 * Makes folders and files on Windows without setting any access list, so they take the one of the
 * folder above them. Failures come back as false with a text in why; restrict() does nothing here.
 */
#include "util/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <io.h>
#include <windows.h>

namespace {

QString systemError(DWORD error)
{
    return qt_error_string(int(error));
}

} // namespace

// The folder lies in the user's own profile (%LOCALAPPDATA%), whose access
// list admits that user (and the system's administrators) alone; what is
// made there inherits it.
bool PrivateFiles::makeFolder(const QString &path, QString *why)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        *why = QStringLiteral("it is not a folder");
        return false;
    }
    if (info.isDir())
        return true;
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent)) {
        *why = QStringLiteral("its folder %1 cannot be made").arg(QDir::toNativeSeparators(parent));
        return false;
    }
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // Another process may make the folder between the check above and this call, so finding it
    // there counts as success.
    if (!CreateDirectoryW(native.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = systemError(GetLastError());
        return false;
    }
    return true;
}

bool PrivateFiles::create(QFile &file, QString *why)
{
    // NewOnly makes the open fail when the name exists, so no earlier content is overwritten.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::NewOnly)) {
        *why = file.errorString();
        return false;
    }
    return true;
}

void PrivateFiles::restrict(const QString &)
{
}

bool PrivateFiles::flush(QFile &file, QString *why)
{
    // QFile hands out a C runtime descriptor, while FlushFileBuffers needs the system handle
    // behind it.
    const HANDLE handle = HANDLE(_get_osfhandle(file.handle()));
    if (handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle))
        return true;
    *why = systemError(GetLastError());
    return false;
}
