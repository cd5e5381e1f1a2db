/*
 * Compares the PID and host name in a lock with this process's own, taking a scratch lock to learn
 * that name.
 */
#include "util/LockOwner.h"

#include <QCoreApplication>
#include <QLockFile>

namespace {

QString lockHostName(const QString &scratchPath)
{
    QLockFile scratch(scratchPath);
    // Does not wait: a scratch lock held elsewhere yields an empty name.
    if (!scratch.tryLock(0))
        return QString();
    qint64 pid = 0;
    QString hostName;
    QString appName;
    scratch.getLockInfo(&pid, &hostName, &appName);
    return hostName;
}

} // namespace

bool LockOwner::namesThisProcess(QLockFile &lock, const QString &scratchPath)
{
    qint64 pid = 0;
    QString hostName;
    QString appName;
    return lock.getLockInfo(&pid, &hostName, &appName) && pid == QCoreApplication::applicationPid()
           && hostName == lockHostName(scratchPath);
}
