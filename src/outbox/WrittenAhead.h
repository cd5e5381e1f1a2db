#pragma once

#include "outbox/KeptReport.h"
#include "report/ReportLog.h"
#include "report/UploadOutcome.h"

#include <QMutex>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class LogSnapshot;
class Outbox;
class OutboxWriter;
class ReportClaim;

// A crash report from its arrival to the end of its first upload, in the
// outbox all the while. The log as it arrived is copied into the report's
// own file on the writer's thread, and the upload reads it back from there
// (LogSnapshot); the report's claim keeps any other sender away. The
// upload's end decides: a final answer removes the file, anything else
// leaves it, one attempt counted, for the outbox's sender. Without a file
// (the outbox cannot be made, the disk is full) the report is kept in
// memory, within the outbox's bound for that.
class WrittenAhead : public ReportLog, public std::enable_shared_from_this<WrittenAhead>
{
public:
    struct Wiring
    {
        Outbox *outbox = nullptr;
        OutboxWriter *writer = nullptr;
        // A report is ready for a later attempt; called on any thread.
        std::function<void()> keptForLater;
    };

    // Null, with why, when the log does not open.
    static std::shared_ptr<WrittenAhead> start(const Wiring &wiring, const ClientMessage &message,
                                               const QString &logPath, QString *why);
    ~WrittenAhead() override;

    std::unique_ptr<QIODevice> openForUpload(QString *why) override;
    QString name() const override { return mLogName; }
    void uploadEnded(const UploadOutcome &outcome) override;
    // The report is on disk, whatever becomes of this process now.
    bool isSafe() const override;

    // On the writer's thread: the log into the store, then to the disk.
    void copy();

private:
    WrittenAhead(const Wiring &wiring, std::shared_ptr<LogSnapshot> snapshot, const KeptReport &report);
    void keep(const QString &logPath);
    bool keepInFile(QString *why);
    void keepInMemory(const QString &why);
    void copied();
    void finishLocked();
    void keepForLaterLocked();
    // With the lock held: the writer's thread may rename the report.
    void traceEnd(const UploadOutcome &outcome) const;

    const Wiring mWiring;
    const QString mLogName;
    std::shared_ptr<LogSnapshot> mSnapshot;
    mutable QMutex mLock;
    KeptReport mReport;
    std::unique_ptr<ReportClaim> mClaim;
    qint64 mMemoryReserved = 0;
    bool mCopied = false;
    bool mOnDisk = false;
    std::optional<UploadOutcome> mOutcome;
    // A final answer came before the copy was over: it need not go on.
    std::atomic<bool> mDiscarded{false};
};
