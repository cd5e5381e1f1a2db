#include "report/LiveReportLog.h"

#include "report/LogFileDevice.h"

LiveReportLog::LiveReportLog(const QString &path)
    : mPath(path)
{
}

std::unique_ptr<QIODevice> LiveReportLog::openForUpload(QString *why)
{
    auto log = std::make_unique<LogFileDevice>(mPath);
    if (log->open())
        return log;
    *why = log->errorString();
    return nullptr;
}
