#include "outbox/ReportClaim.h"

#include "util/LockOwner.h"

#include <QLockFile>
#include <QMutex>
#include <QSet>

#include <algorithm>

namespace {

// The claims this process holds: a lock file naming this process that is
// not among them was left by a process that died with the same PID.
QMutex heldLock;
QSet<QString> held;

} // namespace

ReportClaim::ReportClaim(std::unique_ptr<QLockFile> lock, const QString &path)
    : mLock(std::move(lock))
    , mPath(path)
{
}

ReportClaim::~ReportClaim()
{
    const QMutexLocker locked(&heldLock);
    mLock->unlock();
    held.remove(mPath);
}

std::unique_ptr<ReportClaim> ReportClaim::take(const QString &path)
{
    const QMutexLocker locked(&heldLock);
    if (held.contains(path))
        return nullptr;
    auto lock = std::make_unique<QLockFile>(path);
    // A live holder's claim never ages out: a first upload may take long.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError
            || !LockOwner::namesThisProcess(*lock, path + QStringLiteral(".host"))
            || !lock->removeStaleLockFile() || !lock->tryLock(0))
            return nullptr;
    }
    held.insert(path);
    return std::unique_ptr<ReportClaim>(new ReportClaim(std::move(lock), path));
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
