#include "support/ProcessWait.h"

#include <QTest>

bool ProcessWait::poll(const QDeadlineTimer &deadline, const std::function<bool()> &condition)
{
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QTest::qWait(10);
    }
    return true;
}

bool ProcessWait::forOutput(QProcess &process, const QDeadlineTimer &deadline)
{
    if (process.bytesAvailable() > 0)
        return true;
    const qint64 left = deadline.remainingTime();
    if (left == 0)
        return false;
    return process.waitForReadyRead(static_cast<int>(left));
}

void ProcessWait::stop(QProcess &process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(graceMs);
    }
}
