// The real daemon's outbox on the daemon's own clock: a kept report goes
// again within the back-off while the daemon runs, and an upload that the
// server takes and never answers ends after the time-out, first upload and
// resend alike, without holding the outbox. Each takes a minute or so.

#include "support/CollectorProcess.h"
#include "support/DaemonProcess.h"
#include "support/DaemonSteps.h"
#include "support/FaultHttpServer.h"
#include "support/KeptFiles.h"
#include "support/ProxyProcess.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include "outbox/OutboxSender.h"
#include "report/CrashUpload.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>

namespace {

using Steps = DaemonSteps;
const int waitMs = Steps::waitMs;
// The first back-off, or an upload's time-out with its answer's wait, and
// room for a slow machine.
const int minuteMs = 2 * OutboxSender::firstBackoffMs + 30000;


} // namespace

class tst_OutboxRetry : public QObject
{
    Q_OBJECT

private slots:
    void serverBackWhileTheDaemonRuns();
    void hungUploadsTimeOut();
};

// The crash server is down behind a proxy that answers for it. Once it is
// back, the kept report arrives within the back-off: no restart, no new
// crash, no watch request.
void tst_OutboxRetry::serverBackWhileTheDaemonRuns()
{
    TestEnvironment env;
    const quint16 serverPort = TestEnvironment::freeLoopbackPort();
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy(QString(), QString(), serverPort));
    const QByteArray log = TestData::logWithEveryByte();
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(log));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    const QJsonObject crash = Steps::proxiedCrash(proxy.port(), QStringLiteral("while down"));
    QVERIFY(Steps::sendCrash(env, crash));
    QVERIFY2(daemon.waitForTrace(QStringLiteral("it stays in the outbox"), waitMs),
             qPrintable(daemon.trace() + proxy.log()));
    QElapsedTimer kept;
    kept.start();

    CollectorProcess collector({QStringLiteral("--port"), QString::number(serverPort)});
    QVERIFY(collector.start());
    QVERIFY2(collector.waitForReports(1, minuteMs), qPrintable(daemon.trace()));
    QVERIFY2(kept.elapsed() > OutboxSender::firstBackoffMs / 2, qPrintable(QString::number(kept.elapsed())));
    QString why;
    QVERIFY2(Steps::isStoredAsSent(StoredReport(collector.reports().first()), log, crash, &why), qPrintable(why));
    QVERIFY(daemon.waitForTrace(QStringLiteral("sent again: the crash server answered 200"), waitMs));
    QTRY_VERIFY(Steps::keptFiles(daemon).isEmpty());
    QVERIFY(Steps::quit(env, daemon));
    QCOMPARE(collector.reports().size(), 1);
}

// A server that takes the whole request and never answers: the first
// upload of one daemon, and the resend of a kept report of another, both
// end after the time-out, and the reports stay; the outbox is free, and the
// next answered upload takes them along.
void tst_OutboxRetry::hungUploadsTimeOut()
{
    FaultHttpServer silent(FaultHttpServer::Fault::NeverAnswer);
    QVERIFY(silent.listen());
    CollectorProcess collector;
    QVERIFY(collector.start());

    TestEnvironment firstEnv;
    DaemonProcess first(firstEnv.path());
    QVERIFY(first.writeLog("first log\n"));
    TestEnvironment resendEnv;
    DaemonProcess resend(resendEnv.path());
    QVERIFY(resend.writeLog("resend log\n"));
    QVERIFY(!KeptFiles::write(Steps::outboxOf(resend), TestData::crashReportThroughProxy(silent.port(), QStringLiteral("kept")),
                              "kept log\n")
                 .isEmpty());

    QVERIFY(first.start() && resend.start());
    QVERIFY(first.waitForListening(waitMs) && resend.waitForListening(waitMs));
    QVERIFY(Steps::sendCrash(firstEnv, Steps::proxiedCrash(silent.port(), QStringLiteral("hung"))));
    QElapsedTimer took;
    took.start();
    QVERIFY2(first.waitForTrace(QStringLiteral("no answer in time - it stays in the outbox"), minuteMs),
             qPrintable(first.trace()));
    QVERIFY2(resend.waitForTrace(QStringLiteral("sent again: no answer in time - it stays kept"), minuteMs),
             qPrintable(resend.trace()));
    QVERIFY2(took.elapsed() >= CrashUpload::transferTimeoutMs - 5000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(silent.completeRequests(), 2);

    QVERIFY(Steps::sendCrash(firstEnv, Steps::proxiedCrash(collector.port(), QStringLiteral("after, first"))));
    QVERIFY(Steps::sendCrash(resendEnv, Steps::proxiedCrash(collector.port(), QStringLiteral("after, resend"))));
    QVERIFY2(collector.waitForReports(4, waitMs), qPrintable(first.trace() + resend.trace()));
    QCOMPARE(StoredReport(collector.reportWithRemarks(QStringLiteral("hung"))).log(), QByteArray("first log\n"));
    QCOMPARE(StoredReport(collector.reportWithRemarks(QStringLiteral("kept"))).log(), QByteArray("kept log\n"));
    QTRY_VERIFY(Steps::keptFiles(first).isEmpty() && Steps::keptFiles(resend).isEmpty());
    QVERIFY(Steps::quit(firstEnv, first));
    QVERIFY(Steps::quit(resendEnv, resend));
}

QTEST_GUILESS_MAIN(tst_OutboxRetry)
#include "tst_outboxretry.moc"
