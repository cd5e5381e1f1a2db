#include "outbox/ReportClaim.h"

#include <QDir>

#include <windows.h>

// Opened for this process alone, and removed when closed: by this process,
// or by Windows when the process ends, however it ends.
ReportClaim::Handle ReportClaim::lock(const QString &path)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const HANDLE file = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return file == INVALID_HANDLE_VALUE ? none : Handle(file);
}

void ReportClaim::unlock(Handle handle, const QString &)
{
    CloseHandle(HANDLE(handle));
}
