#include "outbox/OutboxSender.h"

#include "outbox/Outbox.h"
#include "report/CrashUpload.h"
#include "report/LogFileDevice.h"

#include <QDebug>
#include <QFileInfo>
#include <QPointer>

#include <memory>

OutboxSender::OutboxSender(Outbox &outbox, const QUrl &url, QObject *parent)
    : QObject(parent)
    , mOutbox(outbox)
    , mUrl(url)
{
}

void OutboxSender::setProxySettings(const ClientMessage &message)
{
    mProxySettings = message;
    if (mWaitingForSettings) {
        mWaitingForSettings = false;
        sendKept();
    }
}

void OutboxSender::sendKept()
{
    if (mStopped)
        return;
    if (mInRound) {
        mAgain = true;
        return;
    }
    mInRound = true;
    mTried.clear();
    sendNext();
}

void OutboxSender::stop()
{
    mStopped = true;
}

void OutboxSender::sendNext()
{
    for (const KeptReport &report : mOutbox.reports()) {
        if (mTried.contains(report.path))
            continue;
        mTried.insert(report.path);
        if (report.needsProxySettings() && !mProxySettings) {
            mWaitingForSettings = true;
            if (!mTracedWaiting.contains(report.path))
                qDebug().noquote() << "kept report" << QFileInfo(report.path).fileName()
                                   << "waits for the proxy settings of a newer message" << Qt::endl;
            mTracedWaiting.insert(report.path);
            continue;
        }
        if (send(report))
            return;
    }
    endRound();
}

bool OutboxSender::send(const KeptReport &report)
{
    const QPointer<OutboxSender> sender(this);
    auto log = std::make_unique<LogFileDevice>(report.path, report.logOffset, report.logSize);
    return CrashUpload::post(messageFor(report), std::move(log), report.logName, mUrl,
                             [sender, report](const CrashUpload::Ended &ended) {
                                 // Windows removes no file that is still open.
                                 ended.log.close();
                                 if (sender)
                                     sender->onEnded(report, ended.httpStatus);
                             });
}

// The report's own fields; the proxy of the newest message when there is
// one, else the report's own kind, which then needs no settings.
ClientMessage OutboxSender::messageFor(const KeptReport &report) const
{
    ClientMessage message = report.fields;
    if (mProxySettings) {
        message.proxyType = mProxySettings->proxyType;
        message.host = mProxySettings->host;
        message.port = mProxySettings->port;
        message.userName = mProxySettings->userName;
        message.passWord = mProxySettings->passWord;
        message.realm = mProxySettings->realm;
    }
    return message;
}

void OutboxSender::onEnded(const KeptReport &report, int httpStatus)
{
    const QString name = QFileInfo(report.path).fileName();
    if (httpStatus <= 0) {
        qDebug().noquote() << "kept report" << name << "sent again: no answer; it stays kept" << Qt::endl;
        endRound();
        return;
    }
    qDebug().noquote() << "kept report" << name << "sent again: the crash server answered" << httpStatus << Qt::endl;
    mOutbox.remove(report);
    emit resent(report.path, httpStatus);
    if (mStopped) {
        endRound();
        return;
    }
    sendNext();
}

void OutboxSender::endRound()
{
    mInRound = false;
    if (mAgain && !mStopped) {
        mAgain = false;
        sendKept();
        return;
    }
    mAgain = false;
    emit roundEnded();
}
