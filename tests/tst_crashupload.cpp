/*
 * Runs CrashUpload::post() against local servers and proxies and checks both ends: the request
 * that arrived, and the outcome handed to the ended handler. init() gives each row a fresh folder
 * with a log, a capture server and a trace capture, and cleanup() undoes this in an order that
 * matters. countEnds() writes the outcome into members, and the tests wait in the event loop,
 * which an upload needs to run, until the manager has gone. Tests that need another log, server or
 * proxy replace just that piece.
 */
#include "message/ClientMessage.h"
#include "report/CrashUpload.h"
#include "report/UploadOutcome.h"
#include "support/FaultHttpServer.h"
#include "support/HttpCaptureServer.h"
#include "support/MessageCapture.h"
#include "support/MultipartBody.h"
#include "support/ProxyProcess.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The request body split at the boundary that its Content-Type names.
bool partsOf(const HttpCaptureServer::Request &request, QList<MultipartBody::Part> &parts)
{
    return MultipartBody::parse(request.body, MultipartBody::boundaryOf(request.header("Content-Type")), parts);
}

} // namespace

// The handler that countEnds() returns writes mEnded, mLastStatus and mLastOutcome while the event
// loop runs. A test has to wait for the end before it reads them.
class tst_CrashUpload : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsSevenPartsInOrder();
    void emptyFieldsStillSendSevenParts();
    void missingLogSendsNothing();
    void closedPortShowsWindow();
    void endsWithoutAnswer_data();
    void endsWithoutAnswer();
    void logChangingDuringUpload_data();
    void logChangingDuringUpload();
    void answerStatus_data();
    void answerStatus();
    void hangingServerEndsAtTheTimeout();
    void slowUploadIsNotCut();
    void eachReportEndsOnItsOwn();
    void defaultAddress();

    void proxyFor_data();
    void proxyFor();
    void proxyWithPassword_data();
    void proxyWithPassword();
    void defaultProxyTypes_data();
    void defaultProxyTypes();
    void portOutOfRangeFails();

private:
    // Posts the usual report, with the usual log, to the capture server.
    QNetworkAccessManager *postReport();
    // Posts and waits until the request has ended and everything made for it is released.
    bool postAndWaitForRelease(const ClientMessage &message, const QUrl &url);
    QUrl uploadUrl() const;
    // Counts the ends in mEnded, and keeps the last one's outcome.
    CrashUpload::EndedHandler countEnds();

    std::unique_ptr<TestEnvironment> mEnv;
    std::unique_ptr<HttpCaptureServer> mServer;
    // Ends that the uploads reported.
    int mEnded = 0;
    // -1 stands for no end yet, as 0 is a real result: an upload that ended without an answer.
    int mLastStatus = -1;
    UploadOutcome mLastOutcome;
    std::unique_ptr<MessageCapture> mTrace;
    QString mOldCurrent;
};

void tst_CrashUpload::init()
{
    mEnv = std::make_unique<TestEnvironment>();
    QVERIFY(mEnv->isValid());
    // The log path is relative here, as the daemon's literal path is on Linux.
    mOldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(mEnv->path()));
    // writeFile() makes the folders C:, Pelnora and Log below the current folder, so this has to
    // follow setCurrent().
    QVERIFY(TestEnvironment::writeFile(CrashUpload::defaultLogPath(), TestData::logWithEveryByte()));

    mServer = std::make_unique<HttpCaptureServer>();
    QVERIFY(mServer->listen());
    mServer->setResponse(200, "report-stored-7f3a");
    mEnded = 0;
    mLastStatus = -1;
    // Made last, so that what the set-up itself logs does not count in tests that expect an empty
    // trace.
    mTrace = std::make_unique<MessageCapture>();
}

// The application proxy is process-wide and set by defaultProxyTypes(), so it is cleared here,
// where a check that fails midway in that test cannot skip it. The current folder is left before
// mEnv removes the one that init() entered.
void tst_CrashUpload::cleanup()
{
    mTrace.reset();
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    mServer.reset();
    QDir::setCurrent(mOldCurrent);
    mEnv.reset();
}

QUrl tst_CrashUpload::uploadUrl() const
{
    return TestEnvironment::uploadUrl(mServer->port());
}

// The handler captures this and writes members, so it must not be called after the test object is
// gone. Counting, rather than setting a flag, lets a test notice a handler that is called twice
// for one report.
CrashUpload::EndedHandler tst_CrashUpload::countEnds()
{
    return [this](const UploadOutcome &outcome) {
        ++mEnded;
        mLastStatus = outcome.httpStatus;
        mLastOutcome = outcome;
    };
}

// Returns null when nothing is sent. The manager is deleted once the upload is over, so callers
// that wait keep the result in a QPointer.
QNetworkAccessManager *tst_CrashUpload::postReport()
{
    return CrashUpload::post(TestData::crashReport(), CrashUpload::defaultLogPath(), uploadUrl(), countEnds());
}

// The pointers to the body and the reply are taken before the event loop runs again, when both
// must already exist below the manager. A QPointer turns null on deletion, so the wait ends when
// the three objects are gone. False means that nothing was posted, a child was not found, or 20
// seconds passed.
bool tst_CrashUpload::postAndWaitForRelease(const ClientMessage &message, const QUrl &url)
{
    QPointer<QNetworkAccessManager> manager =
        CrashUpload::post(message, CrashUpload::defaultLogPath(), url, countEnds());
    if (!manager)
        return false;
    QPointer<QHttpMultiPart> body = manager->findChild<QHttpMultiPart *>();
    QPointer<QNetworkReply> reply = manager->findChild<QNetworkReply *>();
    if (!body || !reply)
        return false;
    const auto released = [&] { return manager.isNull() && body.isNull() && reply.isNull(); };
    return QTest::qWaitFor(released, 20000);
}

// One log and six text fields make the seven parts. The exact count also shows that other fields,
// such as the realm that crashReport() fills, add no part of their own.
void tst_CrashUpload::sendsSevenPartsInOrder()
{
    QVERIFY(postAndWaitForRelease(TestData::crashReport(), uploadUrl()));
    QCOMPARE(mEnded, 1);
    QCOMPARE(mServer->requests().size(), 1);

    const HttpCaptureServer::Request &request = mServer->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/DorvikPelnoraV2/clientCrash/upload"));
    QCOMPARE(request.header("MIME-Version"), QByteArray("1.0"));
    const QByteArray contentType = request.header("Content-Type");
    QVERIFY2(contentType.startsWith("multipart/form-data; boundary=\""), contentType.constData());

    QList<MultipartBody::Part> parts;
    QVERIFY(partsOf(request, parts));
    QCOMPARE(parts.size(), 7);
    // Compared as a whole list, so an extra header line or another order fails too. The file name
    // is the full path, not just its last piece.
    QCOMPARE(parts.at(0).headerLines,
             QList<QByteArray>({"Content-Type: text/plain",
                                "Content-Disposition: form-data; name=\"log\"; filename=\"C:/Pelnora/Log/PelnoraLog.txt\""}));
    // Byte for byte: the log holds NULs, CR LF and lines that look like a boundary, none of which
    // may end or alter the part.
    QCOMPARE(parts.at(0).body, TestData::logWithEveryByte());

    const ClientMessage message = TestData::crashReport();
    // Listed in the order expected on the wire. The loop below pairs entry i with part i + 1,
    // because part 0 is the log: dongleID, entry 2, is part 3.
    const QList<QPair<QByteArray, QString>> fields = {
        {"clientVersion", message.clientVersion}, {"customerCode", message.customerCode},
        {"dongleID", message.dongleID},           {"osVersion", message.osVersion},
        {"remarks", message.remarks},             {"remoteID", message.remoteID}};
    for (int i = 0; i < fields.size(); ++i) {
        const MultipartBody::Part &part = parts.at(i + 1);
        QCOMPARE(part.headerLines, QList<QByteArray>({"Content-Type: text/plain",
                                                      "Content-Disposition: form-data; name=\"" + fields.at(i).first + "\""}));
        QCOMPARE(part.body, fields.at(i).second.toUtf8());
    }
}

void tst_CrashUpload::emptyFieldsStillSendSevenParts()
{
    // A default record has empty text fields, yet each still gets its part, so the number of parts
    // does not depend on what was filled in.
    QVERIFY(postAndWaitForRelease(ClientMessage(), uploadUrl()));
    QCOMPARE(mServer->requests().size(), 1);
    const HttpCaptureServer::Request &request = mServer->requests().first();
    QList<MultipartBody::Part> parts;
    QVERIFY(partsOf(request, parts));
    QCOMPARE(parts.size(), 7);
    for (int i = 1; i < 7; ++i)
        QVERIFY(parts.at(i).body.isEmpty());
}

void tst_CrashUpload::missingLogSendsNothing()
{
    QVERIFY(QFile::remove(CrashUpload::defaultLogPath()));
    QCOMPARE(postReport(), nullptr);
    const QStringList dropped = mTrace->linesStartingWith(QStringLiteral("report dropped: the log file"));
    QCOMPARE(dropped.size(), 1);
    QVERIFY2(dropped.first().contains(QLatin1String("\"C:/Pelnora/Log/PelnoraLog.txt\" does not open:")),
             qPrintable(dropped.first()));

    // A report with a log afterwards is the only one that arrives.
    const QString otherLog = mEnv->path() + QStringLiteral("/other.txt");
    // An upload of the first report that was merely late could go unnoticed. Waiting for this
    // second one to end gives it time to appear, and the request count of 1 then rules it out.
    QVERIFY(TestEnvironment::writeFile(otherLog, "second"));
    QPointer<QNetworkAccessManager> manager =
        CrashUpload::post(TestData::crashReport(), otherLog, uploadUrl(), countEnds());
    QVERIFY(manager);
    QTRY_VERIFY(manager.isNull());
    QCOMPARE(mServer->requests().size(), 1);
    // The blank line ends the part's headers and the last CR LF comes before the next boundary, so
    // "second" is the whole part.
    QVERIFY(mServer->requests().first().body.contains("\r\n\r\nsecond\r\n"));
    // The dropped report did not call its handler: the one end belongs to the second report.
    QCOMPARE(mEnded, 1);
}

void tst_CrashUpload::closedPortShowsWindow()
{
    // freeLoopbackPort() has closed its probe, so the connection is refused. The upload must still
    // end once, release its objects and write no debug line.
    const QUrl closed = TestEnvironment::uploadUrl(TestEnvironment::freeLoopbackPort());
    QVERIFY(postAndWaitForRelease(TestData::crashReport(), closed));
    QCOMPARE(mEnded, 1);
    QVERIFY(mTrace->lines(QtDebugMsg).isEmpty());
}

void tst_CrashUpload::endsWithoutAnswer_data()
{
    // A value of 0 or more is a FaultHttpServer::Fault; -1 starts no server, and -2 asks for a
    // host name that does not resolve.
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("throughProxy");
    QTest::newRow("connection refused") << -1 << false;
    QTest::newRow("proxy refuses the connection") << -1 << true;
    QTest::newRow("closed before a status line") << int(FaultHttpServer::Fault::CloseUnanswered) << false;
    QTest::newRow("reset during the body") << int(FaultHttpServer::Fault::ResetMidBody) << false;
    QTest::newRow("name not found") << -2 << false;
}

// However the request ends without a status line of the crash server's, the
// end says so, with status 0.
void tst_CrashUpload::endsWithoutAnswer()
{
    QFETCH(int, fault);
    QFETCH(bool, throughProxy);
    std::unique_ptr<FaultHttpServer> server;
    // Nobody listens here, which is the refused case as it stands; the branches below replace the
    // address or its host.
    QUrl url = TestEnvironment::uploadUrl(TestEnvironment::freeLoopbackPort());
    if (fault >= 0) {
        server = std::make_unique<FaultHttpServer>(FaultHttpServer::Fault(fault));
        server->setFaultAfter(1000);
        QVERIFY(server->listen());
        url = TestEnvironment::uploadUrl(server->port());
    } else if (fault == -2) {
        url.setHost(QStringLiteral("no-such-host.invalid"));
    }
    ClientMessage message = TestData::crashReport();
    // The address is the live capture server and the proxy port is closed. An upload that fell
    // back to a direct connection would succeed, and the request count at the end would be 1
    // instead of 0.
    if (throughProxy) {
        message.proxyType = QStringLiteral("1");
        message.host = QStringLiteral("127.0.0.1");
        message.port = QString::number(TestEnvironment::freeLoopbackPort());
        url = uploadUrl();
    }
    QVERIFY(postAndWaitForRelease(message, url));
    QCOMPARE(mEnded, 1);
    QCOMPARE(mLastStatus, 0);
    QCOMPARE(int(mLastOutcome.kind), int(UploadOutcome::Kind::NoAnswer));
    QVERIFY(!mLastOutcome.isFinal());
    QCOMPARE(mServer->requests().size(), 0);
}

void tst_CrashUpload::logChangingDuringUpload_data()
{
    QTest::addColumn<int>("newSize");
    QTest::newRow("grows") << TestData::logWithEveryByte().size() + 5000;
    QTest::newRow("shrinks") << 100;
    QTest::newRow("emptied") << 0;
}

// The main application may write its log while the upload runs. The part
// keeps the length the file had when the report came in: later bytes are not
// sent, and bytes cut away are sent as zeros, so the body stays well-formed.
void tst_CrashUpload::logChangingDuringUpload()
{
    QFETCH(int, newSize);
    const QByteArray original = TestData::logWithEveryByte();
    QPointer<QNetworkAccessManager> manager = postReport();
    QVERIFY(manager);
    // Nothing is read before control is back in the event loop.
    QFile log(CrashUpload::defaultLogPath());
    // ReadWrite keeps the contents, which WriteOnly would drop on opening. The first row then
    // appends 5000 bytes, and the others cut the file to 100 and 0.
    QVERIFY(log.open(QIODevice::ReadWrite));
    if (newSize > original.size())
        QVERIFY(log.seek(original.size()) && log.write(QByteArray(newSize - original.size(), 'x')) > 0);
    else
        QVERIFY(log.resize(newSize));
    log.close();

    QTRY_VERIFY(manager.isNull());
    QCOMPARE(mEnded, 1);
    QCOMPARE(mServer->requests().size(), 1);
    const HttpCaptureServer::Request &request = mServer->requests().first();
    QList<MultipartBody::Part> parts;
    QVERIFY(partsOf(request, parts));
    QCOMPARE(parts.size(), 7);
    // For a newSize of 100 this is the first 100 bytes and then original.size() - 100 zeros, so
    // the total length is the same in each row.
    const QByteArray expected = newSize >= original.size()
        ? original
        : original.left(newSize) + QByteArray(original.size() - newSize, '\0');
    QCOMPARE(parts.at(0).body, expected);
    // The part behind the log is still found in its place, so the changed file did not shift the
    // framing.
    QCOMPARE(parts.at(1).body, TestData::crashReport().clientVersion.toUtf8());
}

void tst_CrashUpload::answerStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("fromProxy");
    QTest::addColumn<int>("retryAfter"); // -1: none; else at least this, at most 5 s more
    // True where the request ends without a network error, which here means 200, 201 and 302.
    QTest::addColumn<bool>("bodyTraced");
    const int delivered = int(UploadOutcome::Kind::Delivered);
    const int refused = int(UploadOutcome::Kind::Refused);
    const int later = int(UploadOutcome::Kind::Later);
    QTest::newRow("200") << 200 << QByteArray() << delivered << false << -1 << true;
    QTest::newRow("201") << 201 << QByteArray() << delivered << false << -1 << true;
    QTest::newRow("404: refused for good") << 404 << QByteArray() << refused << false << -1 << false;
    QTest::newRow("400") << 400 << QByteArray() << refused << false << -1 << false;
    // The server's own 401, with no proxy between, is its answer.
    QTest::newRow("401") << 401 << QByteArray() << refused << false << -1 << false;
    QTest::newRow("500: later") << 500 << QByteArray() << later << false << -1 << false;
    QTest::newRow("502") << 502 << QByteArray() << later << false << -1 << false;
    QTest::newRow("503 with Retry-After in seconds")
        << 503 << QByteArray("Retry-After: 120\r\n") << later << false << 120 << false;
    QTest::newRow("504") << 504 << QByteArray() << later << false << -1 << false;
    QTest::newRow("408") << 408 << QByteArray() << later << false << -1 << false;
    // An HTTP date, as RFC 9110 writes it.
    const QByteArray date = QLocale::c()
                                .toString(QDateTime::currentDateTimeUtc().addSecs(90),
                                          QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                .toLatin1();
    // The rows are built before the first of them runs, so part of the 90 seconds has passed when
    // the answer is read. The lower bound of 85 allows five seconds for that.
    QTest::newRow("429 with Retry-After as a date")
        << 429 << QByteArray("Retry-After: " + date + "\r\n") << later << false << 85 << false;
    // An unreadable value counts as no header at all: -1, and not 0, which would read as a wait of
    // no length.
    QTest::newRow("429 with a Retry-After that is neither")
        << 429 << QByteArray("Retry-After: soon\r\n") << later << false << -1 << false;
    // Qt follows no redirect of a POST: the request ends without an error.
    QTest::newRow("a redirect says nothing of the report") << 302 << QByteArray() << later << false << -1 << true;
    // A plain 4xx from the server, such as the 400 above, is final. This header marks the answer
    // as the proxy's own, which says nothing of the crash server, so the report stays open. The
    // 404 below differs from the 404 row above in the same way, through Proxy-Status.
    QTest::newRow("squid's own refusal")
        << 403 << QByteArray("X-Squid-Error: ERR_ACCESS_DENIED 0\r\n") << later << true << -1 << false;
    QTest::newRow("a proxy's error in Proxy-Status")
        << 404 << QByteArray("Proxy-Status: edge; error=destination_not_found\r\n") << later << true << -1 << false;
}

// A 2xx ends the report, and so does a 4xx but 408 and 429; anything else,
// and whatever a proxy answers in its own name, asks for another attempt.
void tst_CrashUpload::answerStatus()
{
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(int, kind);
    QFETCH(bool, fromProxy);
    QFETCH(int, retryAfter);
    QFETCH(bool, bodyTraced);
    mServer->setResponse(status, "report-stored-7f3a");
    if (!headers.isEmpty())
        mServer->queueResponse(status, headers);
    QVERIFY(postAndWaitForRelease(TestData::crashReport(), uploadUrl()));
    // One request: post() neither tries again nor follows the redirect by itself. Another attempt
    // is left to its caller.
    QCOMPARE(mServer->requests().size(), 1);
    QCOMPARE(mEnded, 1);
    QCOMPARE(mLastStatus, status);
    QCOMPARE(int(mLastOutcome.kind), kind);
    QCOMPARE(mLastOutcome.isFinal(), kind != int(UploadOutcome::Kind::Later));
    QCOMPARE(mLastOutcome.fromProxy, fromProxy);
    if (retryAfter < 0)
        QCOMPARE(mLastOutcome.retryAfterSecs, qint64(-1));
    else
        QVERIFY2(mLastOutcome.retryAfterSecs >= retryAfter && mLastOutcome.retryAfterSecs <= retryAfter + 5,
                 qPrintable(QString::number(mLastOutcome.retryAfterSecs)));
    const QString trace = mTrace->lines(QtDebugMsg).join(QLatin1Char('\n'));
    QCOMPARE(trace.contains(QLatin1String("\"report-stored-7f3a\"")), bodyTraced);
    // On these rows nothing at all is written at debug level, which is more than the body being
    // left out.
    if (!bodyTraced)
        QVERIFY(trace.isEmpty());
}

// A request that the server takes whole and never answers ends, as one
// without an answer, once nothing has moved for the time-out.
void tst_CrashUpload::hangingServerEndsAtTheTimeout()
{
    mServer->setHang(true);
    QPointer<QNetworkAccessManager> manager =
        CrashUpload::post(TestData::crashReport(), CrashUpload::defaultLogPath(), uploadUrl(), countEnds(), 800);
    QSignalSpy received(mServer.get(), &HttpCaptureServer::requestReceived);
    // Waiting for the whole request first shows that the time ran out while waiting for the answer
    // and not during the sending.
    QTRY_COMPARE(mServer->requests().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(mEnded, 1, 10000);
    QCOMPARE(int(mLastOutcome.kind), int(UploadOutcome::Kind::NoAnswer));
    QVERIFY(mLastOutcome.timedOut);
    QCOMPARE(mLastOutcome.describe(), QStringLiteral("no answer in time"));
    QTRY_VERIFY(manager.isNull());
}

// The time-out counts from the last byte that moved: an upload that keeps
// going, however slowly, is not cut, though it takes many times as long.
// The link moves a quarter MiB every quarter second: an idle bound of 12
// ticks, so that a loaded machine's late ticks are no idle link, and the
// bytes the kernel took (up to all 6 MiB) still take longer than one bound.
const int slowIdleMs = 3000;

void tst_CrashUpload::slowUploadIsNotCut()
{
    // At 256 KiB a step, 6 MiB takes 24 steps of a quarter second, about 6 seconds, which is twice
    // slowIdleMs.
    const QByteArray log = TestData::numberedLines("a slow log, line ", 6 * 1024 * 1024);
    QVERIFY(TestEnvironment::writeFile(CrashUpload::defaultLogPath(), log));
    FaultHttpServer slow(FaultHttpServer::Fault::SlowReader);
    slow.setFaultAfter(256 * 1024);
    QVERIFY(slow.listen());
    QElapsedTimer took;
    took.start();
    QPointer<QNetworkAccessManager> manager = CrashUpload::post(
        TestData::crashReport(), CrashUpload::defaultLogPath(), TestEnvironment::uploadUrl(slow.port()), countEnds(),
        slowIdleMs);
    QVERIFY(manager);
    QTRY_COMPARE_WITH_TIMEOUT(mEnded, 1, 60000);
    QCOMPARE(mLastStatus, 200);
    QCOMPARE(slow.completeRequests(), 1);
    // Without this check a reader that was not slow would let the test pass without proving
    // anything: the upload has to outlast the bound of 3000 ms.
    QVERIFY2(took.elapsed() > 3000, qPrintable(QString::number(took.elapsed())));
}

void tst_CrashUpload::eachReportEndsOnItsOwn()
{
    mServer->setHang(true);
    QPointer<QNetworkAccessManager> first = postReport();
    QPointer<QNetworkAccessManager> second = postReport();
    QVERIFY(first && second && first != second);
    QTRY_COMPARE(mServer->requests().size(), 2);
    QCOMPARE(mEnded, 0);

    QVERIFY(mServer->answerOldest());
    QTRY_COMPARE(mEnded, 1);
    // The two requests travel on separate connections and may arrive in either order, so the test
    // does not assume that the first one posted ends first. It asks for one manager to be gone and
    // the other to be alive.
    QTRY_VERIFY(first.isNull() || second.isNull());
    QVERIFY(first || second);

    QVERIFY(mServer->answerOldest());
    QTRY_COMPARE(mEnded, 2);
    QTRY_VERIFY(first.isNull() && second.isNull());
}

void tst_CrashUpload::defaultAddress()
{
    const QUrl url = CrashUpload::defaultUrl();
    QCOMPARE(url.scheme(), QStringLiteral("http"));
    QCOMPARE(url.path(), QStringLiteral("/DorvikPelnoraV2/clientCrash/upload"));
    QVERIFY(!url.host().isEmpty());
    QVERIFY(!url.hasQuery());
    QCOMPARE(CrashUpload::defaultLogPath(), QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt"));
}

void tst_CrashUpload::proxyFor_data()
{
    // settingsUsed tells whether host, user name and password are expected to come from the
    // message. Where hasProxy is false, the columns after it are fillers, as proxyFor() returns
    // before it compares them.
    QTest::addColumn<QString>("proxyType");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("hasProxy");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("settingsUsed");
    QTest::addColumn<int>("expectedPort");

    QTest::newRow("empty") << QString() << QStringLiteral("8080") << false << 0 << false << 0;
    QTest::newRow("0") << QStringLiteral("0") << QStringLiteral("8080") << false << 0 << false << 0;
    QTest::newRow("not a number") << QStringLiteral("http") << QStringLiteral("8080") << false << 0 << false << 0;
    QTest::newRow("1: HTTP") << QStringLiteral("1") << QStringLiteral("8080") << true
                             << int(QNetworkProxy::HttpProxy) << true << 8080;
    QTest::newRow("2: SOCKS5") << QStringLiteral("2") << QStringLiteral("1080") << true
                               << int(QNetworkProxy::Socks5Proxy) << true << 1080;
    // Type 3 takes none of the message's settings, so the port is 0 even though 8080 was given; 7
    // and -1 give the same proxy type but keep the settings.
    QTest::newRow("3: application-wide") << QStringLiteral("3") << QStringLiteral("8080") << true
                                         << int(QNetworkProxy::DefaultProxy) << false << 0;
    QTest::newRow("7: default type, settings kept") << QStringLiteral("7") << QStringLiteral("8080") << true
                                                    << int(QNetworkProxy::DefaultProxy) << true << 8080;
    QTest::newRow("-1: default type") << QStringLiteral("-1") << QStringLiteral("8080") << true
                                      << int(QNetworkProxy::DefaultProxy) << true << 8080;
    QTest::newRow("port 65535") << QStringLiteral("1") << QStringLiteral("65535") << true
                                << int(QNetworkProxy::HttpProxy) << true << 65535;
    // A number that does not fit becomes 0 and is not cut to 16 bits; the -80 below would
    // otherwise turn into 65456.
    QTest::newRow("port above 65535") << QStringLiteral("1") << QStringLiteral("65536") << true
                                      << int(QNetworkProxy::HttpProxy) << true << 0;
    QTest::newRow("port not a number") << QStringLiteral("2") << QStringLiteral("80a") << true
                                       << int(QNetworkProxy::Socks5Proxy) << true << 0;
    QTest::newRow("negative port") << QStringLiteral("1") << QStringLiteral("-80") << true
                                   << int(QNetworkProxy::HttpProxy) << true << 0;
}

void tst_CrashUpload::proxyFor()
{
    QFETCH(QString, proxyType);
    QFETCH(QString, port);
    QFETCH(bool, hasProxy);
    QFETCH(int, type);
    QFETCH(bool, settingsUsed);
    QFETCH(int, expectedPort);

    ClientMessage message;
    message.proxyType = proxyType;
    message.host = QStringLiteral("proxy.example");
    message.port = port;
    message.userName = QStringLiteral("user");
    message.passWord = QStringLiteral("secret");
    const std::optional<QNetworkProxy> proxy = CrashUpload::proxyFor(message);
    QCOMPARE(proxy.has_value(), hasProxy);
    if (!proxy)
        return;
    QCOMPARE(int(proxy->type()), type);
    QCOMPARE(proxy->hostName(), settingsUsed ? message.host : QString());
    QCOMPARE(int(proxy->port()), expectedPort);
    QCOMPARE(proxy->user(), settingsUsed ? message.userName : QString());
    QCOMPARE(proxy->password(), settingsUsed ? message.passWord : QString());
}

void tst_CrashUpload::proxyWithPassword_data()
{
    QTest::addColumn<QString>("proxyType");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<bool>("arrives");
    const QByteArray large = TestData::logWithEveryByte();
    // tinyproxy refuses a short request with a 401 of its own, and closes a
    // long one before any status.
    const QByteArray shortLog("one line\r\n");
    QTest::newRow("HTTP, right credentials") << QStringLiteral("1") << QStringLiteral("pr0xy-pass") << large << true;
    QTest::newRow("HTTP, wrong credentials") << QStringLiteral("1") << QStringLiteral("wrong") << large << false;
    QTest::newRow("HTTP, wrong credentials, short log")
        << QStringLiteral("1") << QStringLiteral("wrong") << shortLog << false;
    QTest::newRow("SOCKS5, right credentials") << QStringLiteral("2") << QStringLiteral("pr0xy-pass") << large << true;
    QTest::newRow("SOCKS5, wrong credentials") << QStringLiteral("2") << QStringLiteral("wrong") << large << false;
    QTest::newRow("SOCKS5, wrong credentials, short log")
        << QStringLiteral("2") << QStringLiteral("wrong") << shortLog << false;
}

// Through real proxies that ask for a user and password: tinyproxy with
// basic authentication, microsocks with SOCKS5 user/password.
void tst_CrashUpload::proxyWithPassword()
{
    QFETCH(QString, proxyType);
    QFETCH(QString, password);
    QFETCH(QByteArray, log);
    QFETCH(bool, arrives);
    const bool http = proxyType == QLatin1String("1");
    ProxyProcess proxy;
    // The proxy is started with the right password in both cases; the row's password goes into the
    // message, so a wrong one is refused by the proxy and not by the capture server.
    QVERIFY(http ? proxy.startTinyproxy(QStringLiteral("crash"), QStringLiteral("pr0xy-pass"))
                 : proxy.startMicrosocks(QStringLiteral("crash"), QStringLiteral("pr0xy-pass")));
    QVERIFY(TestEnvironment::writeFile(CrashUpload::defaultLogPath(), log));

    ClientMessage message = TestData::crashReport();
    message.proxyType = proxyType;
    message.host = QStringLiteral("127.0.0.1");
    message.port = QString::number(proxy.port());
    message.userName = QStringLiteral("crash");
    message.passWord = password;
    QVERIFY(postAndWaitForRelease(message, uploadUrl()));
    QCOMPARE(mEnded, 1);
    QCOMPARE(mServer->requests().size(), arrives ? 1 : 0);
    // A proxy that refuses the credentials, whatever status it gives for
    // that, is no answer of the crash server's.
    QCOMPARE(mLastOutcome.serverAnswered(), arrives);
    QCOMPARE(mLastOutcome.isFinal(), arrives);
    if (!arrives)
        return;

    const HttpCaptureServer::Request &request = mServer->requests().first();
    // tinyproxy adds a Via header to what it forwards, while a SOCKS5 proxy passes the bytes on
    // and adds none, so this shows which way the request came.
    QCOMPARE(request.header("Via").contains("tinyproxy"), http);
    QVERIFY(!request.hasHeader("Proxy-Authorization"));
    QList<MultipartBody::Part> parts;
    QVERIFY(partsOf(request, parts));
    QCOMPARE(parts.size(), 7);
    QCOMPARE(parts.at(0).body, log);
}

void tst_CrashUpload::defaultProxyTypes_data()
{
    QTest::addColumn<QString>("proxyType");
    QTest::addColumn<bool>("applicationProxy");
    QTest::addColumn<bool>("viaProxy");
    QTest::newRow("3 with an application proxy") << QStringLiteral("3") << true << true;
    QTest::newRow("3 without one") << QStringLiteral("3") << false << false;
    QTest::newRow("7 with an application proxy") << QStringLiteral("7") << true << true;
    QTest::newRow("7 without one") << QStringLiteral("7") << false << false;
}

// Types 3 and 7 defer to the application-wide proxy: the message's own host,
// port and credentials (pointing at nothing here) play no part.
void tst_CrashUpload::defaultProxyTypes()
{
    QFETCH(QString, proxyType);
    QFETCH(bool, applicationProxy);
    QFETCH(bool, viaProxy);
    const QString host = TestEnvironment::loopbackHostName();
    if (host.isEmpty())
        QSKIP("This machine has no host name that resolves to loopback only.");
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy());
    if (applicationProxy)
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));

    ClientMessage message = TestData::crashReport();
    message.proxyType = proxyType;
    message.host = QStringLiteral("127.0.0.1");
    // If the message's own settings were used, the upload would go to this closed port and no
    // request would arrive.
    message.port = QString::number(TestEnvironment::freeLoopbackPort());
    message.userName = QStringLiteral("nobody");
    message.passWord = QStringLiteral("nothing");
    QUrl url = uploadUrl();
    url.setHost(host);
    QVERIFY(postAndWaitForRelease(message, url));
    QCOMPARE(mServer->requests().size(), 1);
    // Arrival alone does not tell the routes apart, as the request gets through with and without
    // the proxy; Via does.
    QCOMPARE(mServer->requests().first().header("Via").contains("tinyproxy"), viaProxy);
}

void tst_CrashUpload::portOutOfRangeFails()
{
    // A running proxy at the real port gives the test its force: cutting the number to 16 bits
    // would find it. For example, 65536 + 8888 is 74424, which would become 8888, and the report
    // would arrive.
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy());
    ClientMessage message = TestData::crashReport();
    message.proxyType = QStringLiteral("1");
    message.host = QStringLiteral("127.0.0.1");
    // Wraps to nothing rather than to the proxy's port: 65536 + port is read as port 0.
    message.port = QString::number(65536 + proxy.port());
    QVERIFY(postAndWaitForRelease(message, uploadUrl()));
    QCOMPARE(mEnded, 1);
    QCOMPARE(mServer->requests().size(), 0);
}

QTEST_MAIN(tst_CrashUpload)
#include "tst_crashupload.moc"
