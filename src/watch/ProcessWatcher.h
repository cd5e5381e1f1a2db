#pragma once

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
// that ends with a crash code (ExitStatus) and sent no crash message of its
// own is reported with the fields of its last request: a handler inside it
// did not run (a fail-fast exit, a corrupted heap) or did not get through.
// Only a process's own request is taken (the system names the client of the
// connection); a newer request replaces the fields; at most maxWatched at
// once. The process's end is an event of the event loop, with no thread
// and no poll. While a process is watched, a check each second asks Windows
// whether its main thread still takes window messages (HangProbe, which
// answers at once); once it has not for the request's hang time, the main
// thread's stack is taken from outside, on a thread of its own
// (StackCapture). A process that ends while still hung is reported with
// that stack, whatever its exit code; one that answers again is not.
class ProcessWatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxWatched = 64;
    // A handler inside the process sends its crash message before the
    // process ends, but the daemon may read it after the end: an end with a
    // crash code waits this long for it.
    static constexpr int crashMessageGraceMs = 3000;
    static constexpr int hangCheckMs = 1000;
    // Windows counts a window as not answering this long after its last message.
    static constexpr int windowsHangMs = 5000;

    explicit ProcessWatcher(QObject *parent = nullptr);
    ~ProcessWatcher() override;

    // A client's text; true when it was a watch request, taken or refused
    // (with a trace line). peerId: the client's process as the system names
    // it, -1 when unknown. A text with "crash" or "quit" is none.
    bool take(const QString &text, qint64 peerId);
    // The process sent a crash message: its end is not reported again.
    void crashReported(qint64 processId);
    // Lets every process go, and takes no more requests (the daemon quits).
    void stop();
    int watchedCount() const { return int(mEntries.size()); }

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

    void watch(const WatchRequest &request);
    void onEnded(qint64 processId, quint32 exitCode);
    void decide(qint64 processId, quint32 exitCode);
    void forget(qint64 processId);
    void checkHangs();
    void checkHang(qint64 processId, Entry &entry);
    void onCaptured();
    void reportHang(qint64 processId, const Entry &entry, quint32 exitCode);
    void endCapture();

    std::map<qint64, Entry> mEntries;
    bool mStopped = false;
    QTimer mHangCheck;
    // dbghelp serves one caller at a time: one capture at once.
    StackCapture *mCapture = nullptr;
    qint64 mCaptured = -1;
    QElapsedTimer mCaptureTime;
};
