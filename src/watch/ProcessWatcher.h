#pragma once

#include "watch/WatchRequest.h"

#include <QObject>
#include <QString>

#include <map>

class WatchedProcess;

// The processes that asked to be watched, each until it ends. A process
// that ends with a crash code (ExitStatus) and sent no crash message of its
// own is reported with the fields of its last request: a handler inside it
// did not run (a fail-fast exit, a corrupted heap) or did not get through.
// Only a process's own request is taken (the system names the client of the
// connection); a newer request replaces the fields; at most maxWatched at
// once. Everything happens inside the event loop, with no thread and no
// poll: the process's end is an event.
class ProcessWatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxWatched = 64;
    // A handler inside the process sends its crash message before the
    // process ends, but the daemon may read it after the end: an end with a
    // crash code waits this long for it.
    static constexpr int crashMessageGraceMs = 3000;

    explicit ProcessWatcher(QObject *parent = nullptr);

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

private:
    struct Entry
    {
        WatchRequest request;
        WatchedProcess *process = nullptr;
        bool crashMessageSeen = false;
    };

    void watch(const WatchRequest &request);
    void onEnded(qint64 processId, quint32 exitCode);
    void decide(qint64 processId, quint32 exitCode);
    void forget(qint64 processId);

    std::map<qint64, Entry> mEntries;
    bool mStopped = false;
};
