#pragma once

#include "watch/WatchList.h"
#include "watch/WatchRequest.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <map>

class StackCapture;
class WatchedProcess;

// The processes that asked to be watched, each until it ends. A process
// that ends with a crash code (ExitStatus) and sent no crash message from
// its crash path is reported with the fields of its last request: a handler
// inside it did not run (a fail-fast exit, a corrupted heap) or did not get
// through. Only a process's own request is taken (the system names the
// client of the connection), naming a thread of its own; a newer request
// replaces the fields; at most maxWatched at once. The process's end is an
// event of the event loop, with no thread and no poll. Each process watched
// is kept in the watch list, and a daemon watches on what the list holds
// when it starts.
//
// A main thread is looked at, as often as its hang time asks (a tenth of
// it), whether it still takes window messages (HangProbe, which answers at
// once); while it does not, every hungProbeMs, so that one that takes
// messages again, however briefly, is seen doing so. Once it has not for the
// request's hang time, its stack is taken from outside, on a thread of its
// own (StackCapture). A process that is ended from outside while still hung
// is reported with that stack, whatever its exit code; one that answers
// again, or ends by itself, is not. No timer runs while no main thread can
// be looked at.
class ProcessWatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxWatched = 64;
    // A handler inside the process sends its crash message before the
    // process ends, but the daemon may read it after the end: an end with a
    // crash code waits this long for it.
    static constexpr int crashMessageGraceMs = 3000;
    // Windows counts a window as not answering this long after its last message.
    static constexpr int windowsHangMs = 5000;
    static constexpr int hungProbeMs = 100;
    // The longest and shortest wait between two looks at a thread that answers.
    static constexpr int longestProbeMs = 10000;
    static constexpr int shortestProbeMs = 250;
    // A capture still running when the daemon quits gets this long to end.
    static constexpr int captureEndMs = 10000;

    explicit ProcessWatcher(const QString &listFolder = QString(), QObject *parent = nullptr);
    ~ProcessWatcher() override;

    // A client's text; true when it was a watch request, taken or refused
    // (with a trace line). peerId: the client's process as the system names
    // it, -1 when unknown. A text with "crash" or "quit" is none.
    bool take(const QString &text, qint64 peerId);
    // The process's crash path sent its crash message: its end is not
    // reported again.
    void crashReported(qint64 processId);
    // Watches on what an earlier daemon watched and still runs.
    void restore();
    // Lets every process go, and takes no more requests (the daemon quits);
    // the watch list stays for the next daemon.
    void stop();
    int watchedCount() const { return int(mEntries.size()); }
    // Milliseconds to the next look at a main thread, -1 when none is due.
    int nextProbeInMs() const { return mProbe.isActive() ? mProbe.remainingTime() : -1; }

signals:
    // The fields of the process's last request, and the line for the log.
    void crashedUnseen(const ClientMessage &fields, const QString &logLine);
    // A process's own request was taken, with these fields (the newest
    // proxy settings among them).
    void requestTaken(const ClientMessage &fields);

private:
    struct Entry
    {
        WatchRequest request;
        WatchedProcess *process = nullptr;
        bool crashMessageSeen = false;
        // Running while the main thread takes no window messages.
        QElapsedTimer hungFor;
        QStringList stack;
    };

    bool refused(const WatchRequest &request, qint64 peerId);
    // A request with a start time is one the watch list kept.
    bool watch(WatchRequest request);
    void onEnded(qint64 processId, quint32 exitCode);
    void decide(qint64 processId, quint32 exitCode);
    void forget(qint64 processId);
    void scheduleProbe();
    void probe();
    void probe(qint64 processId, Entry &entry);
    void onCaptured();
    void reportHang(qint64 processId, const Entry &entry, quint32 exitCode);
    void endCapture();

    std::map<qint64, Entry> mEntries;
    WatchList mList;
    bool mStopped = false;
    QTimer mProbe;
    // dbghelp serves one caller at a time: one capture at once.
    StackCapture *mCapture = nullptr;
    qint64 mCaptured = -1;
    QElapsedTimer mCaptureTime;
};
