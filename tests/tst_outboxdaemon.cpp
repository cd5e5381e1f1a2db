// The real daemon keeps a report whose upload got no answer and sends it
// again: across a restart, through a real proxy, killed while it keeps one,
// with an outbox that holds old reports and files of others. Uploads go
// through a pelnora-collector that the report names as its HTTP proxy.

#include "outbox/KeptReport.h"
#include "outbox/Outbox.h"
#include "report/LogFileDevice.h"
#include "support/CollectorProcess.h"
#include "support/DaemonProcess.h"
#include "support/FaultHttpServer.h"
#include "support/ProxyProcess.h"
#include "support/RawLocalClient.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <memory>
#include <thread>

namespace {

const int waitMs = 15000;
const QString logName = QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt");

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A crash report whose upload goes through the HTTP proxy on that port.
QJsonObject proxiedCrash(quint16 proxyPort, const QString &remarks)
{
    QJsonObject message = TestData::proxiedCrash(proxyPort, remarks);
    message.insert(QStringLiteral("customerCode"), QStringLiteral("崩溃"));
    return message;
}

QJsonObject withCredentials(QJsonObject message, const QString &user, const QString &password)
{
    message.insert(QStringLiteral("userName"), user);
    message.insert(QStringLiteral("passWord"), password);
    return message;
}

// This process's own request to be watched, with those proxy settings.
bool sendWatchRequest(const DaemonProcess &daemon, QJsonObject proxy)
{
    proxy.insert(QStringLiteral("type"), QStringLiteral("watch"));
    proxy.insert(QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid()));
    RawLocalClient client(QFile::encodeName(daemon.socketPath()), waitMs);
    return client.isConnected() && client.write(compact(proxy)) && client.waitForHangUp();
}

QString outboxOf(const DaemonProcess &daemon)
{
    return Outbox::folderFor(daemon.logPath());
}

QStringList keptFiles(const DaemonProcess &daemon)
{
    return QDir(outboxOf(daemon)).entryList({QStringLiteral("*") + Outbox::suffix}, QDir::Files, QDir::Name);
}

bool quit(const TestEnvironment &env, DaemonProcess &daemon)
{
    return SendTool::send(env.path(), {QStringLiteral("quit")}).exitCode == 0 && daemon.waitForExit(waitMs)
           && daemon.exitStatus() == QProcess::NormalExit && daemon.exitCode() == 0;
}

// The report as the collector stored it is the one that was sent: its log
// byte for byte under the log's own name, and its fields.
void verifyStored(const StoredReport &report, const QByteArray &log, const QJsonObject &message)
{
    QVERIFY(report.isValid());
    QVERIFY(report.log() == log);
    QCOMPARE(report.logFileName(), logName);
    for (const QString &key : {QStringLiteral("clientVersion"), QStringLiteral("osVersion"), QStringLiteral("dongleID"),
                               QStringLiteral("remoteID"), QStringLiteral("customerCode"), QStringLiteral("remarks")})
        QCOMPARE(report.field(key), message.value(key).toString());
    QCOMPARE(report.parts().size(), 7);
}

} // namespace

class tst_OutboxDaemon : public QObject
{
    Q_OBJECT

private slots:
    void unansweredReportIsKeptAndSentAgain_data();
    void unansweredReportIsKeptAndSentAgain();
    void answeredReportIsNotKept_data();
    void answeredReportIsNotKept();
    void watchRequestSendsKeptReport();
    void killedWhileKeepingLeavesNoHalfReport();
    void quitRightAfterAFailedUploadKeepsTheReport();
    void oldReportsAndStrangeFilesAtStart();
};

void tst_OutboxDaemon::unansweredReportIsKeptAndSentAgain_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("the proxy is down") << QStringLiteral("down");
    QTest::newRow("the proxy refuses the password") << QStringLiteral("password");
    QTest::newRow("closed before a status line") << QStringLiteral("closed");
}

// The first attempt gets no answer: the report is kept. The next daemon
// sends it again, as the first attempt sent it, once a newer message names
// a proxy that works; then it is gone.
void tst_OutboxDaemon::unansweredReportIsKeptAndSentAgain()
{
    QFETCH(QString, failure);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    ProxyProcess authenticating;
    FaultHttpServer closing(FaultHttpServer::Fault::CloseUnanswered);
    QJsonObject first = proxiedCrash(TestEnvironment::freeLoopbackPort(), QStringLiteral("first"));
    if (failure == QLatin1String("password")) {
        QVERIFY(authenticating.startTinyproxy(QStringLiteral("alice"), QStringLiteral("s3cret"), collector.port()));
        first = withCredentials(proxiedCrash(authenticating.port(), QStringLiteral("first")), QStringLiteral("alice"),
                                QStringLiteral("wrong"));
    } else if (failure == QLatin1String("closed")) {
        QVERIFY(closing.listen());
        first = proxiedCrash(closing.port(), QStringLiteral("first"));
    }
    const QByteArray log = TestData::logWithEveryByte();
    auto daemon = std::make_unique<DaemonProcess>(env.path());
    QVERIFY(daemon->writeLog(log));
    QVERIFY(daemon->start());
    QVERIFY(daemon->waitForListening(waitMs));
    QVERIFY(SendTool::sendRaw(env.path(), compact(first)));
    QVERIFY2(daemon->waitForTrace(QStringLiteral("report kept in the outbox"), waitMs), qPrintable(daemon->trace()));
    QCOMPARE(keptFiles(*daemon).size(), 1);
    QVERIFY(quit(env, *daemon));
    QCOMPARE(collector.reports().size(), 0);

    // The next daemon finds the outbox beside its log, which the relaunched
    // application writes anew: what was kept is what the crash left.
    DaemonProcess next(env.path());
    QVERIFY(next.writeLog("the relaunched application's log\n"));
    QVERIFY(QDir().rename(outboxOf(*daemon), outboxOf(next)));
    daemon.reset();
    QVERIFY(next.start());
    QVERIFY(next.waitForListening(waitMs));
    QVERIFY2(next.waitForTrace(QStringLiteral("waits for the proxy settings"), waitMs), qPrintable(next.trace()));
    const QJsonObject second = proxiedCrash(collector.port(), QStringLiteral("second"));
    QVERIFY(SendTool::sendRaw(env.path(), compact(second)));
    QVERIFY2(collector.waitForReports(2, waitMs), qPrintable(next.trace()));
    QVERIFY2(next.waitForTrace(QStringLiteral("sent again: the crash server answered 200"), waitMs),
             qPrintable(next.trace()));
    verifyStored(collector.reportWithRemarks(QStringLiteral("first")), log, first);
    verifyStored(collector.reportWithRemarks(QStringLiteral("second")), "the relaunched application's log\n", second);
    QVERIFY(keptFiles(next).isEmpty());
    QVERIFY(quit(env, next));
    QCOMPARE(collector.reports().size(), 2);
}

void tst_OutboxDaemon::answeredReportIsNotKept_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("500") << 500;
    QTest::newRow("404") << 404;
    QTest::newRow("200") << 200;
}

// Any status means the server has seen the report: nothing is kept.
void tst_OutboxDaemon::answeredReportIsNotKept()
{
    QFETCH(int, status);
    TestEnvironment env;
    CollectorProcess collector(status == 200 ? QStringList()
                                             : QStringList{QStringLiteral("--status"), QString::number(status)});
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog("log\n"));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QVERIFY(SendTool::sendRaw(env.path(), compact(proxiedCrash(collector.port(), QStringLiteral("answered")))));
    QVERIFY(collector.waitForReports(1, waitMs));
    QVERIFY(quit(env, daemon));
    QVERIFY2(!daemon.trace().contains(QStringLiteral("kept")), qPrintable(daemon.trace()));
    QVERIFY(keptFiles(daemon).isEmpty());
}

// The application asks to be watched when it runs again: its settings are
// the newest, and a report kept before goes through its proxy (a real one
// that asks for a password).
void tst_OutboxDaemon::watchRequestSendsKeptReport()
{
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy(QStringLiteral("alice"), QStringLiteral("s3cret"), collector.port()));
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog("crash log\n"));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    const QJsonObject crash = withCredentials(proxiedCrash(TestEnvironment::freeLoopbackPort(), QStringLiteral("kept")),
                                              QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(SendTool::sendRaw(env.path(), compact(crash)));
    QVERIFY(daemon.waitForTrace(QStringLiteral("report kept in the outbox"), waitMs));
    // Not even the password's bytes reach the disk.
    for (const QString &file : keptFiles(daemon))
        QVERIFY(!TestEnvironment::readFile(QDir(outboxOf(daemon)).filePath(file)).contains("s3cret"));

    QVERIFY(sendWatchRequest(daemon, withCredentials(proxiedCrash(proxy.port(), QString()), QStringLiteral("alice"),
                                                     QStringLiteral("s3cret"))));
    QVERIFY2(collector.waitForReports(1, waitMs), qPrintable(daemon.trace() + proxy.log()));
    const StoredReport report = collector.reportWithRemarks(QStringLiteral("kept"));
    verifyStored(report, "crash log\n", crash);
    QVERIFY2(report.headers().contains("tinyproxy"), report.headers().constData());
    QTRY_VERIFY(keptFiles(daemon).isEmpty());
    QVERIFY(quit(env, daemon));
}

// Killed at any point while it keeps a report, the daemon leaves a whole
// kept report or none: every file the next daemon finds is whole, and each
// goes up with the log it had.
void tst_OutboxDaemon::killedWhileKeepingLeavesNoHalfReport()
{
    TestEnvironment env;
    const QByteArray log = TestData::numberedLines("a long log, line ", 12 * 1024 * 1024);
    const QString workLog = env.path() + QStringLiteral("/log.bin");
    QVERIFY(TestEnvironment::writeFile(workLog, log));
    const QString outbox = env.path() + QStringLiteral("/outbox");

    // How long a daemon takes from the message to a kept report: the kills
    // fall anywhere in that time and a little after.
    qint64 keepMs = 0;
    int kept = 0;
    const int rounds = 10;
    for (int round = 0; round <= rounds; ++round) {
        DaemonProcess daemon(env.path());
        QVERIFY(daemon.writeLog(log));
        if (QFileInfo::exists(outbox))
            QVERIFY(QDir().rename(outbox, outboxOf(daemon)));
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForListening(waitMs));
        QElapsedTimer sent;
        sent.start();
        QVERIFY(SendTool::sendRaw(env.path(), compact(proxiedCrash(TestEnvironment::freeLoopbackPort(),
                                                                   QStringLiteral("round %1").arg(round)))));
        if (round == 0) {
            QVERIFY(daemon.waitForTrace(QStringLiteral("report kept in the outbox"), waitMs));
            keepMs = sent.elapsed();
        } else {
            const qint64 at = QRandomGenerator::global()->bounded(int(keepMs * 3 / 2 + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(at - sent.elapsed(), 0)));
        }
        daemon.kill();
        QVERIFY(daemon.waitForExit(waitMs));
        // Whatever is in the outbox now is a whole kept report, or a leftover
        // of a cut write that no daemon reads as one.
        const QStringList files = keptFiles(daemon);
        for (const QString &file : files) {
            KeptReport report;
            QString why;
            QVERIFY2(KeptReport::read(QDir(outboxOf(daemon)).filePath(file), report, &why), qPrintable(why));
        }
        kept = files.size();
        QVERIFY(QDir().rename(outboxOf(daemon), outbox) || !QFileInfo::exists(outboxOf(daemon)));
    }
    QVERIFY(kept >= 1);

    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess last(env.path());
    QVERIFY(last.writeLog("last\n"));
    QVERIFY(QDir().rename(outbox, outboxOf(last)));
    QVERIFY(last.start());
    QVERIFY(last.waitForListening(waitMs));
    QVERIFY(sendWatchRequest(last, proxiedCrash(collector.port(), QString())));
    QVERIFY2(collector.waitForReports(kept, waitMs), qPrintable(last.trace()));
    QTRY_VERIFY(keptFiles(last).isEmpty());
    for (const QString &folder : collector.reports())
        QVERIFY(StoredReport(folder).log() == log);
    QVERIFY2(!last.trace().contains(QStringLiteral("outbox: skipped")), qPrintable(last.trace()));
    QVERIFY(quit(env, last));
}

// The report is kept off the event loop; a quit that comes at once waits
// for it, and the whole report is there after the end.
void tst_OutboxDaemon::quitRightAfterAFailedUploadKeepsTheReport()
{
    TestEnvironment env;
    const QByteArray log = TestData::numberedLines("a long log, line ", 12 * 1024 * 1024);
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(log));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QVERIFY(SendTool::sendRaw(env.path(), compact(proxiedCrash(TestEnvironment::freeLoopbackPort(),
                                                               QStringLiteral("kept at the end")))));
    QVERIFY(quit(env, daemon));
    const QStringList files = keptFiles(daemon);
    QCOMPARE(files.size(), 1);
    KeptReport report;
    QString why;
    QVERIFY2(KeptReport::read(QDir(outboxOf(daemon)).filePath(files.first()), report, &why), qPrintable(why));
    QCOMPARE(report.logSize, qint64(log.size()));
}

// At start the daemon drops what is older than the bounds allow and skips
// what is no kept report, with a trace line each, and goes on: what is
// whole and young goes up, the strange files stay.
void tst_OutboxDaemon::oldReportsAndStrangeFilesAtStart()
{
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog("log\n"));
    Outbox outbox(outboxOf(daemon));
    const QString keptLog = env.path() + QStringLiteral("/kept.txt");
    QVERIFY(TestEnvironment::writeFile(keptLog, "kept log\n"));
    const auto keep = [&](const QString &remarks, const QDateTime &when) {
        ClientMessage message;
        message.remarks = remarks;
        LogFileDevice device(keptLog);
        return device.open() && outbox.keep(message, device, logName, when);
    };
    // Kept as of that time, the younger first: keeping applies the bounds.
    QVERIFY(keep(QStringLiteral("a day old"), QDateTime::currentDateTimeUtc().addDays(-1)));
    QVERIFY(keep(QStringLiteral("fifteen days old"), QDateTime::currentDateTimeUtc().addDays(-15)));
    const QStringList strange{QStringLiteral("garbage.report"), QStringLiteral("notes.txt")};
    QVERIFY(TestEnvironment::writeFile(outbox.folder() + QStringLiteral("/garbage.report"), "\x01\x02garbage"));
    QVERIFY(TestEnvironment::writeFile(outbox.folder() + QStringLiteral("/notes.txt"), "someone's notes"));

    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QVERIFY2(daemon.waitForTrace(QStringLiteral("dropped: it is older than 14 days"), waitMs),
             qPrintable(daemon.trace()));
    for (const QString &name : strange)
        QVERIFY2(daemon.waitForTrace(QStringLiteral("outbox: skipped ") + outbox.folder() + QLatin1Char('/') + name,
                                     waitMs),
                 qPrintable(daemon.trace()));
    QVERIFY(sendWatchRequest(daemon, proxiedCrash(collector.port(), QString())));
    QVERIFY2(collector.waitForReports(1, waitMs), qPrintable(daemon.trace()));
    QCOMPARE(StoredReport(collector.reports().first()).field(QStringLiteral("remarks")), QStringLiteral("a day old"));
    QTRY_COMPARE(QDir(outbox.folder()).entryList(QDir::Files, QDir::Name), strange);
    QVERIFY(quit(env, daemon));
    QCOMPARE(collector.reports().size(), 1);
}

QTEST_GUILESS_MAIN(tst_OutboxDaemon)
#include "tst_outboxdaemon.moc"
