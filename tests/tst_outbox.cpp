// The outbox in this process, on real files: every report written ahead of
// its first upload, what a kept report holds and what not, its bounds, the
// claims that keep two senders apart, the files that are not kept reports;
// and the resends, against loopback HTTP servers and a real proxy.

#include "outbox/KeptReport.h"
#include "outbox/LogSnapshot.h"
#include "outbox/Outbox.h"
#include "outbox/OutboxSender.h"
#include "outbox/OutboxService.h"
#include "outbox/ReportClaim.h"
#include "outbox/SnapshotStore.h"
#include "report/CrashUpload.h"
#include "report/UploadOutcome.h"
#include "report/UploadQueue.h"
#include "support/FaultHttpServer.h"
#include "support/HttpCaptureServer.h"
#include "support/KeptFiles.h"
#include "support/MessageCapture.h"
#include "support/MultipartBody.h"
#include "support/ProxyProcess.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

const int waitMs = 15000;
const QString secret = QStringLiteral("pr0xy-s3cret-9d1e");

ClientMessage reportWithRemarks(const QString &remarks)
{
    ClientMessage message = TestData::crashReport();
    message.remarks = remarks;
    return message;
}

// The request body's parts, and the request's headers but the one that
// names the (random) boundary.
struct Wire
{
    QList<MultipartBody::Part> parts;
    QList<QPair<QByteArray, QByteArray>> headers;
};

bool wireOf(const HttpCaptureServer::Request &request, Wire &wire)
{
    for (const auto &header : request.headers) {
        if (header.first.compare("Content-Type", Qt::CaseInsensitive) != 0)
            wire.headers << header;
    }
    return MultipartBody::parse(request.body, MultipartBody::boundaryOf(request.header("Content-Type")),
                                wire.parts);
}

QString remarksOf(const HttpCaptureServer::Request &request)
{
    Wire wire;
    if (!wireOf(request, wire) || wire.parts.size() != 7)
        return QString();
    return QString::fromUtf8(wire.parts.at(5).body);
}

QByteArray logOf(const HttpCaptureServer::Request &request)
{
    Wire wire;
    return wireOf(request, wire) && wire.parts.size() == 7 ? wire.parts.at(0).body : QByteArray();
}

int permissionsOf(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info;
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
#else
    Q_UNUSED(path)
    return -1;
#endif
}

// The daemon's wiring of the outbox and the upload queue, with short waits.
struct Chain
{
    Chain(const QString &folder, const QString &logPath, const QUrl &url, int timeoutMs = 60000)
        : service(folder, url)
        , queue(logPath, url)
    {
        service.attach(queue);
        queue.setTransferTimeout(timeoutMs);
        service.sender().setTiming(300, 1200, timeoutMs);
    }

    Outbox &outbox() { return service.outbox(); }
    OutboxSender &sender() { return service.sender(); }

    // The queue goes first: its reports hold on to the outbox.
    OutboxService service;
    UploadQueue queue;
};

} // namespace

class tst_Outbox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void writtenAheadWhileTheUploadRuns();
    void keptFileHoldsNoSecrets();
    void firstUploadOutcomes_data();
    void firstUploadOutcomes();
    void snapshotIsWhatWentUp_data();
    void snapshotIsWhatWentUp();
    void longLogKeepsItsEnd_data();
    void longLogKeepsItsEnd();
    void outboxThatCannotBeMadeKeepsInMemory();

    void bounds_data();
    void bounds();
    void claimedReportIsNeverDropped();
    void claims();
    void strangeFilesAreSkipped_data();
    void strangeFilesAreSkipped();
    void cutWritesAndLeftoversGo();
    void futureDateIsTakenAsNow();

    void resendIsTheFirstAttempt();
    void fewestAttemptsFirstOneAtATime();
    void resendOutcomes_data();
    void resendOutcomes();
    void backoffAndRetryAfter();
    void nothingScheduledWhileNothingWaits();
    void keptDuringARoundIsNotForgotten();
    void failedFirstUploadIsTheFirstStep();
    void resendThatNeverAnswersTimesOut();
    void waitsForProxySettings();

private:
    QString writeLog(const QByteArray &bytes);
    QString folder() const { return mEnv->path() + QStringLiteral("/outbox"); }
    QStringList kept() const { return KeptFiles::list(folder()); }

    std::unique_ptr<TestEnvironment> mEnv;
    std::unique_ptr<MessageCapture> mTrace;
    int mLogs = 0;
};

void tst_Outbox::init()
{
    mEnv = std::make_unique<TestEnvironment>();
    QVERIFY(mEnv->isValid());
    mTrace = std::make_unique<MessageCapture>();
}

void tst_Outbox::cleanup()
{
    mTrace.reset();
    mEnv.reset();
}

QString tst_Outbox::writeLog(const QByteArray &bytes)
{
    const QString path = mEnv->path() + QStringLiteral("/log-%1.txt").arg(++mLogs);
    return TestEnvironment::writeFile(path, bytes) ? path : QString();
}

// The report is in the outbox while its first upload still runs, claimed,
// so that no sender takes it meanwhile; a final answer takes it away.
void tst_Outbox::writtenAheadWhileTheUploadRuns()
{
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    const QByteArray log = TestData::logWithEveryByte();
    Chain chain(folder(), writeLog(log), TestEnvironment::uploadUrl(server.port()));
    chain.queue.add(reportWithRemarks(QStringLiteral("ahead")));
    QTRY_COMPARE(server.requests().size(), 1);
    QTRY_VERIFY2(mTrace->linesStartingWith(QStringLiteral("report kept in the outbox:")).size() == 1,
                 qPrintable(mTrace->lines(QtDebugMsg).join(QLatin1Char('\n'))));
    QCOMPARE(kept().size(), 1);
    QVERIFY(KeptFiles::logOf(QDir(folder()).filePath(kept().first())) == log);
    // Claimed by its upload: no sender sees it.
    QVERIFY(chain.outbox().reports().empty());

    QVERIFY(server.answerOldest());
    QTRY_VERIFY(chain.queue.isIdle());
    QTRY_VERIFY(kept().isEmpty());
    QCOMPARE(mTrace->linesStartingWith(QStringLiteral("report ")).filter(QStringLiteral("it leaves the outbox")).size(),
             1);
}

// The fields and the proxy's kind, host and port are kept; its user name
// and password never reach the disk. Only this user may read the file.
void tst_Outbox::keptFileHoldsNoSecrets()
{
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    ClientMessage message = TestData::crashReport();
    message.proxyType = QStringLiteral("1");
    message.host = QStringLiteral("127.0.0.1");
    message.port = QString::number(TestEnvironment::freeLoopbackPort());
    message.userName = QStringLiteral("proxy-user-7");
    message.passWord = secret;
    Chain chain(folder(), writeLog("log\n"), TestEnvironment::uploadUrl(server.port()));
    chain.queue.add(message);
    QTRY_COMPARE(mTrace->linesStartingWith(QStringLiteral("report kept in the outbox:")).size(), 1);

    const QString path = QDir(folder()).filePath(kept().first());
    KeptReport report;
    QString why;
    QVERIFY2(KeptReport::read(path, report, &why), qPrintable(why));
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (field.uploaded)
            QCOMPARE(report.fields.*field.member, message.*field.member);
    }
    QCOMPARE(report.fields.proxyType, message.proxyType);
    QCOMPARE(report.fields.host, message.host);
    QCOMPARE(report.fields.port, message.port);
    QVERIFY(report.fields.userName.isEmpty() && report.fields.passWord.isEmpty());
    QVERIFY(report.proxyLogin);
    QVERIFY(report.needsProxySettings());
    const QByteArray file = TestEnvironment::readFile(path);
    QVERIFY(!file.contains(secret.toUtf8()));
    QVERIFY(!file.contains("proxy-user-7"));
#ifdef Q_OS_UNIX
    QCOMPARE(permissionsOf(folder()), 0700);
    QCOMPARE(permissionsOf(path), 0600);
#endif
}

void tst_Outbox::firstUploadOutcomes_data()
{
    QTest::addColumn<int>("status"); // 0: the connection is refused
    QTest::addColumn<bool>("stays");
    QTest::newRow("200: sent") << 200 << false;
    QTest::newRow("404: refused for good") << 404 << false;
    QTest::newRow("500") << 500 << true;
    QTest::newRow("502") << 502 << true;
    QTest::newRow("503") << 503 << true;
    QTest::newRow("504") << 504 << true;
    QTest::newRow("408") << 408 << true;
    QTest::newRow("429") << 429 << true;
    QTest::newRow("no answer") << 0 << true;
}

// What the first upload's answer leaves: a final one nothing, any other the
// report with one attempt counted, for the sender to try again.
void tst_Outbox::firstUploadOutcomes()
{
    QFETCH(int, status);
    QFETCH(bool, stays);
    HttpCaptureServer server;
    server.setResponse(status, "answer");
    QVERIFY(server.listen());
    const QUrl url = TestEnvironment::uploadUrl(status ? server.port() : TestEnvironment::freeLoopbackPort());
    const QByteArray log = TestData::logWithEveryByte();
    Chain chain(folder(), writeLog(log), url);
    chain.sender().stop();
    QSignalSpy ended(&chain.queue, &UploadQueue::uploadEnded);
    chain.queue.add(reportWithRemarks(QStringLiteral("first")));
    QVERIFY(ended.wait(waitMs));
    QTRY_VERIFY(chain.outbox().reports().size() == (stays ? 1u : 0u));
    QTRY_COMPARE(kept().size(), stays ? 1 : 0);
    if (!stays)
        return;
    const std::vector<KeptReport> reports = chain.outbox().reports();
    QCOMPARE(reports.front().attempts, 1);
    QVERIFY2(kept().first().endsWith(QStringLiteral("-a1.report")), qPrintable(kept().first()));
    QVERIFY(KeptFiles::logOf(reports.front().path) == log);
}

void tst_Outbox::snapshotIsWhatWentUp_data()
{
    QTest::addColumn<bool>("inFile");
    QTest::addColumn<bool>("copiedFirst");
    QTest::newRow("file, copied before the rewrite") << true << true;
    QTest::newRow("file, rewritten before any copy") << true << false;
    QTest::newRow("memory, copied before the rewrite") << false << true;
    QTest::newRow("memory, rewritten before any copy") << false << false;
}

// The log has one reader: whatever the application does to it meanwhile,
// the upload reads what the store holds, and the store holds what went up.
void tst_Outbox::snapshotIsWhatWentUp()
{
    QFETCH(bool, inFile);
    QFETCH(bool, copiedFirst);
    const QByteArray log = TestData::numberedLines("the crash's log, line ", 300 * 1024);
    const QString path = writeLog(log);
    QString why;
    std::unique_ptr<LogSnapshot> snapshot = LogSnapshot::open(path, Outbox::maxLogBytes, &why);
    QVERIFY2(snapshot, qPrintable(why));
    QCOMPARE(snapshot->size(), qint64(log.size()));
    const QString keptPath = mEnv->path() + QStringLiteral("/kept.bin");
    auto file = std::make_unique<QFile>(keptPath);
    QVERIFY(file->open(QIODevice::ReadWrite));
    snapshot->keepIn(inFile ? SnapshotStore::inFile(std::move(file), keptPath, 0) : SnapshotStore::inMemory(log.size()),
                     nullptr, nullptr);
    if (copiedFirst) {
        while (snapshot->copyNext()) {
        }
    } else {
        snapshot->copyNext();
    }
    // The relaunched application starts its log anew, in place.
    const QByteArray relaunched = TestData::numberedLines("a new log, line ", 200 * 1024);
    QVERIFY(TestEnvironment::writeFile(path, relaunched));

    QByteArray uploaded(log.size(), Qt::Uninitialized);
    qint64 at = 0;
    while (at < log.size()) {
        const qint64 got = snapshot->read(at, uploaded.data() + at, 16 * 1024);
        QVERIFY(got > 0);
        at += got;
    }
    QVERIFY(snapshot->isCopied());
    const QByteArray stored = inFile ? TestEnvironment::readFile(keptPath) : *snapshot->keptInMemory();
    QVERIFY(stored == uploaded);
    // What was copied before the rewrite is the crash's own log.
    const int before = copiedFirst ? log.size() : int(LogSnapshot::chunkBytes);
    QVERIFY(uploaded.left(before) == log.left(before));
}

void tst_Outbox::longLogKeepsItsEnd_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<int>("keptFrom"); // -1: whole
    const int limit = int(Outbox::maxLogBytes);
    const QByteArray lines = TestData::numberedLines("log line ", limit + 100);
    QTest::newRow("16 MiB: whole") << QByteArray(limit, 'a') << -1;
    QTest::newRow("one byte more, in lines: from the next whole line")
        << lines << int(lines.indexOf('\n', lines.size() - limit) + 1);
    QTest::newRow("one long line: its last 16 MiB") << QByteArray(limit + 1, 'b') << 1;
}

// The crash trace is at the log's end: a long log keeps its last 16 MiB,
// marked as cut in one line at its start; the first upload sends it whole.
void tst_Outbox::longLogKeepsItsEnd()
{
    QFETCH(QByteArray, log);
    QFETCH(int, keptFrom);
    HttpCaptureServer server;
    server.setResponse(503, "later");
    QVERIFY(server.listen());
    Chain chain(folder(), writeLog(log), TestEnvironment::uploadUrl(server.port()));
    chain.sender().stop();
    chain.queue.add(reportWithRemarks(QStringLiteral("long")));
    QTRY_VERIFY_WITH_TIMEOUT(chain.outbox().reports().size() == 1, waitMs);
    QVERIFY(logOf(server.requests().first()) == log);
    const QByteArray keptLog = KeptFiles::logOf(chain.outbox().reports().front().path);
    if (keptFrom < 0) {
        QVERIFY(keptLog == log);
        return;
    }
    const int markEnd = keptLog.indexOf("\r\n") + 2;
    QCOMPARE(QString::fromUtf8(keptLog.left(markEnd)),
             QStringLiteral("[pelnora-outbox] the log was cut for keeping: its first %1 bytes of %2 bytes are "
                            "left out\r\n")
                 .arg(keptFrom)
                 .arg(log.size()));
    QVERIFY(keptLog.mid(markEnd) == log.mid(keptFrom));
    QVERIFY(log.size() - keptFrom <= Outbox::maxLogBytes);
}

// With no folder to write to, the report is kept in memory: a later attempt
// sends it from there, and then it is gone.
void tst_Outbox::outboxThatCannotBeMadeKeepsInMemory()
{
    // A file where the folder should be.
    QVERIFY(TestEnvironment::writeFile(folder(), "not a folder"));
    HttpCaptureServer server;
    server.queueResponse(503);
    QVERIFY(server.listen());
    const QByteArray log = TestData::logWithEveryByte();
    Chain chain(folder(), writeLog(log), TestEnvironment::uploadUrl(server.port()));
    QSignalSpy resent(&chain.sender(), &OutboxSender::resent);
    chain.queue.add(reportWithRemarks(QStringLiteral("in memory")));
    QVERIFY(resent.wait(waitMs));
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(logOf(server.requests().at(1)) == log);
    QCOMPARE(remarksOf(server.requests().at(1)), QStringLiteral("in memory"));
    const QStringList said = mTrace->linesStartingWith(QStringLiteral("report kept in memory while the daemon runs:"));
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().contains(QStringLiteral("cannot be made: it is not a folder")), qPrintable(said.first()));
    QVERIFY(chain.outbox().reports().empty());
}

void tst_Outbox::bounds_data()
{
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("logBytes");
    // How old the oldest is; the others are minutes old, a minute apart.
    QTest::addColumn<int>("oldestDays");
    QTest::addColumn<int>("oldestAttempts");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<QString>("why");
    QTest::newRow("20 reports: all stay") << 20 << 10 << 1 << 0 << 0 << QString();
    QTest::newRow("21 reports: the oldest goes")
        << 21 << 10 << 1 << 0 << 1 << QStringLiteral("20 newer reports are kept");
    QTest::newRow("over 200 MiB: the oldest goes")
        << 13 << int(Outbox::maxLogBytes) << 1 << 0 << 1 << QStringLiteral("the kept reports hold more than 209715200 bytes");
    QTest::newRow("older than 14 days: gone") << 2 << 10 << 15 << 0 << 1 << QStringLiteral("it is older than 14 days");
    QTest::newRow("100 attempts: gone")
        << 2 << 10 << 1 << 100 << 1 << QStringLiteral("it was sent 100 times without an answer that ends it");
    QTest::newRow("99 attempts: it stays") << 2 << 10 << 1 << 99 << 0 << QString();
}

void tst_Outbox::bounds()
{
    QFETCH(int, reports);
    QFETCH(int, logBytes);
    QFETCH(int, oldestDays);
    QFETCH(int, oldestAttempts);
    QFETCH(int, dropped);
    QFETCH(QString, why);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < reports; ++i) {
        const QDateTime when = i == 0 ? now.addDays(-oldestDays) : now.addSecs(-60 * (reports - i));
        QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QString::number(i)), QByteArray(logBytes, 'x'), when,
                                  i == 0 ? oldestAttempts : 0)
                     .isEmpty());
    }
    Outbox outbox(folder());
    std::vector<KeptReport> left = outbox.reports(now);
    QCOMPARE(int(left.size()), reports - dropped);
    std::sort(left.begin(), left.end(), [](const KeptReport &a, const KeptReport &b) { return a.keptAt < b.keptAt; });
    for (int i = 0; i < int(left.size()); ++i)
        QCOMPARE(left.at(i).fields.remarks, QString::number(i + dropped));
    QCOMPARE(kept().size(), reports - dropped);
    const QStringList lines = mTrace->linesStartingWith(QStringLiteral("kept report"));
    QCOMPARE(lines.size(), dropped);
    if (dropped)
        QVERIFY2(lines.first().trimmed().endsWith(QStringLiteral("dropped: ") + why), qPrintable(lines.first()));
}

// A report that a process holds is on its way: the bounds drop the next
// one that no process holds instead.
void tst_Outbox::claimedReportIsNeverDropped()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList paths;
    for (int i = 0; i <= Outbox::maxReports; ++i)
        paths << KeptFiles::write(folder(), reportWithRemarks(QString::number(i)), "log", now.addSecs(-100 + i));
    Outbox outbox(folder());
    QString stem;
    int attempts = 0;
    QVERIFY(KeptReport::parseName(QFileInfo(paths.first()).fileName(), &stem, &attempts));
    std::unique_ptr<ReportClaim> claim = ReportClaim::take(outbox.claimPath(stem));
    QVERIFY(claim);
    const std::vector<KeptReport> free = outbox.reports(now);
    QCOMPARE(int(free.size()), Outbox::maxReports - 1);
    QVERIFY(QFileInfo::exists(paths.at(0)));
    QVERIFY(!QFileInfo::exists(paths.at(1)));
}

// A claim is held once, by this process or another; the file of one that
// nobody holds (its holder let go, or died) is free, and goes when the
// claim is let go of.
void tst_Outbox::claims()
{
    QVERIFY(QDir().mkpath(folder()));
    const QString path = folder() + QStringLiteral("/20270101T100000000Z-77-1.claim");
    std::unique_ptr<ReportClaim> first = ReportClaim::take(path);
    QVERIFY(first);
    QVERIFY(!ReportClaim::take(path));
    QVERIFY(ReportClaim::isHeld(path));
    QCOMPARE(ReportClaim::heldIn(folder()), 1);
    first.reset();
    QVERIFY(!ReportClaim::isHeld(path));
    QVERIFY(!QFileInfo::exists(path));

    // Left behind by a process that died.
    QVERIFY(TestEnvironment::writeFile(path, "12345\n"));
    QVERIFY(ReportClaim::take(path));

    // Held by another live process, with the system's own lock (flock(2)).
    // One process and no child: flock(1) forks its command, and a child that
    // has not yet closed the lock's file when flock is killed still holds it.
    QProcess holder;
    holder.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import fcntl, sys, time\n"
                                 "f = open(sys.argv[1], 'a')\n"
                                 "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                 "print('held', flush=True)\n"
                                 "time.sleep(30)\n"),
                  path});
    QByteArray said;
    QVERIFY(QTest::qWaitFor([&] {
        said += holder.readAllStandardOutput();
        return said.endsWith('\n') || holder.state() == QProcess::NotRunning;
    }, waitMs));
    QCOMPARE(said, QByteArray("held\n"));
    QVERIFY(ReportClaim::isHeld(path));
    QVERIFY(!ReportClaim::take(path));
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QVERIFY(ReportClaim::take(path));
}

void tst_Outbox::strangeFilesAreSkipped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");
    const QByteArray header = "{\"keptAt\":\"2027-01-01T10:00:00.000Z\",\"logName\":\"C:/log.txt\",\"logSize\":\"4\","
                              "\"fields\":{\"clientVersion\":\"1\",\"customerCode\":\"\",\"dongleID\":\"\","
                              "\"osVersion\":\"\",\"remarks\":\"\",\"remoteID\":\"\",\"proxyType\":\"0\"}}\n";
    const QByteArray magic = KeptReport::magic;
    QTest::newRow("a file of another name") << QStringLiteral("notes.txt") << QByteArray("mine") << QString();
    QTest::newRow("another format") << QStringLiteral("a.report") << QByteArray("\x7f" "ELF\x02\x01") << QString();
    QTest::newRow("empty") << QStringLiteral("b.report") << QByteArray() << QStringLiteral("not a kept report");
    QTest::newRow("header cut short, another's name") << QStringLiteral("c.report") << magic + header.left(40)
                                                      << QStringLiteral("its header is cut short");
    QTest::newRow("header not JSON") << QStringLiteral("d.report") << magic + "{\"keptAt\n"
                                     << QStringLiteral("its header is not one of a kept report");
    QTest::newRow("a field missing")
        << QStringLiteral("e.report") << magic + QByteArray(header).replace("\"dongleID\":\"\",", "") + "abcd"
        << QStringLiteral("its header is not one of a kept report");
    QTest::newRow("a host that is no text")
        << QStringLiteral("e2.report")
        << magic + QByteArray(header).replace("\"proxyType\"", "\"host\":7,\"proxyType\"") + "abcd"
        << QStringLiteral("its header is not one of a kept report");
    QTest::newRow("log cut short, another's name") << QStringLiteral("f.report") << magic + header + "ab"
                                                   << QStringLiteral("it holds 2 bytes of log, not 4");
    QTest::newRow("log too long") << QStringLiteral("20270101T100000000Z-9-1.report") << magic + header + "abcdef"
                                  << QStringLiteral("it holds 6 bytes of log, not 4");
    QTest::newRow("whole, another's name") << QStringLiteral("g.report") << magic + header + "abcd"
                                           << QStringLiteral("not a kept report's name");
    QTest::newRow("a folder") << QStringLiteral("h.report/") << QByteArray() << QString();
}

// Anything in the outbox that is not a whole kept report is skipped, traced
// once and left where it is; the kept reports beside it still count.
void tst_Outbox::strangeFilesAreSkipped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("whole")), "whole log").isEmpty());
    const QString path = folder() + QLatin1Char('/') + name;
    if (name.endsWith(QLatin1Char('/')))
        QVERIFY(QDir().mkpath(path));
    else
        QVERIFY(TestEnvironment::writeFile(path, bytes));

    Outbox outbox(folder());
    for (int round = 0; round < 2; ++round) {
        const std::vector<KeptReport> reports = outbox.reports();
        QCOMPARE(int(reports.size()), 1);
        QCOMPARE(reports.front().fields.remarks, QStringLiteral("whole"));
    }
    QVERIFY(QFileInfo::exists(path));
    const QStringList skipped = mTrace->linesStartingWith(QStringLiteral("outbox: skipped"));
    if (name.endsWith(QLatin1Char('/'))) {
        QVERIFY(skipped.isEmpty());
        return;
    }
    QCOMPARE(skipped.size(), 1);
    if (!why.isEmpty())
        QVERIFY2(skipped.first().trimmed().endsWith(why), qPrintable(skipped.first()));
}

// A kept report of ours that is cut short was being written when its
// writer died: it goes once no process claims it. What a crashing
// application or an older daemon left half-written goes once it is old;
// one that may still be being written stays.
void tst_Outbox::cutWritesAndLeftoversGo()
{
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("whole")), "whole log").isEmpty());
    const QString whole = KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("cut")), "0123456789");
    const QByteArray bytes = TestEnvironment::readFile(whole);
    const QString cut = folder() + QStringLiteral("/20270101T100000000Z-77-1.report");
    const QString claimedCut = folder() + QStringLiteral("/20270101T100000000Z-77-2.report");
    // Killed as it made the file, or in the middle of its header.
    const QString empty = folder() + QStringLiteral("/20270101T100000000Z-77-3.report");
    const QString cutHeader = folder() + QStringLiteral("/20270101T100000000Z-77-4.report");
    QVERIFY(QFile::remove(whole));
    QVERIFY(TestEnvironment::writeFile(cut, bytes.left(bytes.size() - 3)));
    QVERIFY(TestEnvironment::writeFile(claimedCut, bytes.left(bytes.size() - 3)));
    QVERIFY(TestEnvironment::writeFile(empty, QByteArray()));
    QVERIFY(TestEnvironment::writeFile(cutHeader, bytes.left(KeptReport::magic.size() + 20)));
    Outbox outbox(folder());
    std::unique_ptr<ReportClaim> writing = ReportClaim::take(outbox.claimPath(QStringLiteral("20270101T100000000Z-77-2")));
    QVERIFY(writing);

    const QString old = folder() + QStringLiteral("/20270101T100000000Z-78-0.report.part");
    const QString fresh = folder() + QStringLiteral("/20270101T100000000Z-79-0.report.part");
    QVERIFY(TestEnvironment::writeFile(old, KeptReport::magic + "{\"keptAt"));
    QVERIFY(TestEnvironment::writeFile(fresh, KeptReport::magic));
    QFile oldFile(old);
    QVERIFY(oldFile.open(QIODevice::ReadWrite));
    QVERIFY(oldFile.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    oldFile.close();

    QCOMPARE(int(outbox.reports().size()), 1);
    QVERIFY(!QFileInfo::exists(cut));
    QVERIFY(!QFileInfo::exists(empty));
    QVERIFY(!QFileInfo::exists(cutHeader));
    QVERIFY(QFileInfo::exists(claimedCut));
    QVERIFY(!QFileInfo::exists(old));
    QVERIFY(QFileInfo::exists(fresh));
    QVERIFY(mTrace->linesStartingWith(QStringLiteral("outbox: skipped")).isEmpty());
    QCOMPARE(mTrace->linesStartingWith(QStringLiteral("outbox: removed")).size(), 4);
}

// A report kept while the clock was a month ahead is taken as kept now: it
// is not dropped, and it ages from the moment that was first seen.
void tst_Outbox::futureDateIsTakenAsNow()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString path = KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("future")), "log", now.addDays(30));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(now.addDays(30).toLocalTime(), QFileDevice::FileModificationTime));
    file.close();
    Outbox outbox(folder());
    QCOMPARE(int(outbox.reports(now).size()), 1);
    QVERIFY(qAbs(QFileInfo(path).lastModified().toUTC().secsTo(now)) < 5);
    QCOMPARE(int(outbox.reports(now.addDays(13)).size()), 1);
    QCOMPARE(int(outbox.reports(now.addDays(15)).size()), 0);
    QVERIFY(!QFileInfo::exists(path));
}

// A resend is the request that the first attempt made: the same headers and
// parts, byte for byte, the log under its own name; then it is gone.
void tst_Outbox::resendIsTheFirstAttempt()
{
    HttpCaptureServer server;
    server.queueResponse(503);
    QVERIFY(server.listen());
    const QByteArray log = TestData::logWithEveryByte();
    Chain chain(folder(), writeLog(log), TestEnvironment::uploadUrl(server.port()));
    QSignalSpy resent(&chain.sender(), &OutboxSender::resent);
    chain.queue.add(TestData::crashReport());
    QVERIFY(resent.wait(waitMs));
    QCOMPARE(resent.first().at(1).toInt(), 200);
    QCOMPARE(server.requests().size(), 2);
    Wire first;
    Wire again;
    QVERIFY(wireOf(server.requests().at(0), first));
    QVERIFY(wireOf(server.requests().at(1), again));
    QCOMPARE(again.headers, first.headers);
    QCOMPARE(again.parts.size(), 7);
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(again.parts.at(i).headerLines, first.parts.at(i).headerLines);
        QVERIFY(again.parts.at(i).body == first.parts.at(i).body);
    }
    QVERIFY(again.parts.at(0).body == log);
    QTRY_VERIFY(kept().isEmpty());
}

// The fewest attempts go first, then the oldest: a report that keeps
// failing falls behind the others. One at a time.
void tst_Outbox::fewestAttemptsFirstOneAtATime()
{
    HttpCaptureServer server;
    QVERIFY(server.listen());
    server.setHang(true);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("third")), "log 3", now.addSecs(-30), 2).isEmpty());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("second")), "log 2", now.addSecs(-10)).isEmpty());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("first")), "log 1", now.addSecs(-20)).isEmpty());

    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(server.port()));
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    for (const QString &expected : {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}) {
        QSignalSpy received(&server, &HttpCaptureServer::requestReceived);
        QVERIFY(received.wait(waitMs));
        // The next one waits for this one's answer.
        QVERIFY(!received.wait(300));
        QCOMPARE(remarksOf(server.requests().last()), expected);
        QVERIFY(server.answerOldest());
    }
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 3);
    QVERIFY(kept().isEmpty());
}

void tst_Outbox::resendOutcomes_data()
{
    QTest::addColumn<int>("status"); // 0: no answer, the connection closed unanswered
    QTest::addColumn<bool>("stays");
    QTest::newRow("200") << 200 << false;
    QTest::newRow("404") << 404 << false;
    QTest::newRow("500") << 500 << true;
    QTest::newRow("503") << 503 << true;
    QTest::newRow("429") << 429 << true;
    QTest::newRow("no answer") << 0 << true;
}

// A final answer removes the report, and the next one goes; any other
// keeps it, counts the attempt, and ends the round: the next report is not
// tried against a server that is not ready.
void tst_Outbox::resendOutcomes()
{
    QFETCH(int, status);
    QFETCH(bool, stays);
    HttpCaptureServer server;
    server.setResponse(status, "answer");
    QVERIFY(server.listen());
    FaultHttpServer closing(FaultHttpServer::Fault::CloseUnanswered);
    QVERIFY(closing.listen());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("one")), "log 1", now.addSecs(-2)).isEmpty());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("two")), "log 2", now.addSecs(-1)).isEmpty());
    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(status ? server.port() : closing.port()));
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    if (!stays) {
        QCOMPARE(server.requests().size(), 2);
        QVERIFY(kept().isEmpty());
        QCOMPARE(sender.nextRoundInMs(), -1);
        return;
    }
    QCOMPARE(server.requests().size(), status ? 1 : 0);
    QCOMPARE(kept().size(), 2);
    const std::vector<KeptReport> left = outbox.reports();
    QCOMPARE(left.front().fields.remarks, QStringLiteral("two"));
    QCOMPARE(left.back().fields.remarks, QStringLiteral("one"));
    QCOMPARE(left.back().attempts, 1);
    QVERIFY(sender.nextRoundInMs() > 0);
}

// After a round that failed the next one comes after the back-off, which
// doubles up to its bound; a Retry-After is honoured instead; a final
// answer starts the back-off over.
void tst_Outbox::backoffAndRetryAfter()
{
    HttpCaptureServer server;
    server.setResponse(503, "later");
    QVERIFY(server.listen());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("kept")), "log").isEmpty());
    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(server.port()));
    sender.setTiming(400, 3200, 5000);
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    for (const int backoff : {400, 800, 1600, 3200, 3200}) {
        QVERIFY(ended.wait(waitMs));
        // A coarse timer, as the daemon's: within 5 %.
        const qint64 next = sender.nextRoundInMs();
        QVERIFY2(next > backoff * 0.8 && next <= backoff * 1.06, qPrintable(QString::number(next)));
    }
    const int before = server.requests().size();
    QCOMPARE(before, 5);

    // The server asks for two seconds: nothing is sent before, not even
    // when asked.
    server.queueResponse(429, "Retry-After: 2\r\n");
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), before + 1);
    const qint64 next = sender.nextRoundInMs();
    QVERIFY2(next > 1500 && next <= 2100, qPrintable(QString::number(next)));
    sender.sendKept();
    QTest::qWait(300);
    QCOMPARE(server.requests().size(), before + 1);

    server.setResponse(200, "ok");
    QSignalSpy resent(&sender, &OutboxSender::resent);
    QVERIFY(resent.wait(waitMs));
    QVERIFY(kept().isEmpty());
    QCOMPARE(sender.nextRoundInMs(), -1);
}

// Nothing waits, nothing is scheduled: the daemon does not wake for an
// empty outbox, nor for one whose reports all went.
void tst_Outbox::nothingScheduledWhileNothingWaits()
{
    HttpCaptureServer server;
    QVERIFY(server.listen());
    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(server.port()));
    sender.setTiming(300, 300, 5000);
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QCOMPARE(ended.size(), 1);
    QCOMPARE(sender.nextRoundInMs(), -1);
    sender.keptForLater();
    QVERIFY(sender.nextRoundInMs() > 0);
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(sender.nextRoundInMs(), -1);
    QCOMPARE(server.requests().size(), 0);
}

// A report kept for later while a round runs, after the round's last look
// at the outbox: the round ends well, and still the next one is due.
void tst_Outbox::keptDuringARoundIsNotForgotten()
{
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("in the round")), "log").isEmpty());
    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(server.port()));
    sender.setTiming(500, 500, 5000);
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QTRY_COMPARE(server.requests().size(), 1);
    sender.keptForLater();
    QVERIFY(server.answerOldest());
    QVERIFY(ended.wait(waitMs));
    QVERIFY2(sender.nextRoundInMs() > 0, qPrintable(QString::number(sender.nextRoundInMs())));
}

// A first upload that failed schedules the first round after the back-off;
// when that round fails too, the next waits twice as long, not as long again.
void tst_Outbox::failedFirstUploadIsTheFirstStep()
{
    HttpCaptureServer server;
    server.setResponse(503, "later");
    QVERIFY(server.listen());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("kept")), "log").isEmpty());
    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(server.port()));
    sender.setTiming(400, 3200, 5000);
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.keptForLater();
    for (const int backoff : {400, 800, 1600}) {
        const qint64 next = sender.nextRoundInMs();
        QVERIFY2(next > backoff * 0.8 && next <= backoff * 1.06, qPrintable(QString::number(next)));
        QVERIFY(ended.wait(waitMs));
    }
    QCOMPARE(server.requests().size(), 3);
}

// A resend that the server takes and never answers ends at the time-out,
// stays kept, and does not hold the outbox: the next round goes.
void tst_Outbox::resendThatNeverAnswersTimesOut()
{
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("hung")), "log").isEmpty());
    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(server.port()));
    sender.setTiming(300, 300, 700);
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(mTrace->linesStartingWith(QStringLiteral("kept report")).filter(QStringLiteral("no answer in time")).size() == 1);
    QCOMPARE(outbox.reports().front().attempts, 1);
    server.setHang(false);
    QSignalSpy resent(&sender, &OutboxSender::resent);
    QVERIFY(resent.wait(waitMs));
    QVERIFY(kept().isEmpty());
}

// The password was not kept: a report whose proxy had a user waits for the
// settings of a newer message, and then goes through that proxy (a real
// one, asking for them); one whose proxy had none goes through its own kept
// host and port at once, and so does one without a proxy.
void tst_Outbox::waitsForProxySettings()
{
    HttpCaptureServer server;
    QVERIFY(server.listen());
    ProxyProcess open;
    QVERIFY(open.startTinyproxy());
    ProxyProcess guarded;
    QVERIFY(guarded.startTinyproxy(QStringLiteral("crash"), secret));
    ClientMessage withLogin = reportWithRemarks(QStringLiteral("with login"));
    withLogin.proxyType = QStringLiteral("1");
    withLogin.host = QStringLiteral("127.0.0.1");
    withLogin.port = QString::number(guarded.port());
    withLogin.userName = QStringLiteral("crash");
    withLogin.passWord = secret;
    ClientMessage withoutLogin = reportWithRemarks(QStringLiteral("without login"));
    withoutLogin.proxyType = QStringLiteral("1");
    withoutLogin.host = QStringLiteral("127.0.0.1");
    withoutLogin.port = QString::number(open.port());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(!KeptFiles::write(folder(), withLogin, "with login log", now.addSecs(-30)).isEmpty());
    QVERIFY(!KeptFiles::write(folder(), withoutLogin, "without login log", now.addSecs(-20)).isEmpty());
    QVERIFY(!KeptFiles::write(folder(), reportWithRemarks(QStringLiteral("direct")), "direct log", now.addSecs(-10))
                 .isEmpty());

    Outbox outbox(folder());
    OutboxSender sender(outbox, TestEnvironment::uploadUrl(server.port()));
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(remarksOf(server.requests().at(0)), QStringLiteral("without login"));
    QVERIFY(server.requests().at(0).header("Via").contains("tinyproxy"));
    QCOMPARE(remarksOf(server.requests().at(1)), QStringLiteral("direct"));
    QVERIFY(!server.requests().at(1).hasHeader("Via"));
    QCOMPARE(kept().size(), 1);
    QCOMPARE(mTrace->linesStartingWith(QStringLiteral("kept report")).filter(QStringLiteral("waits")).size(), 1);

    sender.setProxySettings(withLogin);
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 3);
    const HttpCaptureServer::Request &through = server.requests().at(2);
    QCOMPARE(remarksOf(through), QStringLiteral("with login"));
    QVERIFY2(through.header("Via").contains("tinyproxy"), through.header("Via").constData());
    QVERIFY(kept().isEmpty());
}

QTEST_MAIN(tst_Outbox)
#include "tst_outbox.moc"
