#include "report/UploadQueue.h"

#include "report/LiveReportLog.h"
#include "report/ReportLog.h"

#include <QDebug>
#include <QIODevice>
#include <QPointer>

#include <algorithm>

UploadQueue::UploadQueue(const QString &logPath, const QUrl &url, QObject *parent)
    : QObject(parent)
    , mLogPath(logPath)
    , mUrl(url)
{
}

UploadQueue::~UploadQueue() = default;

void UploadQueue::add(const ClientMessage &message)
{
    const bool startsNow = int(mInFlight.size()) < maxInFlight && mWaiting.empty();
    const qint64 size = sizeOf(message);
    if (!startsNow && (int(mWaiting.size()) >= maxWaiting || mWaitingBytes + size > maxWaitingBytes)) {
        qDebug() << "report dropped:" << mWaiting.size() << "reports already wait for an upload" << Qt::endl;
        return;
    }
    Report report{message, nullptr};
    if (mLogFactory) {
        QString why;
        report.log = mLogFactory(message, mLogPath, &why);
        if (!report.log) {
            qDebug() << "report dropped: the log file" << mLogPath << "does not open:" << why << Qt::endl;
            return;
        }
    } else {
        report.log = std::make_shared<LiveReportLog>(mLogPath);
    }
    if (startsNow) {
        start(report);
        return;
    }
    mWaiting.push_back(report);
    mWaitingBytes += size;
}

qint64 UploadQueue::sizeOf(const ClientMessage &message)
{
    qint64 size = 0;
    for (const ClientMessage::Field &field : ClientMessage::fields)
        size += (message.*field.member).size() * qint64(sizeof(QChar));
    return size;
}

bool UploadQueue::allSafe() const
{
    const auto safe = [](const std::shared_ptr<ReportLog> &log) { return log->isSafe(); };
    return std::all_of(mInFlight.begin(), mInFlight.end(), safe)
           && std::all_of(mWaiting.begin(), mWaiting.end(), [&](const Report &report) { return safe(report.log); });
}

// A report whose log does not open ends at once; the next one goes.
void UploadQueue::startWaiting()
{
    while (int(mInFlight.size()) < maxInFlight && !mWaiting.empty()) {
        const Report report = mWaiting.front();
        mWaiting.pop_front();
        mWaitingBytes -= sizeOf(report.message);
        start(report);
    }
}

bool UploadQueue::start(const Report &report)
{
    QString why;
    std::unique_ptr<QIODevice> device = report.log->openForUpload(&why);
    if (!device) {
        qDebug() << "report dropped: the log file" << report.log->name() << "does not open:" << why << Qt::endl;
        return false;
    }
    // An upload may outlive the queue when the daemon ends before it does:
    // its report then stays as it is, for the next daemon.
    const QPointer<UploadQueue> queue(this);
    const std::shared_ptr<ReportLog> log = report.log;
    CrashUpload::post(
        report.message, std::move(device), log->name(), mUrl,
        [queue, log](const UploadOutcome &outcome) {
            if (!queue)
                return;
            log->uploadEnded(outcome);
            queue->onUploadEnded(log, outcome);
        },
        mTransferTimeoutMs);
    mInFlight.push_back(log);
    return true;
}

void UploadQueue::onUploadEnded(const std::shared_ptr<ReportLog> &log, const UploadOutcome &outcome)
{
    mInFlight.erase(std::find(mInFlight.begin(), mInFlight.end(), log));
    startWaiting();
    emit uploadEnded(outcome);
    if (isIdle())
        emit idle();
}
