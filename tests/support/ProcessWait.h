#pragma once

#include <QDeadlineTimer>
#include <QProcess>

#include <functional>

// Deadline-bound waits shared by the child-process fixtures.
class ProcessWait
{
public:
    // Waits for more standard output; false at the deadline or when the
    // process has ended with nothing more to read.
    static bool forOutput(QProcess &process, const QDeadlineTimer &deadline);
    // Asks the process to stop, then kills it if it does not.
    static void stop(QProcess &process, int graceMs = 5000);
    // Runs work on a thread of its own while this thread's event loop keeps
    // reading the children's pipes, so that a child never blocks on writing
    // its trace. The work must bound its own waits; false when it outlasted
    // the timeout (it is still waited for).
    static bool runBeside(const std::function<void()> &work, int timeoutMs);
};
