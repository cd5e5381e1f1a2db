/*
 * Finds a daemon it did not start itself by the PID in the lock file, lists its descriptors from
 * /proc and ends it on destruction. The PID is read afresh at each call, so the object can be made
 * before the daemon runs.
 */
#include "StartedDaemon.h"

#include "support/TestEnvironment.h"

#include <pelnora/DaemonClient.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>
#include <unistd.h>

namespace {

const int quitTimeoutMs = 30000;

} // namespace

StartedDaemon::StartedDaemon(const QString &tmpDir)
    : mLockPath(tmpDir + QStringLiteral("/PelnoraDaemon.lock"))
{
}

StartedDaemon::~StartedDaemon()
{
    // Read before the quit, as the lock file may go with the daemon. Signal 0 merely tests whether
    // the process exists; a PID of 0 would mean the caller's own process group.
    const qint64 pid = processId();
    pelnora::DaemonClient::sendQuit();
    if (pid > 0)
        (void)QTest::qWaitFor([pid] { return kill(pid_t(pid), 0) != 0; }, quitTimeoutMs);
}

qint64 StartedDaemon::processId() const
{
    // The first line of a QLockFile is the holder's PID.
    return TestEnvironment::readFile(mLockPath).split('\n').value(0).toLongLong();
}

QMap<int, QString> StartedDaemon::descriptors() const
{
    QMap<int, QString> descriptors;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(processId());
    // Entries are links, to sockets and pipes too: read them, not follow them.
    for (const QString &entry : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[512];
        const ssize_t length =
            readlink(QFile::encodeName(folder + QLatin1Char('/') + entry).constData(), target, sizeof target);
        // readlink adds no closing zero, so the length goes along. An entry closed since the
        // listing is skipped.
        if (length > 0)
            descriptors.insert(entry.toInt(), QString::fromLocal8Bit(target, int(length)));
    }
    return descriptors;
}
