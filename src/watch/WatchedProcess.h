#pragma once

#include <QObject>

// The end of one process of the daemon's user, seen inside the event loop,
// and its exit code. Windows: the process's handle, signalled when it ends,
// through QWinEventNotifier; no thread, no poll. Elsewhere a process that is
// not the daemon's child leaves no exit status to read: none is watched.
class WatchedProcess : public QObject
{
    Q_OBJECT

public:
    // Null when the process cannot be watched: it is gone, it runs as
    // another user, or this platform cannot watch it; `why` then says so.
    static WatchedProcess *open(qint64 processId, QObject *parent, QString *why);
    ~WatchedProcess() override;

    // When the process started, in the system's own ticks: with its id, what
    // names it (an id may be given to another process once it has ended).
    quint64 startTime() const { return mStartTime; }
    // The thread belongs to the process.
    static bool ownsThread(qint64 processId, qint64 threadId);

signals:
    void ended(quint32 exitCode);

private:
    WatchedProcess(void *handle, QObject *parent);
    void onSignalled();

    void *mHandle;
    quint64 mStartTime = 0;
};
