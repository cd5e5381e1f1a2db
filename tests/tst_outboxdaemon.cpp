// The real daemon's outbox: every report in it from its arrival until its
// final answer, across kills, quits and restarts, through real proxies, with
// two daemons on one outbox, a full disk and an outbox that cannot be made.
// Uploads go through a pelnora-collector, or a server of the test's own,
// that the report names as its HTTP proxy.

#include "outbox/KeptReport.h"
#include "outbox/Outbox.h"
#include "support/CollectorProcess.h"
#include "support/DaemonProcess.h"
#include "support/DaemonSteps.h"
#include "support/FaultHttpServer.h"
#include "support/HttpCaptureServer.h"
#include "support/KeptFiles.h"
#include "support/MultipartBody.h"
#include "support/ProxyProcess.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int waitMs = DaemonSteps::waitMs;
using Steps = DaemonSteps;

int permissionsOf(const QString &path)
{
    struct stat info;
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

QByteArray logOf(const HttpCaptureServer::Request &request)
{
    QList<MultipartBody::Part> parts;
    if (!MultipartBody::parse(request.body, MultipartBody::boundaryOf(request.header("Content-Type")), parts)
        || parts.size() != 7)
        return QByteArray();
    return parts.at(0).body;
}


// The shell that runs the daemon in a mount namespace of its own, with a
// small file system of that size over its log's folder, seeded from `seed`.
QString onSmallDisk(const QString &seed, int kilobytes)
{
    const QString unshare = geteuid() == 0 ? QStringLiteral("unshare -m") : QStringLiteral("unshare -rm");
    return QStringLiteral("mkdir -p 'C:/Pelnora/Log' && exec %1 --propagation private /bin/sh -c "
                          "'mount -t tmpfs -o size=%2k tmpfs C:/Pelnora/Log && cp -a %3/. C:/Pelnora/Log/ && "
                          "exec \"$0\"' \"$0\"")
        .arg(unshare)
        .arg(kilobytes)
        .arg(seed);
}

} // namespace

class tst_OutboxDaemon : public QObject
{
    Q_OBJECT

private slots:
    void unansweredReportIsKeptAndSentAgain_data();
    void unansweredReportIsKeptAndSentAgain();
    void finalAnswerEndsTheReport_data();
    void finalAnswerEndsTheReport();
    void laterAnswerIsSentAgain_data();
    void laterAnswerIsSentAgain();
    void watchRequestSendsKeptReport();
    void killedWhileTheFirstUploadHangs();
    void quitDuringAHungUpload();
    void killedWhileWritingLeavesNoHalfReport();
    void quitRightAfterAFailedUploadKeepsTheReport();
    void twoDaemonsShareAnOutbox();
    void fullDisk_data();
    void fullDisk();
    void outboxThatCannotBeMade();
    void oldReportsAndStrangeFilesAtStart();
};

void tst_OutboxDaemon::unansweredReportIsKeptAndSentAgain_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("the proxy is down") << QStringLiteral("down");
    QTest::newRow("the proxy refuses the password") << QStringLiteral("password");
    QTest::newRow("closed before a status line") << QStringLiteral("closed");
    QTest::newRow("the proxy cannot reach the server") << QStringLiteral("unreachable");
}

// The first attempt gets no answer of the crash server's: the report stays
// kept. The next daemon sends it again, as the first attempt sent it, once a
// newer message names a proxy that works; then it is gone.
void tst_OutboxDaemon::unansweredReportIsKeptAndSentAgain()
{
    QFETCH(QString, failure);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    ProxyProcess proxy;
    FaultHttpServer closing(FaultHttpServer::Fault::CloseUnanswered);
    QJsonObject first = Steps::proxiedCrash(TestEnvironment::freeLoopbackPort(), QStringLiteral("first"));
    if (failure == QLatin1String("password")) {
        QVERIFY(proxy.startTinyproxy(QStringLiteral("alice"), QStringLiteral("s3cret"), collector.port()));
        first = Steps::withCredentials(Steps::proxiedCrash(proxy.port(), QStringLiteral("first")),
                                       QStringLiteral("alice"), QStringLiteral("wrong"));
    } else if (failure == QLatin1String("closed")) {
        QVERIFY(closing.listen());
        first = Steps::proxiedCrash(closing.port(), QStringLiteral("first"));
    } else if (failure == QLatin1String("unreachable")) {
        // A crash server that is down, behind a proxy that answers for it.
        QVERIFY(proxy.startTinyproxy(QString(), QString(), TestEnvironment::freeLoopbackPort()));
        first = Steps::proxiedCrash(proxy.port(), QStringLiteral("first"));
    }
    const QByteArray log = TestData::logWithEveryByte();
    auto daemon = std::make_unique<DaemonProcess>(env.path());
    QVERIFY(daemon->writeLog(log));
    QVERIFY(daemon->start());
    QVERIFY(daemon->waitForListening(waitMs));
    QVERIFY(Steps::sendCrash(env, first));
    QVERIFY2(daemon->waitForTrace(QStringLiteral("it stays in the outbox"), waitMs), qPrintable(daemon->trace()));
    QCOMPARE(Steps::keptFiles(*daemon).size(), 1);
    QVERIFY(Steps::quit(env, *daemon));
    QCOMPARE(collector.reports().size(), 0);

    // The next daemon finds the outbox beside its log, which the relaunched
    // application writes anew: what was kept is what the crash left.
    DaemonProcess next(env.path());
    QVERIFY(next.writeLog("the relaunched application's log\n"));
    QVERIFY(QDir().rename(Steps::outboxOf(*daemon), Steps::outboxOf(next)));
    daemon.reset();
    QVERIFY(next.start());
    QVERIFY(next.waitForListening(waitMs));
    if (failure == QLatin1String("password"))
        QVERIFY2(next.waitForTrace(QStringLiteral("waits for the proxy settings"), waitMs), qPrintable(next.trace()));
    const QJsonObject second = Steps::proxiedCrash(collector.port(), QStringLiteral("second"));
    QVERIFY(Steps::sendCrash(env, second));
    QVERIFY2(collector.waitForReports(2, waitMs), qPrintable(next.trace()));
    QVERIFY2(next.waitForTrace(QStringLiteral("sent again: the crash server answered 200"), waitMs),
             qPrintable(next.trace()));
    QString why;
    QVERIFY2(Steps::isStoredAsSent(collector.reportWithRemarks(QStringLiteral("first")), log, first, &why),
             qPrintable(why));
    QVERIFY2(Steps::isStoredAsSent(collector.reportWithRemarks(QStringLiteral("second")),
                                   "the relaunched application's log\n", second, &why),
             qPrintable(why));
    QTRY_VERIFY(Steps::keptFiles(next).isEmpty());
    QVERIFY(Steps::quit(env, next));
    QCOMPARE(collector.reports().size(), 2);
}

void tst_OutboxDaemon::finalAnswerEndsTheReport_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("200") << 200;
    QTest::newRow("404") << 404;
}

// The report is in the outbox while it goes up; a final answer takes it
// away, and nothing is sent again.
void tst_OutboxDaemon::finalAnswerEndsTheReport()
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
    QVERIFY(Steps::sendCrash(env, Steps::proxiedCrash(collector.port(), QStringLiteral("answered"))));
    QVERIFY(collector.waitForReports(1, waitMs));
    QVERIFY2(daemon.waitForTrace(QStringLiteral("it leaves the outbox"), waitMs), qPrintable(daemon.trace()));
    QTRY_VERIFY(Steps::keptFiles(daemon).isEmpty());
    QVERIFY(Steps::quit(env, daemon));
    QVERIFY2(!daemon.trace().contains(QStringLiteral("sent again")), qPrintable(daemon.trace()));
    QCOMPARE(collector.reports().size(), 1);
}

void tst_OutboxDaemon::laterAnswerIsSentAgain_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("503") << 503;
    QTest::newRow("502") << 502;
    QTest::newRow("429") << 429;
    QTest::newRow("408") << 408;
    QTest::newRow("500") << 500;
}

// "Come back later": the report stays, and goes again when the server's
// Retry-After says, not before, without a restart or another crash; once.
void tst_OutboxDaemon::laterAnswerIsSentAgain()
{
    QFETCH(int, status);
    TestEnvironment env;
    HttpCaptureServer server;
    server.queueResponse(status, "Retry-After: 2\r\n");
    QVERIFY(server.listen());
    const QByteArray log = TestData::logWithEveryByte();
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(log));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QElapsedTimer sent;
    sent.start();
    QVERIFY(Steps::sendCrash(env, Steps::proxiedCrash(server.port(), QStringLiteral("later"))));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, waitMs);
    const qint64 firstAt = sent.elapsed();
    QVERIFY2(daemon.waitForTrace(QStringLiteral("sent again: the crash server answered 200"), waitMs),
             qPrintable(daemon.trace()));
    QCOMPARE(server.requests().size(), 2);
    QVERIFY2(sent.elapsed() - firstAt >= 1900, qPrintable(QString::number(sent.elapsed() - firstAt)));
    QVERIFY(logOf(server.requests().at(0)) == log);
    QVERIFY(logOf(server.requests().at(1)) == log);
    QTRY_VERIFY(Steps::keptFiles(daemon).isEmpty());
    QVERIFY(Steps::quit(env, daemon));
    QCOMPARE(server.requests().size(), 2);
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
    const QJsonObject crash = Steps::withCredentials(
        Steps::proxiedCrash(TestEnvironment::freeLoopbackPort(), QStringLiteral("kept")), QStringLiteral("alice"),
        QStringLiteral("s3cret"));
    QVERIFY(Steps::sendCrash(env, crash));
    QVERIFY(daemon.waitForTrace(QStringLiteral("it stays in the outbox"), waitMs));
    // Not even the password's bytes reach the disk.
    for (const QString &file : Steps::keptFiles(daemon))
        QVERIFY(!TestEnvironment::readFile(QDir(Steps::outboxOf(daemon)).filePath(file)).contains("s3cret"));

    QVERIFY(Steps::sendWatchRequest(
        daemon, Steps::withCredentials(Steps::proxiedCrash(proxy.port(), QString()), QStringLiteral("alice"),
                                       QStringLiteral("s3cret"))));
    QVERIFY2(collector.waitForReports(1, waitMs), qPrintable(daemon.trace() + proxy.log()));
    const StoredReport report = collector.reportWithRemarks(QStringLiteral("kept"));
    QString why;
    QVERIFY2(Steps::isStoredAsSent(report, "crash log\n", crash, &why), qPrintable(why));
    QVERIFY2(report.headers().contains("tinyproxy"), report.headers().constData());
    QTRY_VERIFY(Steps::keptFiles(daemon).isEmpty());
    QVERIFY(Steps::quit(env, daemon));
}

// The report is on disk before its first upload ends: a daemon killed while
// the upload hangs leaves it, whole and private, and the next daemon sends
// it, with the crash's log though the application has written a new one,
// byte for byte as the first attempt sent it.
void tst_OutboxDaemon::killedWhileTheFirstUploadHangs()
{
    TestEnvironment env;
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    const QByteArray log = TestData::logWithEveryByte();
    auto daemon = std::make_unique<DaemonProcess>(env.path());
    QVERIFY(daemon->writeLog(log));
    QVERIFY(daemon->start());
    QVERIFY(daemon->waitForListening(waitMs));
    QVERIFY(Steps::sendCrash(env, Steps::proxiedCrash(server.port(), QStringLiteral("killed"))));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, waitMs);
    QVERIFY2(daemon->waitForTrace(QStringLiteral("report kept in the outbox"), waitMs), qPrintable(daemon->trace()));
    daemon->kill();
    QVERIFY(daemon->waitForExit(waitMs));
    const QString outbox = Steps::outboxOf(*daemon);
    QCOMPARE(permissionsOf(outbox), 0700);
    QCOMPARE(Steps::keptFiles(*daemon).size(), 1);
    QCOMPARE(permissionsOf(QDir(outbox).filePath(Steps::keptFiles(*daemon).first())), 0600);

    server.setHang(false);
    DaemonProcess next(env.path());
    QVERIFY(next.writeLog("the relaunched application's log\n"));
    QVERIFY(QDir().rename(outbox, Steps::outboxOf(next)));
    daemon.reset();
    QVERIFY(next.start());
    QVERIFY(next.waitForListening(waitMs));
    QVERIFY2(next.waitForTrace(QStringLiteral("sent again: the crash server answered 200"), waitMs),
             qPrintable(next.trace()));
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(logOf(server.requests().at(1)) == log);
    QVERIFY(logOf(server.requests().at(0)) == log);
    QTRY_VERIFY(Steps::keptFiles(next).isEmpty());
    QVERIFY(Steps::quit(env, next));
}

// A quit while an upload hangs does not wait out the minute: the report is
// on disk, the daemon ends, and the next one sends it.
void tst_OutboxDaemon::quitDuringAHungUpload()
{
    TestEnvironment env;
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    auto daemon = std::make_unique<DaemonProcess>(env.path());
    QVERIFY(daemon->writeLog("hung log\n"));
    QVERIFY(daemon->start());
    QVERIFY(daemon->waitForListening(waitMs));
    QVERIFY(Steps::sendCrash(env, Steps::proxiedCrash(server.port(), QStringLiteral("quit while hung"))));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, waitMs);
    QVERIFY(daemon->waitForTrace(QStringLiteral("report kept in the outbox"), waitMs));
    QElapsedTimer quitting;
    quitting.start();
    QVERIFY2(Steps::quit(env, *daemon, waitMs), qPrintable(daemon->trace()));
    QVERIFY2(quitting.elapsed() < 10000, qPrintable(QString::number(quitting.elapsed())));
    QVERIFY2(daemon->trace().contains(QStringLiteral("reports stay in the outbox for the next daemon")),
             qPrintable(daemon->trace()));

    server.setHang(false);
    DaemonProcess next(env.path());
    QVERIFY(next.writeLog("new\n"));
    QVERIFY(QDir().rename(Steps::outboxOf(*daemon), Steps::outboxOf(next)));
    daemon.reset();
    QVERIFY(next.start());
    QVERIFY(next.waitForListening(waitMs));
    QVERIFY2(next.waitForTrace(QStringLiteral("sent again: the crash server answered 200"), waitMs),
             qPrintable(next.trace()));
    QVERIFY(logOf(server.requests().last()) == "hung log\n");
    QVERIFY(Steps::quit(env, next));
}

// Killed at any point while it writes a report, the daemon leaves a whole
// kept report or one cut short that the next daemon removes: every whole
// one goes up with the log it had, and nothing is skipped.
void tst_OutboxDaemon::killedWhileWritingLeavesNoHalfReport()
{
    TestEnvironment env;
    const QByteArray log = TestData::numberedLines("a long log, line ", 12 * 1024 * 1024);
    const QString outbox = env.path() + QStringLiteral("/outbox");

    // How long a daemon takes from the message to a kept report: the kills
    // fall anywhere in that time and a little after.
    qint64 keepMs = 0;
    const int rounds = 10;
    for (int round = 0; round <= rounds; ++round) {
        DaemonProcess daemon(env.path());
        QVERIFY(daemon.writeLog(log));
        if (QFileInfo::exists(outbox))
            QVERIFY(QDir().rename(outbox, Steps::outboxOf(daemon)));
        QVERIFY(daemon.start());
        QVERIFY(daemon.waitForListening(waitMs));
        QElapsedTimer sent;
        sent.start();
        QVERIFY(Steps::sendCrash(env, Steps::proxiedCrash(TestEnvironment::freeLoopbackPort(),
                                                          QStringLiteral("round %1").arg(round))));
        if (round == 0) {
            QVERIFY(daemon.waitForTrace(QStringLiteral("report kept in the outbox"), waitMs));
            keepMs = sent.elapsed();
        } else {
            const qint64 at = QRandomGenerator::global()->bounded(int(keepMs * 3 / 2 + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(at - sent.elapsed(), 0)));
        }
        daemon.kill();
        QVERIFY(daemon.waitForExit(waitMs));
        QVERIFY(QDir().rename(Steps::outboxOf(daemon), outbox) || !QFileInfo::exists(Steps::outboxOf(daemon)));
    }
    int whole = 0;
    for (const QString &file : KeptFiles::list(outbox)) {
        KeptReport report;
        QString why;
        whole += KeptReport::read(QDir(outbox).filePath(file), report, &why) ? 1 : 0;
    }
    QVERIFY(whole >= 1);

    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess last(env.path());
    QVERIFY(last.writeLog("last\n"));
    QVERIFY(QDir().rename(outbox, Steps::outboxOf(last)));
    QVERIFY(last.start());
    QVERIFY(last.waitForListening(waitMs));
    QVERIFY(Steps::sendWatchRequest(last, Steps::proxiedCrash(collector.port(), QString())));
    QVERIFY2(collector.waitForReports(whole, waitMs), qPrintable(last.trace()));
    QTRY_VERIFY(Steps::keptFiles(last).isEmpty());
    QCOMPARE(collector.reports().size(), whole);
    for (const QString &folder : collector.reports())
        QVERIFY(StoredReport(folder).log() == log);
    QVERIFY2(!last.trace().contains(QStringLiteral("outbox: skipped")), qPrintable(last.trace()));
    QVERIFY(Steps::quit(env, last));
}

// The report is copied off the event loop; a quit that comes at once waits
// for the copy, and the whole report is there after the end.
void tst_OutboxDaemon::quitRightAfterAFailedUploadKeepsTheReport()
{
    TestEnvironment env;
    const QByteArray log = TestData::numberedLines("a long log, line ", 12 * 1024 * 1024);
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(log));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QVERIFY(Steps::sendCrash(env, Steps::proxiedCrash(TestEnvironment::freeLoopbackPort(),
                                                      QStringLiteral("kept at the end"))));
    QVERIFY(Steps::quit(env, daemon));
    const QStringList files = Steps::keptFiles(daemon);
    QCOMPARE(files.size(), 1);
    KeptReport report;
    QString why;
    QVERIFY2(KeptReport::read(QDir(Steps::outboxOf(daemon)).filePath(files.first()), report, &why), qPrintable(why));
    QCOMPARE(report.logSize, qint64(log.size()));
}

// Two daemons (two TMPDIRs, one log folder) send from one outbox at once:
// each report reaches the server once.
void tst_OutboxDaemon::twoDaemonsShareAnOutbox()
{
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    QTemporaryDir work(env.path() + QStringLiteral("/shared-XXXXXX"));
    QTemporaryDir otherTmp(env.path() + QStringLiteral("/tmp-XXXXXX"));
    const QString outbox = work.filePath(QStringLiteral("C:/Pelnora/Log/outbox"));
    const int reports = 8;
    for (int i = 0; i < reports; ++i)
        QVERIFY(!KeptFiles::write(outbox, TestData::crashReportThroughProxy(collector.port(), QStringLiteral("kept %1").arg(i)),
                                  TestData::numberedLines("log line ", 200 * 1024),
                                  QDateTime::currentDateTimeUtc().addSecs(-i))
                     .isEmpty());
    DaemonProcess one(env.path());
    DaemonProcess two(otherTmp.path());
    one.setWorkingDirectory(work.path());
    two.setWorkingDirectory(work.path());
    QVERIFY(one.writeLog("log\n"));
    QVERIFY(one.start() && two.start());
    QVERIFY(one.waitForListening(waitMs) && two.waitForListening(waitMs));
    QVERIFY2(collector.waitForReports(reports, waitMs), qPrintable(one.trace() + two.trace()));
    QTRY_VERIFY(KeptFiles::list(outbox).isEmpty());
    QTest::qWait(500);
    QCOMPARE(collector.reports().size(), reports);
    QSet<QString> remarks;
    for (const QString &folder : collector.reports())
        remarks.insert(StoredReport(folder).field(QStringLiteral("remarks")));
    QCOMPARE(remarks.size(), reports);
    QVERIFY(one.trace().count(QStringLiteral("sent again")) > 0 || two.trace().count(QStringLiteral("sent again")) > 0);
    QVERIFY(Steps::quit(env, one));
    QVERIFY(SendTool::send(otherTmp.path(), {QStringLiteral("quit")}).exitCode == 0 && two.waitForExit(waitMs));
}

void tst_OutboxDaemon::fullDisk_data()
{
    QTest::addColumn<int>("olderReports");
    QTest::newRow("older reports make room") << 3;
    QTest::newRow("nothing older: kept in memory") << 0;
}

// On a small file system that the new report does not fit: the oldest
// reports go to make room for it; with none to drop, it is kept in memory,
// the system's own words traced, and sent from there once the server is back.
void tst_OutboxDaemon::fullDisk()
{
    QFETCH(int, olderReports);
    TestEnvironment env;
    const QString seed = env.path() + QStringLiteral("/seed");
    const QByteArray log = TestData::numberedLines("the crash's log, line ", 1200 * 1024);
    QVERIFY(TestEnvironment::writeFile(seed + QStringLiteral("/PelnoraLog.txt"), log));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < olderReports; ++i)
        QVERIFY(!KeptFiles::write(seed + QStringLiteral("/outbox"),
                                  TestData::crashReportThroughProxy(TestEnvironment::freeLoopbackPort(),
                                                                    QStringLiteral("older %1").arg(i)),
                                  QByteArray(900 * 1024, 'o'), now.addSecs(-100 + i))
                     .isEmpty());
    if (olderReports == 0)
        QVERIFY(TestEnvironment::writeFile(seed + QStringLiteral("/filler"), QByteArray(2700 * 1024, 'f')));

    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    daemon.setLaunchPrelude(onSmallDisk(seed, 4096));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    const QString outbox =
        QStringLiteral("/proc/%1/root").arg(daemon.processId()) + Steps::outboxOf(daemon);
    // The older ones, sent at the start to a proxy that is not there, stay.
    if (olderReports)
        QVERIFY2(daemon.waitForTrace(QStringLiteral("it stays kept"), waitMs), qPrintable(daemon.trace()));
    const QJsonObject crash = Steps::proxiedCrash(TestEnvironment::freeLoopbackPort(), QStringLiteral("newest"));
    QVERIFY(Steps::sendCrash(env, crash));
    QVERIFY2(daemon.waitForTrace(QStringLiteral("it stays in the outbox"), waitMs), qPrintable(daemon.trace()));
    if (olderReports) {
        QVERIFY2(daemon.waitForTrace(QStringLiteral("dropped: the disk has"), waitMs), qPrintable(daemon.trace()));
        QVERIFY(daemon.waitForTrace(QStringLiteral("report kept in the outbox"), waitMs));
        const QStringList left = KeptFiles::list(outbox);
        QVERIFY2(left.size() < olderReports + 1, qPrintable(left.join(QLatin1Char(' '))));
        bool newestKept = false;
        for (const QString &file : left) {
            KeptReport report;
            QString why;
            newestKept |= KeptReport::read(QDir(outbox).filePath(file), report, &why)
                          && report.fields.remarks == QLatin1String("newest");
        }
        QVERIFY(newestKept);
    } else {
        QVERIFY2(daemon.waitForTrace(QStringLiteral("No space left on device"), waitMs), qPrintable(daemon.trace()));
        QVERIFY(daemon.trace().contains(QStringLiteral("it is kept in memory while the daemon runs")));
        // The file begun on disk goes once the writer has let go of it.
        QTRY_VERIFY_WITH_TIMEOUT(KeptFiles::list(outbox).isEmpty(), waitMs);
    }
    QVERIFY(Steps::sendWatchRequest(daemon, Steps::proxiedCrash(collector.port(), QString())));
    QVERIFY2(QTest::qWaitFor([&] { return collector.reportWithRemarks(QStringLiteral("newest")).isValid(); }, waitMs),
             qPrintable(daemon.trace()));
    QString why;
    QVERIFY2(Steps::isStoredAsSent(collector.reportWithRemarks(QStringLiteral("newest")), log, crash, &why),
             qPrintable(why));
    QVERIFY(Steps::quit(env, daemon));
}

// Where the outbox should be there is a file: the report is kept in memory,
// which the trace says with why, and a watch request sends it from there.
void tst_OutboxDaemon::outboxThatCannotBeMade()
{
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    const QByteArray log = TestData::logWithEveryByte();
    QVERIFY(daemon.writeLog(log));
    QVERIFY(TestEnvironment::writeFile(Steps::outboxOf(daemon), "in the way"));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    const QJsonObject crash = Steps::proxiedCrash(TestEnvironment::freeLoopbackPort(), QStringLiteral("in memory"));
    QVERIFY(Steps::sendCrash(env, crash));
    QVERIFY2(daemon.waitForTrace(QStringLiteral("report kept in memory while the daemon runs"), waitMs),
             qPrintable(daemon.trace()));
    QVERIFY(daemon.trace().contains(QStringLiteral("cannot be made: it is not a folder")));
    QVERIFY(daemon.waitForTrace(QStringLiteral("it stays in the outbox"), waitMs));
    QVERIFY(Steps::sendWatchRequest(daemon, Steps::proxiedCrash(collector.port(), QString())));
    QVERIFY2(collector.waitForReports(1, waitMs), qPrintable(daemon.trace()));
    QString why;
    QVERIFY2(Steps::isStoredAsSent(StoredReport(collector.reports().first()), log, crash, &why), qPrintable(why));
    QVERIFY(Steps::quit(env, daemon));
}

// At start the daemon drops what is older than the bounds allow and skips
// what is no kept report, with a trace line each, and goes on: what is
// whole and young goes up, a report from a clock that ran ahead too, the
// strange files stay.
void tst_OutboxDaemon::oldReportsAndStrangeFilesAtStart()
{
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog("log\n"));
    const QString outbox = Steps::outboxOf(daemon);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto keep = [&](const QString &remarks, const QDateTime &when) {
        return !KeptFiles::write(outbox, TestData::crashReportThroughProxy(collector.port(), remarks), "kept log", when)
                    .isEmpty();
    };
    QVERIFY(keep(QStringLiteral("a day old"), now.addDays(-1)));
    QVERIFY(keep(QStringLiteral("fifteen days old"), now.addDays(-15)));
    QVERIFY(keep(QStringLiteral("a month ahead"), now.addDays(30)));
    const QStringList strange{QStringLiteral("garbage.report"), QStringLiteral("notes.txt")};
    QVERIFY(TestEnvironment::writeFile(outbox + QStringLiteral("/garbage.report"), "\x01\x02garbage"));
    QVERIFY(TestEnvironment::writeFile(outbox + QStringLiteral("/notes.txt"), "someone's notes"));

    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QVERIFY2(daemon.waitForTrace(QStringLiteral("dropped: it is older than 14 days"), waitMs),
             qPrintable(daemon.trace()));
    for (const QString &name : strange)
        QVERIFY2(daemon.waitForTrace(QStringLiteral("outbox: skipped ") + outbox + QLatin1Char('/') + name, waitMs),
                 qPrintable(daemon.trace()));
    QVERIFY2(collector.waitForReports(2, waitMs), qPrintable(daemon.trace()));
    QVERIFY(collector.reportWithRemarks(QStringLiteral("a day old")).isValid());
    QVERIFY(collector.reportWithRemarks(QStringLiteral("a month ahead")).isValid());
    QTRY_COMPARE(QDir(outbox).entryList(QDir::Files, QDir::Name), strange);
    QVERIFY(Steps::quit(env, daemon));
    QCOMPARE(collector.reports().size(), 2);
}

QTEST_GUILESS_MAIN(tst_OutboxDaemon)
#include "tst_outboxdaemon.moc"
