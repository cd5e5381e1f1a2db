/*
 * Sends the kept reports one after another in rounds, on the event loop. sendKept starts a round,
 * or puts it off while one is running or the server's wait lasts; sendNext claims a report and
 * send posts it. When an upload ends, onEnded either removes the report and goes on to the next,
 * or counts the attempt and ends the round, and endRound sets the timer for the next one. The
 * back-off doubles up to a maximum and falls back to its first value after a final answer.
 */
#include "outbox/OutboxSender.h"

#include "outbox/Outbox.h"
#include "outbox/ReportClaim.h"
#include "report/CrashUpload.h"
#include "report/LogFileDevice.h"
#include "report/UploadOutcome.h"

#include <QBuffer>
#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace {

const qint64 minRetryAfterMs = 1000;

} // namespace

OutboxSender::OutboxSender(Outbox &outbox, const QUrl &url, QObject *parent)
    : QObject(parent)
    , mOutbox(outbox)
    , mUrl(url)
    , mTransferTimeoutMs(CrashUpload::transferTimeoutMs)
    , mNotBefore(0)
{
    mTimer.setSingleShot(true);
    connect(&mTimer, &QTimer::timeout, this, &OutboxSender::sendKept);
}

OutboxSender::~OutboxSender() = default;

// The maximum also caps the wait a server asks for and whatever the timer is set to.
void OutboxSender::setTiming(int firstBackoff, int maxBackoff, int transferTimeout)
{
    mFirstBackoffMs = firstBackoff;
    mMaxBackoffMs = maxBackoff;
    mBackoffMs = firstBackoff;
    mTransferTimeoutMs = transferTimeout;
}

// Starts a round only if an earlier one passed over a report for want of these settings.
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
    // The request is remembered, and endRound acts on it.
    if (mInRound) {
        mAgain = true;
        return;
    }
    if (!mNotBefore.hasExpired()) {
        scheduleIn(mNotBefore.remainingTime());
        return;
    }
    startRound();
}

// An outcome that is not final starts nothing here, but the wait it asks for still holds back
// later rounds.
void OutboxSender::firstUploadEnded(const UploadOutcome &outcome)
{
    noteRetryAfter(outcome);
    if (outcome.isFinal()) {
        mBackoffMs = mFirstBackoffMs;
        sendKept();
    }
}

// A timer already running is left as it is, so a flood of new reports neither delays the next
// round nor lengthens the back-off.
void OutboxSender::keptForLater()
{
    if (mInRound) {
        // The round may have listed the outbox for the last time already.
        mKeptDuringRound = true;
        return;
    }
    if (mStopped || mTimer.isActive())
        return;
    if (!mNotBefore.hasExpired()) {
        scheduleIn(mNotBefore.remainingTime());
        return;
    }
    // That round is the back-off's step: if it fails, the next waits longer.
    scheduleIn(mBackoffMs);
    mBackoffMs = std::min(mBackoffMs * 2, mMaxBackoffMs);
}

// An upload in flight is not cancelled; onEnded still settles its report and then ends the round.
void OutboxSender::stop()
{
    mStopped = true;
    mTimer.stop();
}

qint64 OutboxSender::nextRoundInMs() const
{
    return mTimer.isActive() ? mTimer.remainingTime() : -1;
}

void OutboxSender::scheduleIn(qint64 ms)
{
    if (mStopped)
        return;
    mTimer.start(int(std::min<qint64>(std::max<qint64>(ms, 0), mMaxBackoffMs)));
}

void OutboxSender::startRound()
{
    mTimer.stop();
    mInRound = true;
    mTried.clear();
    sendNext();
}

// Lists the outbox anew after each final answer, so reports kept or dropped meanwhile are taken
// into account. mTried keeps a report to one try a round.
void OutboxSender::sendNext()
{
    for (KeptReport &report : mOutbox.reports()) {
        if (mTried.contains(report.stem))
            continue;
        // Noted before the claim and the send, so a report that fails at either is not met again
        // in this round.
        mTried.insert(report.stem);
        if (report.needsProxySettings() && !mProxySettings) {
            mWaitingForSettings = true;
            if (!mTracedWaiting.contains(report.stem))
                qDebug().noquote() << "kept report" << report.name()
                                   << "waits for the proxy settings of a newer message" << Qt::endl;
            mTracedWaiting.insert(report.stem);
            continue;
        }
        // Shared because the upload's callback must be copyable, which a unique_ptr is not. It
        // also lets onEnded release the claim while the callback still exists.
        auto claim = std::make_shared<std::unique_ptr<ReportClaim>>();
        if (!report.inMemory()) {
            *claim = mOutbox.claim(report);
            if (!*claim)
                continue;
        }
        if (send(report, claim))
            return;
    }
    endRound(false);
}

// False means no upload is under way, and sendNext goes on to the next report.
bool OutboxSender::send(const KeptReport &report, Claim claim)
{
    std::unique_ptr<QIODevice> log;
    if (report.inMemory()) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(*report.memoryLog);
        log = std::move(buffer);
    } else {
        log = std::make_unique<LogFileDevice>(report.path, report.logOffset, report.logSize);
    }
    if (!log->open(QIODevice::ReadOnly)) {
        qDebug().noquote() << "kept report" << report.name() << "does not open:" << log->errorString() << Qt::endl;
        return false;
    }
    // The upload may outlive this object; the callback then does nothing.
    const QPointer<OutboxSender> sender(this);
    return CrashUpload::post(
        messageFor(report), std::move(log), report.logName, mUrl,
        [sender, report, claim](const UploadOutcome &outcome) {
            if (sender)
                sender->onEnded(report, claim, outcome);
        },
        mTransferTimeoutMs);
}

// The report's own fields; the proxy of the newest message when there is
// one, else the report's own.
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

// Takes its own copy of the report, since recordAttempt changes its count and path.
void OutboxSender::onEnded(KeptReport report, const Claim &claim, const UploadOutcome &outcome)
{
    if (outcome.isFinal()) {
        qDebug().noquote() << "kept report" << report.name() << "sent again:" << outcome.describe() << Qt::endl;
        // Removed before the claim is let go; in the other order another process could claim the
        // report and send it twice.
        mOutbox.remove(report);
        claim->reset();
        mBackoffMs = mFirstBackoffMs;
        emit resent(report.name(), outcome.httpStatus);
        if (mStopped) {
            endRound(false);
            return;
        }
        sendNext();
        return;
    }
    qDebug().noquote() << "kept report" << report.name() << "sent again:" << outcome.describe()
                       << "- it stays kept" << Qt::endl;
    mOutbox.recordAttempt(report);
    mOutbox.exhausted(report);
    claim->reset();
    // Must precede endRound, which reads the wait set here.
    noteRetryAfter(outcome);
    endRound(true);
}

void OutboxSender::noteRetryAfter(const UploadOutcome &outcome)
{
    if (outcome.retryAfterSecs < 0)
        return;
    // With a maximum of 60000 ms, 120 seconds become 60000 ms, and 0 becomes 1000 ms.
    const qint64 ms = std::min<qint64>(std::max<qint64>(outcome.retryAfterSecs * 1000, minRetryAfterMs), mMaxBackoffMs);
    mNotBefore.setRemainingTime(ms);
}

// Asked for again meanwhile (a final answer, newer proxy settings): the way
// may be open now, whatever this round met.
void OutboxSender::endRound(bool failed)
{
    // Cleared first, because sendKept and keptForLater only take a note while a round is on.
    mInRound = false;
    if (mAgain && !mStopped) {
        mAgain = false;
        sendKept();
        return;
    }
    const bool keptMeanwhile = mKeptDuringRound;
    mKeptDuringRound = false;
    if (failed) {
        // The server's own wait takes the place of the back-off, which is then not doubled.
        if (!mNotBefore.hasExpired()) {
            scheduleIn(mNotBefore.remainingTime());
        } else {
            scheduleIn(mBackoffMs);
            // From 5 s with a maximum of 60 s the waits are 5, 10, 20, 40, 60 and 60 s.
            mBackoffMs = std::min(mBackoffMs * 2, mMaxBackoffMs);
        }
    } else if (keptMeanwhile) {
        keptForLater();
    }
    emit roundEnded();
}
