#pragma once

#include "message/ClientMessage.h"
#include "report/CrashUpload.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>

class LogFileDevice;

// The crash uploads in flight, and the reports waiting for one. Each upload
// holds its log file, a network manager with a thread of its own and a
// socket until the crash server answers; against a server that never does,
// a flood of reports would run the process out of files and threads. So at
// most maxInFlight run at once, and later reports wait in order, in memory,
// within bounds of their own. A report whose upload gets no answer from the
// crash server goes to the handler for those, when there is one, with its
// log still open.
class UploadQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxInFlight = 8;
    static constexpr int maxWaiting = 1000;
    // What the waiting reports' text may take in all.
    static constexpr qint64 maxWaitingBytes = 64 * 1024 * 1024;

    UploadQueue(const QString &logPath, const QUrl &url, QObject *parent = nullptr);

    // A report whose upload got no answer, with the log as it was sent and
    // the name it went under.
    using UnansweredHandler = std::function<void(const ClientMessage &, LogFileDevice &, const QString &)>;
    void setUnansweredHandler(UnansweredHandler handler) { mOnUnanswered = std::move(handler); }

    // Starts the report's upload, or lets it wait its turn; past the bounds
    // it is dropped with a trace line.
    void add(const ClientMessage &message);

    int inFlight() const { return mInFlight; }
    int waiting() const { return int(mWaiting.size()); }
    bool isIdle() const { return mInFlight == 0 && mWaiting.empty(); }

signals:
    // One report's request has ended, whatever its outcome; answered: the
    // crash server gave an HTTP status.
    void uploadEnded(bool answered);
    // Nothing is in flight and nothing waits.
    void idle();

private:
    static qint64 sizeOf(const ClientMessage &message);
    void startWaiting();
    void start(const ClientMessage &message);
    void onUploadEnded(const ClientMessage &message, const CrashUpload::Ended &ended);

    QString mLogPath;
    QUrl mUrl;
    UnansweredHandler mOnUnanswered;
    int mInFlight = 0;
    std::deque<ClientMessage> mWaiting;
    qint64 mWaitingBytes = 0;
};
