#pragma once

#include "message/ClientMessage.h"
#include "outbox/KeptReport.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

class Outbox;
class ReportClaim;
struct UploadOutcome;

// Sends the kept reports again, one at a time, with no window: the user has
// seen one for each. A round takes the reports in the outbox's order (the
// fewest attempts first, so that one that keeps failing never holds back
// the others), claims each before it goes, and goes on while the answers
// end them; the first that does not ends the round, which is tried again
// after a back-off (firstBackoff, doubling up to maxBackoff), or when the
// crash server's Retry-After says (within 1 s and maxBackoff). Besides, a
// round starts at once when asked: at the start, after an upload that got
// its final answer, and when the application asks to be watched. Nothing
// is scheduled while nothing waits.
//
// A resend takes the proxy settings of the newest crash message or watch
// request, else the report's own kind, host and port; a report whose proxy
// needs a user and password, which were not kept, waits for a newer
// message's.
class OutboxSender : public QObject
{
    Q_OBJECT

public:
    static constexpr int firstBackoffMs = 60 * 1000;
    static constexpr int maxBackoffMs = 60 * 60 * 1000;

    OutboxSender(Outbox &outbox, const QUrl &url, QObject *parent = nullptr);
    ~OutboxSender() override;

    // For tests: shorter waits.
    void setTiming(int firstBackoff, int maxBackoff, int transferTimeout);

    // The proxy settings of the newest message; reports that waited for
    // settings go now.
    void setProxySettings(const ClientMessage &message);
    // Starts a round now, unless the crash server asked to wait; one asked
    // for while a round runs follows it.
    void sendKept();
    // A first upload ended so: a final answer means the way to the server
    // is open, a Retry-After that the server wants a pause.
    void firstUploadEnded(const UploadOutcome &outcome);
    // No more resends; the one in flight stays kept whatever its end.
    void stop();

    bool isSending() const { return mInRound; }
    // Milliseconds to the next round, -1 when none is due.
    qint64 nextRoundInMs() const;

public slots:
    // A report was kept for another attempt: a round is due.
    void keptForLater();

signals:
    // A kept report went up again and had its final answer.
    void resent(const QString &name, int httpStatus);
    // The round has ended: nothing more to send now.
    void roundEnded();

private:
    void startRound();
    void sendNext();
    // Held until the resend has ended, and let go of then.
    using Claim = std::shared_ptr<std::unique_ptr<ReportClaim>>;
    bool send(const KeptReport &report, Claim claim);
    ClientMessage messageFor(const KeptReport &report) const;
    void onEnded(KeptReport report, const Claim &claim, const UploadOutcome &outcome);
    void endRound(bool failed);
    void noteRetryAfter(const UploadOutcome &outcome);
    void scheduleIn(qint64 ms);

    Outbox &mOutbox;
    QUrl mUrl;
    int mFirstBackoffMs = firstBackoffMs;
    int mMaxBackoffMs = maxBackoffMs;
    int mBackoffMs = firstBackoffMs;
    int mTransferTimeoutMs;
    std::optional<ClientMessage> mProxySettings;
    QTimer mTimer;
    // The crash server asked not to be sent anything before then.
    QDeadlineTimer mNotBefore;
    bool mInRound = false;
    bool mAgain = false;
    bool mStopped = false;
    bool mWaitingForSettings = false;
    // A report was kept for later while a round ran.
    bool mKeptDuringRound = false;
    // Reports a round has tried already, and those traced as waiting.
    QSet<QString> mTried;
    QSet<QString> mTracedWaiting;
};
