// Hostile clients against the real daemon binary, and crash servers that fail
// in every way while an upload is in flight. Nothing may bring the daemon
// down, leak what one report made, or put the proxy password into a trace.

#include "message/ClientMessage.h"
#include "report/CrashUpload.h"
#include "report/UploadOutcome.h"
#include "support/CollectorProcess.h"
#include "support/DaemonProcess.h"
#include "support/FaultHttpServer.h"
#include "support/HttpCaptureServer.h"
#include "support/ProcessWait.h"
#include "support/RawLocalClient.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>

namespace {

const int waitMs = 30000;
const char secret[] = "Pw-robust-7f3c9e21";
const int randomConnections = 1000;
const int anyError = -1;

// What the sanitizers print when they find something; a daemon built with
// them writes it to the standard error that DaemonProcess keeps.
bool hasSanitizerReport(const QString &trace)
{
    return trace.contains(QLatin1String("ERROR: AddressSanitizer"))
           || trace.contains(QLatin1String("ERROR: LeakSanitizer"))
           || trace.contains(QLatin1String("runtime error:"));
}

QByteArray randomBytes(QRandomGenerator &random, int maxSize)
{
    QByteArray bytes(int(random.bounded(maxSize + 1)), Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// Random bytes that no decoding turns into a dispatch word.
QList<QByteArray> randomMessages(quint32 seed)
{
    QRandomGenerator random(seed);
    QList<QByteArray> messages;
    while (messages.size() < randomConnections) {
        const QByteArray bytes = randomBytes(random, 300);
        const QString text = QString::fromLatin1(bytes);
        if (!text.contains(QLatin1String("quit"), Qt::CaseInsensitive)
            && !text.contains(QLatin1String("crash"), Qt::CaseInsensitive))
            messages.append(bytes);
    }
    return messages;
}

QList<QByteArray> invalidUtf8Messages()
{
    return {QByteArray("\xC0\xAF"),                      // overlong slash
            QByteArray("\xED\xA0\x80\xED\xB0\x80"),       // surrogates written as UTF-8
            QByteArray("\xF8\x88\x80\x80\x80"),           // five-byte form
            QByteArray("\x80\x81\xBF continuation bytes"),
            QByteArray("\xE4\xB8"),                       // cut multi-byte character
            QByteArray("\xEF\xBB\xBF\xC3\x28 after a byte-order mark"),
            QByteArray("{\"remarks\":\"\xFF\xFE\xFD\",\"passWord\":\"") + secret + "\"}",
            QByteArray(3000, '\xFF')};
}

QByteArray crashMessage(quint16 collectorPort, const QByteArray &remarks)
{
    // The password comes first, so that even a message read in part has it.
    return "{\"type\":\"crash\",\"passWord\":\"" + QByteArray(secret)
           + "\",\"proxyType\":\"1\",\"host\":\"127.0.0.1\",\"port\":\""
           + QByteArray::number(collectorPort) + "\",\"userName\":\"robust\",\"remarks\":\"" + remarks
           + "\"}";
}

// A crash report whose extra key holds `depth` nested arrays.
QByteArray nestedCrash(quint16 collectorPort, int depth, const QByteArray &remarks)
{
    QByteArray message = crashMessage(collectorPort, remarks);
    message.chop(1);
    return message + ",\"deep\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

enum class LogChange { Truncate, Remove, Grow };

// Everything one upload made, watched until deferred deletion takes it,
// and how the upload ended.
struct UploadObjects
{
    QPointer<QNetworkAccessManager> manager;
    QPointer<QHttpMultiPart> body;
    QPointer<QNetworkReply> reply;
    QPointer<QIODevice> logDevice;
    bool ended = false;
    // How often the upload told its owner that it has ended.
    int endsReported = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    bool allReleased() const
    {
        return manager.isNull() && body.isNull() && reply.isNull() && logDevice.isNull();
    }
};

// Starts an upload and records how it ends; false when nothing was posted.
bool startUpload(const QString &logPath, quint16 port, UploadObjects &objects)
{
    ClientMessage message = TestData::crashReport();
    message.passWord = QLatin1String(secret);
    objects.manager = CrashUpload::post(message, logPath, TestEnvironment::uploadUrl(port),
                                        [&objects](const UploadOutcome &) { ++objects.endsReported; });
    if (!objects.manager)
        return false;
    objects.body = objects.manager->findChild<QHttpMultiPart *>();
    objects.reply = objects.manager->findChild<QNetworkReply *>();
    // The log's body device is the one object the body owns directly.
    if (objects.body)
        objects.logDevice = objects.body->findChild<QIODevice *>(QString(), Qt::FindDirectChildrenOnly);
    QObject::connect(objects.manager, &QNetworkAccessManager::finished, [&objects](QNetworkReply *reply) {
        objects.error = reply->error();
        objects.ended = true;
    });
    return objects.body && objects.reply && objects.logDevice;
}

// The request bodies that carry a remarks field of that text.
int reportsWithRemarks(const HttpCaptureServer &server, const QByteArray &remarks)
{
    const QByteArray field = "name=\"remarks\"\r\n\r\n" + remarks + "\r\n";
    return int(std::count_if(server.requests().cbegin(), server.requests().cend(),
                             [&](const HttpCaptureServer::Request &request) { return request.body.contains(field); }));
}

} // namespace

class tst_Robustness : public QObject
{
    Q_OBJECT

private slots:
    void hostileClientsLeaveDaemonWorking();
    void serverFaults_data();
    void serverFaults();
    void logChangesWhileUploading_data();
    void logChangesWhileUploading();
    void floodAgainstHungServer();
    void listensAgainAfterFailedAccept();
};

void tst_Robustness::hostileClientsLeaveDaemonWorking()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog("log lines\n"));
    QVERIFY(daemon.start());
    QVERIFY2(daemon.waitForListening(waitMs), qPrintable(daemon.trace()));

    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("random messages from seed %u", seed);
    QList<QByteArray> messages = randomMessages(seed) + invalidUtf8Messages();
    const quint16 port = collector.port();
    const QByteArray huge = crashMessage(port, QByteArray(10 * 1024 * 1024, 'x'));
    const QByteArray cutOff = crashMessage(port, "cut off");
    messages << huge
             // Qt's parser gives up past a fixed depth, so this one is dropped...
             << nestedCrash(port, 100000, "too deep")
             // ...and this one is a crash report like any other.
             << nestedCrash(port, 500, "nested");

    const QByteArray socketPath = QFile::encodeName(daemon.socketPath());
    std::atomic<int> refused{0};
    std::atomic<bool> silentDropped{false};
    QVERIFY(ProcessWait::runBeside([&] {
        for (const QByteArray &message : qAsConst(messages)) {
            RawLocalClient client(socketPath);
            if (!client.isConnected())
                ++refused;
            client.write(message);
        }
        {
            // Writes half a report, then goes.
            RawLocalClient client(socketPath);
            client.write(cutOff.left(cutOff.size() / 2));
        }
        // Connects and never writes: the daemon must give up and hang up.
        RawLocalClient silent(socketPath);
        silentDropped = silent.isConnected() && silent.waitForHangUp();
    }, 180000));
    QCOMPARE(refused.load(), 0);
    QVERIFY(silentDropped.load());

    // Still listening, and a well-formed report still goes out. Connections
    // are handled in order, so every one above has been read by now.
    const SendTool::Result sent = SendTool::send(
        env.path(), {QStringLiteral("crash"), QStringLiteral("remarks=after the storm"),
                     QStringLiteral("proxyType=1"), QStringLiteral("host=127.0.0.1"),
                     QStringLiteral("port=%1").arg(port), QStringLiteral("userName=robust"),
                     QStringLiteral("passWord=") + QLatin1String(secret)});
    QCOMPARE(sent.exitCode, 0);
    QVERIFY2(collector.waitForReports(2, waitMs), qPrintable(collector.output()));
    QTRY_VERIFY_WITH_TIMEOUT(collector.reportWithRemarks(QStringLiteral("after the storm")).isValid(), waitMs);
    QVERIFY(collector.reportWithRemarks(QStringLiteral("nested")).isValid());
    QVERIFY(!collector.reportWithRemarks(QStringLiteral("too deep")).isValid());
    QVERIFY(!collector.reportWithRemarks(QStringLiteral("cut off")).isValid());

    const int expectedConnections = messages.size() + 3;
    QVERIFY(daemon.waitForTrace(QStringLiteral("SingleApplication::newLocalConnection()"), waitMs,
                                expectedConnections));
    QVERIFY2(!daemon.trace().contains(QLatin1String(secret)), "the proxy password reached the trace");
    // The 10 MiB message alone is over the limit, and is dropped unread.
    QCOMPARE(daemon.trace().count(QLatin1String("bytes dropped")), 1);
    // The reports above were traced with the value masked.
    QVERIFY(daemon.trace().contains(QLatin1String("\\\"passWord\\\":\\\"***\\\"")));

    QCOMPARE(SendTool::send(env.path(), {QStringLiteral("quit")}).exitCode, 0);
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
    QVERIFY2(!hasSanitizerReport(daemon.trace()), qPrintable(daemon.trace().right(20000)));
}

void tst_Robustness::serverFaults_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("expectedError");

    // A reset reads as "closed" or as an unknown error, by when it hits.
    QTest::newRow("reset mid-upload") << int(FaultHttpServer::Fault::ResetMidBody) << 200 << anyError;
    QTest::newRow("500 answer") << int(FaultHttpServer::Fault::Answer) << 500
                                << int(QNetworkReply::InternalServerError);
    QTest::newRow("closed without an answer") << int(FaultHttpServer::Fault::CloseUnanswered) << 200
                                              << int(QNetworkReply::RemoteHostClosedError);
}

void tst_Robustness::serverFaults()
{
    QFETCH(int, fault);
    QFETCH(int, status);
    QFETCH(int, expectedError);

    TestEnvironment env;
    QVERIFY(env.isValid());
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(logPath, QByteArray(4 * 1024 * 1024, 'L')));
    const auto kind = FaultHttpServer::Fault(fault);
    FaultHttpServer server(kind);
    server.setStatus(status);
    server.setFaultAfter(256 * 1024);
    QVERIFY(server.listen());

    UploadObjects objects;
    QVERIFY(startUpload(logPath, server.port(), objects));
    QTRY_VERIFY_WITH_TIMEOUT(objects.ended, waitMs);
    QCOMPARE(objects.endsReported, 1);
    QTRY_VERIFY_WITH_TIMEOUT(objects.allReleased(), waitMs);

    // Qt may send a request again on a new connection when one drops, so
    // the server saw one or more attempts, and the report still ended once.
    QVERIFY(server.connections() >= 1);
    QVERIFY(objects.error != QNetworkReply::NoError);
    if (expectedError != anyError)
        QCOMPARE(int(objects.error), expectedError);
    if (kind == FaultHttpServer::Fault::ResetMidBody)
        QCOMPARE(server.completeRequests(), 0);
    else
        QVERIFY(server.completeRequests() >= 1);
}

void tst_Robustness::logChangesWhileUploading_data()
{
    QTest::addColumn<int>("change");
    QTest::newRow("log truncated") << int(LogChange::Truncate);
    QTest::newRow("log removed") << int(LogChange::Remove);
    QTest::newRow("log grows") << int(LogChange::Grow);
}

void tst_Robustness::logChangesWhileUploading()
{
    QFETCH(int, change);

    TestEnvironment env;
    QVERIFY(env.isValid());
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    const qint64 logSize = 64 * 1024 * 1024;
    QVERIFY(TestEnvironment::writeFile(logPath, QByteArray(int(logSize), 'L')));
    FaultHttpServer server(FaultHttpServer::Fault::StallMidBody);
    server.setFaultAfter(1024 * 1024);
    // Should the upload stall for good, the server gives up on it like a
    // real one would, and the test fails on the error instead of hanging.
    server.setIdleTimeout(5000);
    QVERIFY(server.listen());
    QSignalSpy stalled(&server, &FaultHttpServer::stalledMidBody);

    UploadObjects objects;
    QVERIFY(startUpload(logPath, server.port(), objects));
    QVERIFY(stalled.wait(waitMs));
    QVERIFY(!objects.ended);

    switch (LogChange(change)) {
    case LogChange::Truncate:
        QVERIFY(QFile::resize(logPath, 1000));
        break;
    case LogChange::Remove:
        QVERIFY(QFile::remove(logPath));
        break;
    case LogChange::Grow: {
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::Append));
        QCOMPARE(log.write(QByteArray(1024 * 1024, 'G')), qint64(1024 * 1024));
        break;
    }
    }
    server.resume();

    QTRY_VERIFY_WITH_TIMEOUT(objects.ended, 60000);
    QCOMPARE(objects.endsReported, 1);
    QTRY_VERIFY_WITH_TIMEOUT(objects.allReleased(), waitMs);
    // The log goes out with the length it had when the report began: a
    // removed file stays readable while open, bytes appended later are left
    // out, and a part cut away later still fills its announced length.
    QCOMPARE(int(objects.error), int(QNetworkReply::NoError));
    QCOMPARE(server.completeRequests(), 1);
    QVERIFY(server.announcedLength() > logSize);
    QVERIFY(server.announcedLength() < logSize + 4096);
    // The body ends as multipart framing says it must, with the last text
    // part and the closing boundary, and nothing follows it.
    const QByteArray tail = server.bodyTail();
    QVERIFY2(tail.contains("name=\"remoteID\"") && tail.endsWith("--\r\n"), tail.constData());
    QVERIFY2(!tail.contains("GGGG"), tail.constData());
    QCOMPARE(server.bytesPastBody(), qint64(0));
}

// Against a crash server that holds its answers, reports wait their turn
// instead of each holding a file, a network thread and a socket open: with
// the open-file limit lowered, every report arrives once the server answers,
// and one sent afterwards too.
void tst_Robustness::floodAgainstHungServer()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog("flood log\n"));
    QVERIFY(daemon.start());
    QVERIFY2(daemon.waitForListening(waitMs), qPrintable(daemon.trace()));
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    QVERIFY(daemon.setOpenFileLimit(daemon.lowestUnusedFileDescriptor() + 48));

    const int reports = 80;
    for (int i = 0; i < reports; ++i) {
        QVERIFY2(SendTool::sendRaw(env.path(), crashMessage(server.port(), "flood " + QByteArray::number(i))),
                 qPrintable(daemon.trace().right(3000)));
    }
    // The server answers what it holds, and more come, until all are in.
    QVERIFY2(QTest::qWaitFor([&] {
        while (server.answerOldest()) {
        }
        return server.requests().size() >= reports || !daemon.isRunning();
    }, 120000), qPrintable(daemon.trace().right(3000)));
    QVERIFY2(daemon.isRunning(), qPrintable(daemon.trace().right(3000)));
    for (int i = 0; i < reports; ++i)
        QCOMPARE(reportsWithRemarks(server, "flood " + QByteArray::number(i)), 1);

    server.setHang(false);
    QVERIFY(SendTool::sendRaw(env.path(), crashMessage(server.port(), "after the flood")));
    QTRY_COMPARE_WITH_TIMEOUT(reportsWithRemarks(server, "after the flood"), 1, waitMs);
    QCOMPARE(SendTool::send(env.path(), {QStringLiteral("quit")}).exitCode, 0);
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitCode(), 0);
}

// Qt's local server closes for good when it cannot accept a connection (the
// process is out of file descriptors); the daemon listens again once it can.
void tst_Robustness::listensAgainAfterFailedAccept()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog("accept log\n"));
    QVERIFY(daemon.start());
    QVERIFY2(daemon.waitForListening(waitMs), qPrintable(daemon.trace()));
    HttpCaptureServer server;
    server.setHang(true);
    QVERIFY(server.listen());
    QVERIFY(SendTool::sendRaw(env.path(), crashMessage(server.port(), "held")));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, waitMs);

    // No descriptor left: the next connection cannot be accepted. The limit
    // is taken once the report is written ahead and the daemon's descriptors
    // have settled: one the writer closes later would leave a slot free.
    QVERIFY2(daemon.waitForTrace(QStringLiteral("report kept in the outbox"), waitMs), qPrintable(daemon.trace()));
    int limit = daemon.lowestUnusedFileDescriptor();
    for (const QDeadlineTimer settling(waitMs); !settling.hasExpired();) {
        QTest::qWait(250);
        const int lowest = daemon.lowestUnusedFileDescriptor();
        if (lowest == limit)
            break;
        limit = lowest;
    }
    QVERIFY(daemon.setOpenFileLimit(limit));
    {
        RawLocalClient client(QFile::encodeName(daemon.socketPath()), 5000);
    }
    QVERIFY2(QTest::qWaitFor([&] { return !QFile::exists(daemon.socketPath()); }, waitMs),
             qPrintable(daemon.trace()));
    QVERIFY(daemon.setOpenFileLimit(1024));
    // The upload in flight ends and gives its descriptors back.
    QVERIFY(server.answerOldest());
    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(daemon.socketPath()); }, waitMs),
             qPrintable(daemon.trace()));
    server.setHang(false);
    QVERIFY(SendTool::sendRaw(env.path(), crashMessage(server.port(), "after the failed accept")));
    QTRY_COMPARE_WITH_TIMEOUT(reportsWithRemarks(server, "after the failed accept"), 1, waitMs);
    QCOMPARE(SendTool::send(env.path(), {QStringLiteral("quit")}).exitCode, 0);
    QVERIFY2(daemon.waitForExit(waitMs), qPrintable(daemon.trace()));
    QCOMPARE(daemon.exitCode(), 0);
}

QTEST_MAIN(tst_Robustness)
#include "tst_robustness.moc"
