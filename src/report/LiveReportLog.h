#pragma once

#include "report/ReportLog.h"

// The log file as it stands when the upload starts, with the length it has
// then; nothing of it is kept.
class LiveReportLog : public ReportLog
{
public:
    explicit LiveReportLog(const QString &path);

    std::unique_ptr<QIODevice> openForUpload(QString *why) override;
    QString name() const override { return mPath; }
    void uploadEnded(const UploadOutcome &) override {}

private:
    QString mPath;
};
