#pragma once

#include <QStringList>
#include <QThread>

#include <atomic>

// One thread's stack, taken from another process: the thread suspended, its
// context read, the frames walked with the unwind data read from the
// target's memory, the thread resumed. Each frame in the crash trace's form,
// "#0 00007ff6a1b21234 Pelnora.exe+0x1234", then a "module:" line for each
// module they name (which build it is), for pelnora-symbolize. It takes
// a while (about 2 s under wine), so it runs on a thread of its own: read
// frames() once finished() came.
class StackCapture : public QThread
{
    Q_OBJECT

public:
    static constexpr int maxFrames = 64;

    StackCapture(qint64 processId, qint64 threadId, QObject *parent = nullptr);

    // The frames, or one line that says why there are none.
    QStringList frames() const { return mFrames; }
    // Stops at the next frame, and lets the thread go on; any thread.
    void cancel() { mCancelled = true; }

protected:
    void run() override;

private:
    // Elsewhere no other process's stack can be taken: one line says so.
    static QStringList take(qint64 processId, qint64 threadId, const std::atomic<bool> &cancelled);

    qint64 mProcessId;
    qint64 mThreadId;
    QStringList mFrames;
    std::atomic<bool> mCancelled{false};
};
