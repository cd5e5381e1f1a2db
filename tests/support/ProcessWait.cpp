/*
 * Waits for child processes and worker threads under time limits.
 */
#include "support/ProcessWait.h"

#include <QTest>

#include <atomic>
#include <thread>

bool ProcessWait::forOutput(QProcess &process, const QDeadlineTimer &deadline)
{
    // Bytes already buffered would not end waitForReadyRead(), which waits for new ones.
    if (process.bytesAvailable() > 0)
        return true;
    const qint64 left = deadline.remainingTime();
    // A deadline that never expires gives -1, which waits without limit.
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

bool ProcessWait::runBeside(const std::function<void()> &work, int timeoutMs)
{
    std::atomic<bool> done{false};
    std::thread thread([&] {
        work();
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, timeoutMs);
    // The thread uses this frame's variables, so it must end before the return.
    thread.join();
    return finished;
}
