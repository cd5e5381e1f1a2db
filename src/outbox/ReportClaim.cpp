#include "outbox/ReportClaim.h"

#include <QMutex>
#include <QSet>

#include <algorithm>

namespace {

// The claims this process holds: the system's locks do not tell one of this
// process's from another's on every platform.
QMutex heldLock;
QSet<QString> held;

} // namespace

ReportClaim::ReportClaim(Handle handle, const QString &path)
    : mHandle(handle)
    , mPath(path)
{
}

ReportClaim::~ReportClaim()
{
    const QMutexLocker locked(&heldLock);
    unlock(mHandle, mPath);
    held.remove(mPath);
}

std::unique_ptr<ReportClaim> ReportClaim::take(const QString &path)
{
    const QMutexLocker locked(&heldLock);
    if (held.contains(path))
        return nullptr;
    const Handle handle = lock(path);
    if (handle == none)
        return nullptr;
    held.insert(path);
    return std::unique_ptr<ReportClaim>(new ReportClaim(handle, path));
}

bool ReportClaim::isHeld(const QString &path)
{
    return take(path) == nullptr;
}

int ReportClaim::heldIn(const QString &folder)
{
    const QString prefix = folder + QLatin1Char('/');
    const QMutexLocker locked(&heldLock);
    return int(std::count_if(held.cbegin(), held.cend(), [&](const QString &path) { return path.startsWith(prefix); }));
}
