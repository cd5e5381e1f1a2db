#pragma once

#include "message/ClientMessage.h"
#include "report/CrashUpload.h"
#include "report/UploadOutcome.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>

class ReportLog;

// The crash uploads in flight, and the reports waiting for one. Each upload
// holds its log, a network manager with a thread of its own and a socket
// until it ends; against a server that never answers, a flood of reports
// would run the process out of files and threads. So at most maxInFlight
// run at once, and later reports wait in order, in memory, within bounds of
// their own. A report's log is taken when it arrives (the application wires
// in the outbox's, which keeps it from then on), and told how its first
// upload ended.
class UploadQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxInFlight = 8;
    static constexpr int maxWaiting = 1000;
    // What the waiting reports' text may take in all.
    static constexpr qint64 maxWaitingBytes = 64 * 1024 * 1024;

    UploadQueue(const QString &logPath, const QUrl &url, QObject *parent = nullptr);
    ~UploadQueue() override;

    // The report's log, taken on its arrival; null, with why, when the log
    // cannot be read. Without one, each upload reads the log as it stands.
    using LogFactory = std::function<std::shared_ptr<ReportLog>(const ClientMessage &, const QString &logPath,
                                                                QString *why)>;
    void setLogFactory(LogFactory factory) { mLogFactory = std::move(factory); }
    void setTransferTimeout(int ms) { mTransferTimeoutMs = ms; }

    // Starts the report's upload, or lets it wait its turn; past the bounds
    // it is dropped with a trace line.
    void add(const ClientMessage &message);

    int inFlight() const { return int(mInFlight.size()); }
    int waiting() const { return int(mWaiting.size()); }
    bool isIdle() const { return mInFlight.empty() && mWaiting.empty(); }
    // Every report in hand is safe without this process (on disk).
    bool allSafe() const;

signals:
    // One report's first upload has ended, whatever its outcome.
    void uploadEnded(const UploadOutcome &outcome);
    // Nothing is in flight and nothing waits.
    void idle();

private:
    struct Report
    {
        ClientMessage message;
        std::shared_ptr<ReportLog> log;
    };

    static qint64 sizeOf(const ClientMessage &message);
    void startWaiting();
    bool start(const Report &report);
    void onUploadEnded(const std::shared_ptr<ReportLog> &log, const UploadOutcome &outcome);

    QString mLogPath;
    QUrl mUrl;
    LogFactory mLogFactory;
    int mTransferTimeoutMs = CrashUpload::transferTimeoutMs;
    std::deque<std::shared_ptr<ReportLog>> mInFlight;
    std::deque<Report> mWaiting;
    qint64 mWaitingBytes = 0;
};
