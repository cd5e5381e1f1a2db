#pragma once

#include "message/ClientMessage.h"
#include "outbox/KeptReport.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

class Outbox;

// Sends the kept reports again, oldest first and one at a time, with no
// window: the user has seen one for each. A round goes on while the crash
// server answers (whatever the status, the server has the report, and it
// leaves the outbox) and ends at the first report that gets no answer
// again, which stays. A resend takes the proxy settings of the newest crash
// message or watch request; until there is one, a report whose own proxy
// needs settings that were not kept waits for them.
class OutboxSender : public QObject
{
    Q_OBJECT

public:
    OutboxSender(Outbox &outbox, const QUrl &url, QObject *parent = nullptr);

    // The proxy settings of the newest message; reports that waited for
    // settings go now.
    void setProxySettings(const ClientMessage &message);
    // Starts a round; one asked for while a round runs follows it.
    void sendKept();
    // No more resends; the one in flight stays kept whatever its end.
    void stop();
    bool isSending() const { return mInRound; }

signals:
    // A kept report went up again and the crash server answered.
    void resent(const QString &path, int httpStatus);
    // The round has ended: nothing more to send now.
    void roundEnded();

private:
    void sendNext();
    bool send(const KeptReport &report);
    ClientMessage messageFor(const KeptReport &report) const;
    void onEnded(const KeptReport &report, int httpStatus);
    void endRound();

    Outbox &mOutbox;
    QUrl mUrl;
    std::optional<ClientMessage> mProxySettings;
    bool mInRound = false;
    bool mAgain = false;
    bool mStopped = false;
    bool mWaitingForSettings = false;
    // Reports a round has tried already, and those traced as waiting.
    QSet<QString> mTried;
    QSet<QString> mTracedWaiting;
};
