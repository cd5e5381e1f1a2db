#pragma once

#include <QMap>
#include <QString>

// A daemon that the client library started in the current TMPDIR, found
// through the lock file it holds there. A quit message ends it when the
// object goes, whatever the test's outcome.
class StartedDaemon
{
public:
    explicit StartedDaemon(const QString &tmpDir);
    ~StartedDaemon();
    StartedDaemon(const StartedDaemon &) = delete;
    StartedDaemon &operator=(const StartedDaemon &) = delete;

    // 0 when no daemon holds the lock.
    qint64 processId() const;
    // What each of its open descriptors refers to, by number.
    QMap<int, QString> descriptors() const;

private:
    QString mLockPath;
};
