#pragma once

#include <QString>

#include <memory>

class QIODevice;
struct UploadOutcome;

// A crash report's log from the report's arrival to the end of its first
// upload: what the upload reads, and what becomes of the report when the
// upload ends. The application wires in the outbox's, which keeps the log as
// it arrived; LiveReportLog reads the log file as it stands.
class ReportLog
{
public:
    virtual ~ReportLog() = default;

    // The body device of the upload, open; null, with why, when the log
    // cannot be read.
    virtual std::unique_ptr<QIODevice> openForUpload(QString *why) = 0;
    // The name the log goes up under.
    virtual QString name() const = 0;
    // The first upload has ended, its device released.
    virtual void uploadEnded(const UploadOutcome &outcome) = 0;
    // The report no longer needs this process: it is on disk, or done with.
    virtual bool isSafe() const { return false; }
};
