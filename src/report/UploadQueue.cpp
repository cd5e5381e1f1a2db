#include "report/UploadQueue.h"

#include "report/CrashUpload.h"

#include <QDebug>
#include <QPointer>

UploadQueue::UploadQueue(const QString &logPath, const QUrl &url, QObject *parent)
    : QObject(parent)
    , mLogPath(logPath)
    , mUrl(url)
{
}

void UploadQueue::add(const ClientMessage &message)
{
    if (mInFlight < maxInFlight && mWaiting.empty()) {
        start(message);
        return;
    }
    const qint64 size = sizeOf(message);
    if (int(mWaiting.size()) >= maxWaiting || mWaitingBytes + size > maxWaitingBytes) {
        qDebug() << "report dropped:" << mWaiting.size() << "reports already wait for an upload" << Qt::endl;
        return;
    }
    mWaiting.push_back(message);
    mWaitingBytes += size;
}

qint64 UploadQueue::sizeOf(const ClientMessage &message)
{
    qint64 size = 0;
    for (const ClientMessage::Field &field : ClientMessage::fields)
        size += (message.*field.member).size() * qint64(sizeof(QChar));
    return size;
}

// A report whose log file does not open ends at once; the next one goes.
void UploadQueue::startWaiting()
{
    while (mInFlight < maxInFlight && !mWaiting.empty()) {
        const ClientMessage message = mWaiting.front();
        mWaiting.pop_front();
        mWaitingBytes -= sizeOf(message);
        start(message);
    }
}

void UploadQueue::start(const ClientMessage &message)
{
    // An upload may outlive the queue when the daemon ends before it does.
    const QPointer<UploadQueue> queue(this);
    if (CrashUpload::post(message, mLogPath, mUrl, [queue, message](const CrashUpload::Ended &ended) {
            if (queue)
                queue->onUploadEnded(message, ended);
        }))
        ++mInFlight;
}

void UploadQueue::onUploadEnded(const ClientMessage &message, const CrashUpload::Ended &ended)
{
    --mInFlight;
    if (!ended.answered() && mOnUnanswered)
        mOnUnanswered(message, ended.log, mLogPath);
    startWaiting();
    emit uploadEnded(ended.answered());
    if (isIdle())
        emit idle();
}
