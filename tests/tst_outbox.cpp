// The outbox in this process, on real files: what a kept report holds, its
// bounds, the files that are not kept reports; and the resends, against
// loopback HTTP servers and a real proxy.

#include "outbox/KeptReport.h"
#include "outbox/Outbox.h"
#include "outbox/OutboxSender.h"
#include "report/CrashUpload.h"
#include "report/LogFileDevice.h"
#include "support/FaultHttpServer.h"
#include "support/HttpCaptureServer.h"
#include "support/MessageCapture.h"
#include "support/MultipartBody.h"
#include "support/ProxyProcess.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const int waitMs = 15000;
const QString logName = QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt");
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

} // namespace

class tst_Outbox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keptReportHoldsWhatWasAnnounced();
    void longLogKeepsItsEnd_data();
    void longLogKeepsItsEnd();
    void bounds_data();
    void bounds();
    void strangeFilesAreSkipped_data();
    void strangeFilesAreSkipped();
    void leftoverOfACutWriteGoes();

    void resendIsTheFirstAttempt();
    void resendsOldestFirstOneAtATime();
    void anyAnswerRemoves_data();
    void anyAnswerRemoves();
    void noAnswerKeepsAndEndsTheRound();
    void waitsForProxySettings();

private:
    // Keeps a report with the log as its log device announces it.
    bool keep(const ClientMessage &message, const QByteArray &log,
              const QDateTime &when = QDateTime::currentDateTimeUtc());
    QString writeLog(const QByteArray &bytes);
    QStringList outboxFiles() const;

    std::unique_ptr<TestEnvironment> mEnv;
    std::unique_ptr<Outbox> mOutbox;
    std::unique_ptr<MessageCapture> mTrace;
    int mLogs = 0;
};

void tst_Outbox::init()
{
    mEnv = std::make_unique<TestEnvironment>();
    QVERIFY(mEnv->isValid());
    mOutbox = std::make_unique<Outbox>(mEnv->path() + QStringLiteral("/outbox"));
    mTrace = std::make_unique<MessageCapture>();
}

void tst_Outbox::cleanup()
{
    mTrace.reset();
    mOutbox.reset();
    mEnv.reset();
}

QString tst_Outbox::writeLog(const QByteArray &bytes)
{
    const QString path = mEnv->path() + QStringLiteral("/log-%1.txt").arg(++mLogs);
    return TestEnvironment::writeFile(path, bytes) ? path : QString();
}

bool tst_Outbox::keep(const ClientMessage &message, const QByteArray &log, const QDateTime &when)
{
    LogFileDevice device(writeLog(log));
    return device.open() && mOutbox->keep(message, device, logName, when);
}

QStringList tst_Outbox::outboxFiles() const
{
    return QDir(mOutbox->folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// The fields and the log as the upload announced them, under the name the
// log went up with; of the proxy only its kind, never its password.
void tst_Outbox::keptReportHoldsWhatWasAnnounced()
{
    ClientMessage message = TestData::crashReport();
    message.proxyType = QStringLiteral("1");
    message.host = QStringLiteral("proxy.example");
    message.port = QStringLiteral("3128");
    message.userName = QStringLiteral("proxy-user");
    message.passWord = secret;
    const QByteArray log = TestData::logWithEveryByte();
    // Bytes appended after the upload announced its length are not its.
    const QString path = writeLog(log);
    LogFileDevice device(path);
    QVERIFY(device.open());
    QFile grown(path);
    QVERIFY(grown.open(QIODevice::Append) && grown.write("appended later") > 0);
    grown.close();
    QVERIFY(mOutbox->keep(message, device, logName));

    const std::vector<KeptReport> reports = mOutbox->reports();
    QCOMPARE(int(reports.size()), 1);
    const KeptReport &kept = reports.front();
    QCOMPARE(kept.logName, logName);
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (field.uploaded)
            QCOMPARE(kept.fields.*field.member, message.*field.member);
    }
    QCOMPARE(kept.fields.proxyType, message.proxyType);
    QVERIFY(kept.needsProxySettings());
    const QByteArray file = TestEnvironment::readFile(kept.path);
    QCOMPARE(file.mid(kept.logOffset), log);
    QVERIFY(!file.contains(secret.toUtf8()));
    QVERIFY(!file.contains("proxy-user"));
    QVERIFY(!file.contains("proxy.example"));
    QCOMPARE(mTrace->linesStartingWith(QStringLiteral("report kept in the outbox:")).size(), 1);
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
// marked as cut in one line at its start.
void tst_Outbox::longLogKeepsItsEnd()
{
    QFETCH(QByteArray, log);
    QFETCH(int, keptFrom);
    QVERIFY(keep(TestData::crashReport(), log));
    const std::vector<KeptReport> reports = mOutbox->reports();
    QCOMPARE(int(reports.size()), 1);
    const QByteArray kept = TestEnvironment::readFile(reports.front().path).mid(reports.front().logOffset);
    if (keptFrom < 0) {
        QVERIFY(kept == log);
        return;
    }
    const int markEnd = kept.indexOf("\r\n") + 2;
    QCOMPARE(QString::fromUtf8(kept.left(markEnd)),
             QStringLiteral("[pelnora-outbox] the log was cut for keeping: its first %1 bytes of %2 bytes are "
                            "left out\r\n")
                 .arg(keptFrom)
                 .arg(log.size()));
    QVERIFY(kept.mid(markEnd) == log.mid(keptFrom));
    QVERIFY(log.size() - keptFrom <= Outbox::maxLogBytes);
    QCOMPARE(mTrace->linesStartingWith(QStringLiteral("the log of the kept report")).size(), 1);
}

void tst_Outbox::bounds_data()
{
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("logBytes");
    // How old the oldest is; the others are minutes old, a minute apart.
    QTest::addColumn<int>("oldestDays");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<QString>("why");
    QTest::newRow("20 reports: all stay") << 20 << 10 << 1 << 0 << QString();
    QTest::newRow("21 reports: the oldest goes")
        << 21 << 10 << 1 << 1 << QStringLiteral("20 newer reports are kept");
    QTest::newRow("over 200 MiB: the oldest goes")
        << 13 << int(Outbox::maxLogBytes) << 1 << 1 << QStringLiteral("the kept reports hold more than 209715200 bytes");
    QTest::newRow("older than 14 days: gone") << 2 << 10 << 15 << 1 << QStringLiteral("it is older than 14 days");
}

void tst_Outbox::bounds()
{
    QFETCH(int, reports);
    QFETCH(int, logBytes);
    QFETCH(int, oldestDays);
    QFETCH(int, dropped);
    QFETCH(QString, why);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < reports; ++i) {
        const QDateTime when = i == 0 ? now.addDays(-oldestDays) : now.addSecs(-60 * (reports - i));
        QVERIFY(keep(reportWithRemarks(QString::number(i)), QByteArray(logBytes, 'x'), when));
    }
    const std::vector<KeptReport> left = mOutbox->reports(now);
    QCOMPARE(int(left.size()), reports - dropped);
    for (int i = 0; i < int(left.size()); ++i)
        QCOMPARE(left.at(i).fields.remarks, QString::number(i + dropped));
    QCOMPARE(outboxFiles().size(), reports - dropped);
    const QStringList lines = mTrace->linesStartingWith(QStringLiteral("kept report"));
    QCOMPARE(lines.size(), dropped);
    if (dropped)
        QVERIFY2(lines.first().trimmed().endsWith(QStringLiteral("dropped: ") + why), qPrintable(lines.first()));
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
    QTest::newRow("header cut short") << QStringLiteral("c.report") << magic + header.left(40)
                                      << QStringLiteral("its header is cut short");
    QTest::newRow("header not JSON") << QStringLiteral("d.report") << magic + "{\"keptAt\n"
                                     << QStringLiteral("its header is not one of a kept report");
    QTest::newRow("a field missing")
        << QStringLiteral("e.report") << magic + QByteArray(header).replace("\"dongleID\":\"\",", "") + "abcd"
        << QStringLiteral("its header is not one of a kept report");
    QTest::newRow("log cut short") << QStringLiteral("f.report") << magic + header + "ab"
                                   << QStringLiteral("it holds 2 bytes of log, not 4");
    QTest::newRow("log too long") << QStringLiteral("g.report") << magic + header + "abcdef"
                                  << QStringLiteral("it holds 6 bytes of log, not 4");
    QTest::newRow("a folder") << QStringLiteral("h.report/") << QByteArray() << QString();
}

// Anything in the outbox that is not a whole kept report is skipped, traced
// once and left where it is; the kept reports beside it still count.
void tst_Outbox::strangeFilesAreSkipped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    QVERIFY(keep(reportWithRemarks(QStringLiteral("whole")), "whole log"));
    const QString path = mOutbox->folder() + QLatin1Char('/') + name;
    if (name.endsWith(QLatin1Char('/')))
        QVERIFY(QDir().mkpath(path));
    else
        QVERIFY(TestEnvironment::writeFile(path, bytes));

    for (int round = 0; round < 2; ++round) {
        const std::vector<KeptReport> reports = mOutbox->reports();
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

// A write that was cut off may leave its temporary file; an old one goes,
// one that another daemon may still be writing stays.
void tst_Outbox::leftoverOfACutWriteGoes()
{
    QVERIFY(keep(reportWithRemarks(QStringLiteral("whole")), "whole log"));
    const QString old = mOutbox->folder() + QStringLiteral("/20270101T100000000Z-77-1.report.Ab12Cd");
    const QString fresh = mOutbox->folder() + QStringLiteral("/20270101T100000000Z-78-1.report.Ef34Gh");
    QVERIFY(TestEnvironment::writeFile(old, KeptReport::magic + "{\"keptAt"));
    QVERIFY(TestEnvironment::writeFile(fresh, KeptReport::magic));
    QFile oldFile(old);
    QVERIFY(oldFile.open(QIODevice::ReadWrite));
    QVERIFY(oldFile.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    oldFile.close();

    QCOMPARE(int(mOutbox->reports().size()), 1);
    QVERIFY(!QFileInfo::exists(old));
    QVERIFY(QFileInfo::exists(fresh));
    QVERIFY(mTrace->linesStartingWith(QStringLiteral("outbox: skipped")).isEmpty());
}

// A resend is the request that the first attempt made: the same headers and
// parts, byte for byte, the log under its own name; then it is gone.
void tst_Outbox::resendIsTheFirstAttempt()
{
    HttpCaptureServer server;
    QVERIFY(server.listen());
    const QUrl url = TestEnvironment::uploadUrl(server.port());
    const QByteArray log = TestData::logWithEveryByte();
    const QString path = writeLog(log);
    bool firstEnded = false;
    QVERIFY(CrashUpload::post(TestData::crashReport(), std::make_unique<LogFileDevice>(path), logName, url,
                              [&](const CrashUpload::Ended &ended) {
                                  firstEnded = true;
                                  QVERIFY(mOutbox->keep(TestData::crashReport(), ended.log, logName));
                              }));
    QTRY_VERIFY(firstEnded);
    QCOMPARE(server.requests().size(), 1);

    OutboxSender sender(*mOutbox, url);
    QSignalSpy resent(&sender, &OutboxSender::resent);
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(resent.size(), 1);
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
    QVERIFY(outboxFiles().isEmpty());
}

void tst_Outbox::resendsOldestFirstOneAtATime()
{
    HttpCaptureServer server;
    QVERIFY(server.listen());
    server.setHang(true);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Kept in another order than their time says.
    QVERIFY(keep(reportWithRemarks(QStringLiteral("second")), "log 2", now.addSecs(-20)));
    QVERIFY(keep(reportWithRemarks(QStringLiteral("third")), "log 3", now.addSecs(-10)));
    QVERIFY(keep(reportWithRemarks(QStringLiteral("first")), "log 1", now.addSecs(-30)));

    OutboxSender sender(*mOutbox, TestEnvironment::uploadUrl(server.port()));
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
    QVERIFY(outboxFiles().isEmpty());
}

void tst_Outbox::anyAnswerRemoves_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("200") << 200;
    QTest::newRow("404") << 404;
    QTest::newRow("500") << 500;
}

// Whatever the status, the crash server has the report: it leaves the
// outbox, and the next one goes.
void tst_Outbox::anyAnswerRemoves()
{
    QFETCH(int, status);
    HttpCaptureServer server;
    server.setResponse(status, "answer");
    QVERIFY(server.listen());
    QVERIFY(keep(reportWithRemarks(QStringLiteral("one")), "log 1"));
    QVERIFY(keep(reportWithRemarks(QStringLiteral("two")), "log 2"));
    OutboxSender sender(*mOutbox, TestEnvironment::uploadUrl(server.port()));
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(outboxFiles().isEmpty());
    QCOMPARE(mTrace->linesStartingWith(QStringLiteral("kept report")).filter(QString::number(status)).size(), 2);
}

// A resend that gets no answer stays, and the round ends there: the next
// report is not tried against a server that does not answer.
void tst_Outbox::noAnswerKeepsAndEndsTheRound()
{
    FaultHttpServer server(FaultHttpServer::Fault::CloseUnanswered);
    QVERIFY(server.listen());
    QVERIFY(keep(reportWithRemarks(QStringLiteral("one")), "log 1"));
    QVERIFY(keep(reportWithRemarks(QStringLiteral("two")), "log 2"));
    const QStringList before = outboxFiles();
    OutboxSender sender(*mOutbox, TestEnvironment::uploadUrl(server.port()));
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    // Qt tries a request once more on a new connection when the first one
    // closes unanswered.
    const int connections = server.connections();
    QVERIFY(connections >= 1);
    QCOMPARE(outboxFiles(), before);
    const auto noAnswer = [&] {
        return mTrace->linesStartingWith(QStringLiteral("kept report")).filter(QStringLiteral("no answer")).size();
    };
    QCOMPARE(noAnswer(), 1);

    // Asked again, it tries again.
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(noAnswer(), 2);
    QCOMPARE(server.connections(), 2 * connections);
    QCOMPARE(outboxFiles(), before);
}

// The password was not kept: a report whose proxy needs settings waits for
// those of a newer message, and then goes through that proxy (a real one,
// asking for them); one that needs none goes at once.
void tst_Outbox::waitsForProxySettings()
{
    HttpCaptureServer server;
    QVERIFY(server.listen());
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy(QStringLiteral("crash"), secret));
    ClientMessage proxied = reportWithRemarks(QStringLiteral("proxied"));
    proxied.proxyType = QStringLiteral("1");
    proxied.host = QStringLiteral("127.0.0.1");
    proxied.port = QString::number(proxy.port());
    proxied.userName = QStringLiteral("crash");
    proxied.passWord = secret;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(keep(proxied, "proxied log", now.addSecs(-20)));
    QVERIFY(keep(reportWithRemarks(QStringLiteral("direct")), "direct log", now.addSecs(-10)));

    OutboxSender sender(*mOutbox, TestEnvironment::uploadUrl(server.port()));
    QSignalSpy ended(&sender, &OutboxSender::roundEnded);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(remarksOf(server.requests().at(0)), QStringLiteral("direct"));
    QVERIFY(!server.requests().at(0).hasHeader("Via"));
    QCOMPARE(outboxFiles().size(), 1);
    QCOMPARE(mTrace->linesStartingWith(QStringLiteral("kept report")).filter(QStringLiteral("waits")).size(), 1);

    // A newer message's settings: the newest wins.
    ClientMessage stale = proxied;
    stale.port = QString::number(TestEnvironment::freeLoopbackPort());
    sender.setProxySettings(stale);
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(outboxFiles().size(), 1);
    sender.setProxySettings(proxied);
    sender.sendKept();
    QVERIFY(ended.wait(waitMs));
    QCOMPARE(server.requests().size(), 2);
    const HttpCaptureServer::Request &through = server.requests().at(1);
    QCOMPARE(remarksOf(through), QStringLiteral("proxied"));
    QVERIFY2(through.header("Via").contains("tinyproxy"), through.header("Via").constData());
    QVERIFY(outboxFiles().isEmpty());
}

QTEST_MAIN(tst_Outbox)
#include "tst_outbox.moc"
