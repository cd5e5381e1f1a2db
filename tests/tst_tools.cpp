// The helper programs: pelnora-send against a local server of the test's own,
// pelnora-collector against real multipart uploads from Qt's network stack.

#include "support/CollectorProcess.h"
#include "support/ProxyProcess.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTest>
#include <QTextCodec>

#include <memory>

namespace {

// Upper bound in milliseconds for a single wait. The QTRY macros return as soon as their condition
// holds, so the full 15 seconds are spent only when something fails.
const int waitMs = 15000;

// A local server that keeps what each client writes and closes the
// connections only when told to, the way the daemon ends a conversation.
class LocalSink
{
public:
    // The constructor cannot report a failed listen(), so a test must check isListening() before
    // it starts the tool.
    explicit LocalSink(const QString &name)
    {
        // On Unix a crashed run can leave its socket file behind, and listen() would then fail
        // because the address is in use.
        QLocalServer::removeServer(name);
        QObject::connect(&mServer, &QLocalServer::newConnection, &mServer, [this] {
            // One newConnection signal may stand for several waiting clients, so the loop takes
            // sockets until nextPendingConnection() returns null.
            while (QLocalSocket *socket = mServer.nextPendingConnection()) {
                mSockets << socket;
                // Bytes from every connection go into the same buffer in order of arrival. That is
                // why tests which compare received() also check that there was exactly one
                // connection.
                QObject::connect(socket, &QLocalSocket::readyRead, socket,
                                 [this, socket] { mReceived += socket->readAll(); });
            }
        });
        mServer.listen(name);
    }

    bool isListening() const { return mServer.isListening(); }
    // Counts the connections accepted so far, including closed ones, because entries are never
    // taken out of the list.
    int connections() const { return mSockets.size(); }
    QByteArray received() const { return mReceived; }

    void closeAll()
    {
        // qAsConst keeps the range loop from detaching the QList, which would copy it.
        for (const QPointer<QLocalSocket> &socket : qAsConst(mSockets)) {
            if (socket)
                socket->disconnectFromServer();
        }
    }

private:
    QLocalServer mServer;
    // The server is the parent of the sockets it hands out. QPointer turns null if a socket is
    // deleted earlier, which closeAll() checks before using it.
    QList<QPointer<QLocalSocket>> mSockets;
    QByteArray mReceived;
};

// Doubles as the test for a complete message while polling. A partly received {"type":"qu fails to
// parse, so the answer stays false until the closing brace is in. The call on the left fills error
// before the right side reads it.
bool isJsonObject(const QByteArray &bytes)
{
    QJsonParseError error;
    return QJsonDocument::fromJson(bytes, &error).isObject()
        && error.error == QJsonParseError::NoError;
}

using Fields = QList<QPair<QString, QString>>;

// The order matters: collectorStoresUpload() expects the stored parts in this sequence after the
// log. The values try the awkward cases: double quotes, Chinese text, a CR LF inside a body, and
// an empty value whose part must still arrive.
Fields uploadFields()
{
    return {{QStringLiteral("clientVersion"), QStringLiteral("3.2.1")},
            {QStringLiteral("customerCode"), QStringLiteral("C-77")},
            {QStringLiteral("dongleID"), QStringLiteral("D0 \"quoted\"")},
            {QStringLiteral("osVersion"), QStringLiteral("Windows 10")},
            {QStringLiteral("remarks"), QStringLiteral("程序崩溃了\r\nsecond line")},
            {QStringLiteral("remoteID"), QString()}};
}

// Posts a form like the daemon's: the log file first, then text fields.
QNetworkReply *postUpload(QNetworkAccessManager &manager, const QUrl &url, const QByteArray &log,
                          const Fields &fields)
{
    // Has no parent yet, because the reply that will own it does not exist until post() returns.
    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart logPart;
    logPart.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
    logPart.setHeader(QNetworkRequest::ContentDispositionHeader,
                      QStringLiteral("form-data; name=\"log\"; filename=\"C:/Pelnora/Log/PelnoraLog.txt\""));
    logPart.setBody(log);
    body->append(logPart);
    for (const auto &field : fields) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        // The name goes in unescaped, so a field name must not contain a double quote. "remoteID"
        // becomes form-data; name="remoteID".
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"%1\"").arg(field.first));
        // The body is UTF-8 although the content type names no charset, so the reader has to
        // assume it.
        part.setBody(field.second.toUtf8());
        body->append(part);
    }
    // post() only queues the request. Nothing is sent until the caller runs the event loop, which
    // the QTRY macros do.
    QNetworkReply *reply = manager.post(QNetworkRequest(url), body);
    // The network manager does not take over the multipart body, and the body must live as long as
    // the upload. As a child of the reply it is deleted together with it.
    body->setParent(reply);
    return reply;
}

// Gives 0 when no HTTP response arrived, since the attribute is then an invalid QVariant. A lost
// connection therefore fails a comparison with 200 or 404.
int httpStatus(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QUrl collectorUrl(const CollectorProcess &collector, const QString &path)
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(collector.port()).arg(path));
}

} // namespace

// Qt Test runs the private slots in declaration order and calls a test once per row of the slot
// with the same name plus _data. The send tests play the daemon with a LocalSink inside this
// process, while the collector tests upload over HTTP to a separate collector process. Each test
// builds its own environment and helpers, so no state passes from one row to the next.
class tst_Tools : public QObject
{
    Q_OBJECT

private slots:
    void sendWithoutDaemon_data();
    void sendWithoutDaemon();
    void sendUsageErrors_data();
    void sendUsageErrors();
    void sendBuildsMessage_data();
    void sendBuildsMessage();
    void sendRawPassesBytes_data();
    void sendRawPassesBytes();

    void collectorStoresUpload_data();
    void collectorStoresUpload();
    void collectorAnswersForcedStatus();
    void collectorRejectsOtherPaths_data();
    void collectorRejectsOtherPaths();
    void collectorHangs();
    void collectorDiscards();

    void proxiesReachCollector_data();
    void proxiesReachCollector();
};

void tst_Tools::sendWithoutDaemon_data()
{
    // The columns set the order and type of the values streamed into each row, and QFETCH finds
    // them by these names.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("server");
    QTest::newRow("quit") << QStringList{QStringLiteral("quit")} << QStringLiteral("PelnoraDaemon");
    QTest::newRow("crash") << QStringList{QStringLiteral("crash"), QStringLiteral("remarks=x")}
                           << QStringLiteral("PelnoraDaemon");
    // Shows that the name given with --server is the one tried, because the error text must quote
    // it.
    QTest::newRow("other server")
        << QStringList{QStringLiteral("--server"), QStringLiteral("Elsewhere"), QStringLiteral("quit")}
        << QStringLiteral("Elsewhere");
}

void tst_Tools::sendWithoutDaemon()
{
    QFETCH(QStringList, args);
    QFETCH(QString, server);
    // Declared before the other helpers in each test, so it is destroyed after them.
    TestEnvironment env;
    QVERIFY(env.isValid());

    const SendTool::Result result = SendTool::send(env.path(), args);
    QVERIFY(result.finished);
    // Exit code 1 stands for a failed delivery, as opposed to 2 for a bad command line in
    // sendUsageErrors().
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(QString::fromLocal8Bit(result.err)
                 .contains(QStringLiteral("pelnora-send: no daemon is listening on \"%1\"").arg(server)),
             result.err.constData());
}

void tst_Tools::sendUsageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("nothing") << QStringList();
    QTest::newRow("unknown message") << QStringList{QStringLiteral("restart")};
    QTest::newRow("field without '='") << QStringList{QStringLiteral("crash"), QStringLiteral("remarks")};
    QTest::newRow("empty key") << QStringList{QStringLiteral("crash"), QStringLiteral("=value")};
    QTest::newRow("quit with fields") << QStringList{QStringLiteral("quit"), QStringLiteral("a=b")};
    QTest::newRow("--server without name") << QStringList{QStringLiteral("--server")};
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--loud"), QStringLiteral("quit")};
    QTest::newRow("--raw with arguments") << QStringList{QStringLiteral("--raw"), QStringLiteral("quit")};
}

// Every row must end with exit code 2 and the usage text, even though a server is listening under
// the default name.
void tst_Tools::sendUsageErrors()
{
    QFETCH(QStringList, args);
    TestEnvironment env;
    LocalSink sink(QStringLiteral("PelnoraDaemon"));
    QVERIFY(sink.isListening());

    const SendTool::Result result = SendTool::send(env.path(), args);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.err.contains("Usage:"));
    // A rejected command line reaches nobody.
    QCoreApplication::processEvents();
    // The sink learns of a client only through the event loop. Had the events not been processed
    // first, the count would be 0 even if the tool had connected.
    QCOMPARE(sink.connections(), 0);
}

void tst_Tools::sendBuildsMessage_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QJsonObject>("expected");

    const QString daemon = QStringLiteral("PelnoraDaemon");
    QTest::newRow("quit") << daemon << QStringList{QStringLiteral("quit")}
                          << QJsonObject{{QStringLiteral("type"), QStringLiteral("quit")}};
    QTest::newRow("crash without fields") << daemon << QStringList{QStringLiteral("crash")}
                                          << QJsonObject{{QStringLiteral("type"), QStringLiteral("crash")}};
    // Only the first '=' separates key and value, so remarks=a=b c yields the value "a=b c". An
    // empty value is kept as an empty string and not dropped.
    QTest::newRow("fields, '=' in a value, empty value")
        << daemon
        << QStringList{QStringLiteral("crash"), QStringLiteral("clientVersion=1.2.3"),
                       QStringLiteral("remarks=a=b c"), QStringLiteral("remoteID=")}
        << QJsonObject{{QStringLiteral("type"), QStringLiteral("crash")},
                       {QStringLiteral("clientVersion"), QStringLiteral("1.2.3")},
                       {QStringLiteral("remarks"), QStringLiteral("a=b c")},
                       {QStringLiteral("remoteID"), QString()}};
    // The comparison tells the JSON string "1" from the number 1, so a tool that converted digits
    // would fail here.
    QTest::newRow("digits stay strings")
        << daemon
        << QStringList{QStringLiteral("crash"), QStringLiteral("proxyType=1"), QStringLiteral("port=8080")}
        << QJsonObject{{QStringLiteral("type"), QStringLiteral("crash")},
                       {QStringLiteral("proxyType"), QStringLiteral("1")},
                       {QStringLiteral("port"), QStringLiteral("8080")}};
    // An explicit type=quit replaces the type taken from the message name "crash".
    QTest::newRow("given type wins")
        << daemon << QStringList{QStringLiteral("crash"), QStringLiteral("type=quit")}
        << QJsonObject{{QStringLiteral("type"), QStringLiteral("quit")}};
    QTest::newRow("quotes, backslash, Chinese")
        << daemon
        << QStringList{QStringLiteral("crash"), QStringLiteral("remarks=say \"hi\" \\ 程序崩溃了")}
        << QJsonObject{{QStringLiteral("type"), QStringLiteral("crash")},
                       {QStringLiteral("remarks"), QStringLiteral("say \"hi\" \\ 程序崩溃了")}};
    QTest::newRow("other server")
        << QStringLiteral("PelnoraElsewhere")
        << QStringList{QStringLiteral("--server"), QStringLiteral("PelnoraElsewhere"), QStringLiteral("quit")}
        << QJsonObject{{QStringLiteral("type"), QStringLiteral("quit")}};
}

// Compares the message the tool builds from its arguments with the expected object, then checks
// the exact form of the bytes.
void tst_Tools::sendBuildsMessage()
{
    QFETCH(QString, server);
    QFETCH(QStringList, args);
    QFETCH(QJsonObject, expected);
    // Command-line arguments reach the child in the locale's encoding. Under a plain C locale the
    // Chinese row could not arrive intact, so such a row is skipped, not failed.
    if (!QTextCodec::codecForLocale()->canEncode(args.join(QLatin1Char(' '))))
        QSKIP("the locale's codec cannot carry these arguments");
    TestEnvironment env;
    LocalSink sink(server);
    QVERIFY(sink.isListening());

    // The tool is started without waiting for its end, because the sink lives in this thread and
    // needs the event loop to accept and read while the tool runs.
    QProcess send;
    SendTool::start(send, env.path(), args);
    QVERIFY(send.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(isJsonObject(sink.received()), waitMs);
    // Must come before waitForFinished(), which blocks this thread, so nothing could close the
    // connection during that wait.
    sink.closeAll();
    QVERIFY(send.waitForFinished(waitMs));
    QCOMPARE(send.exitCode(), 0);

    const QByteArray received = sink.received();
    QCOMPARE(sink.connections(), 1);
    QCOMPARE(QJsonDocument::fromJson(received).object(), expected);
    // QCOMPARE on objects ignores layout, so compactness is checked here: indented Qt JSON has
    // line breaks and ": ". No row may use a value that contains ": ", or this check would fail
    // for the wrong reason.
    QVERIFY2(!received.contains('\n') && !received.contains(": "), received.constData());
    // One message is pinned down byte for byte. The "other server" row has different arguments and
    // does not come here.
    if (args == QStringList{QStringLiteral("quit")})
        QCOMPARE(received, QByteArray("{\"type\":\"quit\"}"));
}

void tst_Tools::sendRawPassesBytes_data()
{
    QTest::addColumn<QByteArray>("input");
    QByteArray binary;
    for (int round = 0; round < 400; ++round) {
        // The counter is an int, as a char could never reach 256 to end the loop. 400 rounds of
        // 256 values give 102400 bytes, including zero bytes and line ends.
        for (int value = 0; value < 256; ++value)
            binary += char(value);
    }
    QTest::newRow("binary, larger than one socket buffer") << binary;
    QTest::newRow("UTF-8 byte-order mark and Chinese")
        << QByteArray("\xEF\xBB\xBF{\"type\":\"crash\",\"remarks\":\"") + QStringLiteral("崩溃").toUtf8()
               + QByteArray("\"}");
    // Raw input need not be valid JSON, so this must arrive as incomplete as it was given.
    QTest::newRow("cut JSON") << QByteArray("{\"type\":\"cra");
    QTest::newRow("CR LF and trailing newline") << QByteArray("quit\r\n\n");
}

// Whatever goes into the tool's standard input must come out at the sink unchanged.
void tst_Tools::sendRawPassesBytes()
{
    QFETCH(QByteArray, input);
    TestEnvironment env;
    LocalSink sink(QStringLiteral("PelnoraDaemon"));
    QVERIFY(sink.isListening());

    QProcess send;
    SendTool::start(send, env.path(), {QStringLiteral("--raw")});
    QVERIFY(send.waitForStarted());
    send.write(input);
    // Signals end of input to the tool once the buffered data is written. The writing itself goes
    // on in the event loop during the next wait.
    send.closeWriteChannel();
    // Waits on the size, since the data may arrive in many pieces. The content is compared once
    // the tool has ended, which would also reveal extra bytes.
    QTRY_COMPARE_WITH_TIMEOUT(sink.received().size(), input.size(), waitMs);
    sink.closeAll();
    QVERIFY(send.waitForFinished(waitMs));
    QCOMPARE(send.exitCode(), 0);
    QCOMPARE(sink.received(), input);
    QCOMPARE(sink.connections(), 1);
}

void tst_Tools::collectorStoresUpload_data()
{
    QTest::addColumn<bool>("throughProxy");
    QTest::addColumn<QByteArray>("requestLinePrefix");
    QTest::newRow("origin form") << false
                                 << QByteArray("POST /DorvikPelnoraV2/clientCrash/upload HTTP/1.1");
    // Told to use the collector as its HTTP proxy, Qt sends the full URL.
    QTest::newRow("absolute form")
        << true << QByteArray("POST http://127.0.0.1/DorvikPelnoraV2/clientCrash/upload HTTP/1.1");
}

// Sends one upload and reads it back from disk, checking that the log, names, order, content types
// and headers survive.
void tst_Tools::collectorStoresUpload()
{
    QFETCH(bool, throughProxy);
    QFETCH(QByteArray, requestLinePrefix);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());

    QNetworkAccessManager manager;
    QUrl url = collector.uploadUrl();
    // The manager connects to the collector's port whatever the URL says. The URL can thus leave
    // the port out, which keeps the expected request line a fixed text although the collector's
    // port varies.
    if (throughProxy) {
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                       collector.port()));
        url = QUrl(QStringLiteral("http://127.0.0.1/DorvikPelnoraV2/clientCrash/upload"));
    }
    const QByteArray log = TestData::logWithEveryByte();
    // Declared after the manager so that it is destroyed first. The manager is the reply's parent
    // and would otherwise delete it before the unique_ptr does so again.
    std::unique_ptr<QNetworkReply> reply(postUpload(manager, url, log, uploadFields()));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), waitMs);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(httpStatus(reply.get()), 200);
    // The default of -1 makes a missing or non-numeric code fail, where a plain toInt() would
    // return 0 and pass.
    QCOMPARE(QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("code")).toInt(-1), 0);

    const QStringList reports = collector.reports();
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports.first().endsWith(QStringLiteral("/report-0001")));
    const StoredReport report(reports.first());
    QVERIFY(report.isValid());
    QVERIFY(report.log() == log); // QCOMPARE would print 300 KB on failure
    QCOMPARE(report.logFileName(), QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt"));
    // The log comes first because postUpload() appends it before the fields.
    QStringList expectedParts{QStringLiteral("log")};
    for (const auto &field : uploadFields()) {
        QCOMPARE(report.field(field.first), field.second);
        expectedParts << field.first;
    }
    // fields() leaves the log out, whereas parts() includes it: six fields, seven parts.
    QCOMPARE(report.fields().size(), uploadFields().size());
    QCOMPARE(report.parts(), expectedParts);
    for (const QString &part : expectedParts)
        QCOMPARE(report.contentTypes().value(part).toString(), QStringLiteral("text/plain"));
    QVERIFY2(report.requestLine().startsWith(requestLinePrefix), report.requestLine().constData());
    // Qt adds this header to multipart posts by itself. The leading CR LF ties the match to the
    // start of a line.
    QVERIFY(report.headers().contains("\r\nMIME-Version: 1.0\r\n"));
    // The collector's output comes through a pipe and may lag behind the HTTP answer, so it is
    // polled.
    QTRY_VERIFY_WITH_TIMEOUT(collector.output().contains(QStringLiteral("report-0001")), waitMs);
}

// With --status 500 the upload is refused in the answer only: Qt reports an error, yet the log
// must be on disk.
void tst_Tools::collectorAnswersForcedStatus()
{
    TestEnvironment env;
    CollectorProcess collector({QStringLiteral("--status"), QStringLiteral("500")});
    QVERIFY(collector.start());

    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(
        postUpload(manager, collector.uploadUrl(), QByteArray("log text\n"), uploadFields()));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), waitMs);
    QCOMPARE(httpStatus(reply.get()), 500);
    QVERIFY(reply->error() != QNetworkReply::NoError);
    // The report is still kept, so a test can see what was sent.
    QCOMPARE(collector.reports().size(), 1);
    QCOMPARE(StoredReport(collector.reports().first()).log(), QByteArray("log text\n"));

    collector.stop();
    // Checked ahead of the exit code, which has no meaning after a crash.
    QCOMPARE(collector.exitStatus(), QProcess::NormalExit);
    QCOMPARE(collector.exitCode(), 0);
}

// The upload address must match in full, in letter case and in method. Anything else gets a 404.
void tst_Tools::collectorRejectsOtherPaths_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::newRow("other path") << QByteArray("POST") << QStringLiteral("/upload");
    QTest::newRow("longer path") << QByteArray("POST")
                                 << QStringLiteral("/DorvikPelnoraV2/clientCrash/upload/more");
    QTest::newRow("shorter path") << QByteArray("POST") << QStringLiteral("/DorvikPelnoraV2/clientCrash");
    QTest::newRow("case differs") << QByteArray("POST")
                                  << QStringLiteral("/dorvikpelnorav2/clientcrash/upload");
    QTest::newRow("GET on the upload path") << QByteArray("GET")
                                            << QStringLiteral("/DorvikPelnoraV2/clientCrash/upload");
}

void tst_Tools::collectorRejectsOtherPaths()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());

    QNetworkAccessManager manager;
    const QUrl url = collectorUrl(collector, path);
    std::unique_ptr<QNetworkReply> reply(method == "GET"
                                             ? manager.get(QNetworkRequest(url))
                                             : postUpload(manager, url, QByteArray("log"), uploadFields()));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), waitMs);
    QCOMPARE(httpStatus(reply.get()), 404);
    // The rejected posts carry a complete form, so an empty result shows that the address alone
    // decided.
    QCOMPARE(collector.reports().size(), 0);
}

// With --hang the collector stores the upload but leaves the request open.
void tst_Tools::collectorHangs()
{
    TestEnvironment env;
    CollectorProcess collector({QStringLiteral("--hang")});
    QVERIFY(collector.start());

    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> hanging(
        postUpload(manager, collector.uploadUrl(), QByteArray("log"), uploadFields()));
    // Waits for the report on disk, since the reply will not finish. It proves that the upload was
    // received before the second request goes out.
    QVERIFY(collector.waitForReports(1, waitMs));
    // A later request is answered while the stored one still waits.
    std::unique_ptr<QNetworkReply> other(manager.get(QNetworkRequest(collectorUrl(collector, QStringLiteral("/other")))));
    QTRY_VERIFY_WITH_TIMEOUT(other->isFinished(), waitMs);
    QCOMPARE(httpStatus(other.get()), 404);
    // Checked after the other answer, so the upload had ample time to be answered by mistake.
    QVERIFY(!hanging->isFinished());

    // Stopping the collector drops the connection without an answer.
    collector.stop();
    QCOMPARE(collector.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(hanging->isFinished(), waitMs);
    QVERIFY(hanging->error() != QNetworkReply::NoError);
    // Reads the attribute directly because httpStatus() would turn "no response" into 0. An
    // invalid value means that no status line arrived.
    QVERIFY(!hanging->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
}

void tst_Tools::collectorDiscards()
{
    TestEnvironment env;
    CollectorProcess collector({QStringLiteral("--discard")});
    QVERIFY(collector.start());

    QNetworkAccessManager manager;
    const QByteArray log = TestData::logWithEveryByte();
    std::unique_ptr<QNetworkReply> reply(postUpload(manager, collector.uploadUrl(), log, uploadFields()));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), waitMs);
    QCOMPARE(httpStatus(reply.get()), 200);
    QCOMPARE(collector.reports().size(), 0);

    // The collector counts part bodies only, without boundaries or part headers. Sizes are taken
    // after UTF-8 encoding: the remarks have 18 characters but 28 bytes, and all fields together
    // add 58 bytes to the log.
    qint64 partBytes = log.size();
    for (const auto &field : uploadFields())
        partBytes += field.second.toUtf8().size();
    QTRY_VERIFY_WITH_TIMEOUT(
        collector.output().contains(QStringLiteral("discarded: %1 bytes").arg(partBytes)), waitMs);
}

void tst_Tools::proxiesReachCollector_data()
{
    QTest::addColumn<bool>("socks");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // password is what the proxy demands and clientPassword what the client offers. They differ
    // only in the rows that must not pass.
    QTest::addColumn<QString>("clientPassword");
    QTest::addColumn<bool>("passes");
    const QString user = QStringLiteral("alice");
    const QString password = QStringLiteral("s3cret");
    QTest::newRow("tinyproxy, open") << false << QString() << QString() << QString() << true;
    QTest::newRow("tinyproxy, user and password") << false << user << password << password << true;
    QTest::newRow("tinyproxy, wrong password") << false << user << password << QStringLiteral("nope") << false;
    QTest::newRow("microsocks, open") << true << QString() << QString() << QString() << true;
    QTest::newRow("microsocks, user and password") << true << user << password << password << true;
    QTest::newRow("microsocks, wrong password") << true << user << password << QStringLiteral("nope") << false;
}

void tst_Tools::proxiesReachCollector()
{
    QFETCH(bool, socks);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, clientPassword);
    QFETCH(bool, passes);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    ProxyProcess proxy;
    // Empty credentials start the proxy open, as the "open" rows expect.
    QVERIFY(socks ? proxy.startMicrosocks(user, password) : proxy.startTinyproxy(user, password));

    QNetworkAccessManager manager;
    // Nothing is connected to the manager's proxyAuthenticationRequired signal, so a refused
    // password ends in an error and not in another attempt.
    manager.setProxy(QNetworkProxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy,
                                   QStringLiteral("127.0.0.1"), proxy.port(), user, clientPassword));
    std::unique_ptr<QNetworkReply> reply(
        postUpload(manager, collector.uploadUrl(), QByteArray("via proxy\n"), uploadFields()));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), waitMs);
    if (!passes) {
        QVERIFY(reply->error() != QNetworkReply::NoError);
        // Shows that the proxy stopped the request, and that Qt did not fall back to a direct
        // connection.
        QCOMPARE(collector.reports().size(), 0);
        // The checks below take the first report, which does not exist in this case.
        return;
    }
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(collector.reports().size(), 1);
    const StoredReport report(collector.reports().first());
    QCOMPARE(report.log(), QByteArray("via proxy\n"));
    // This proves that the upload really went through the proxy. A SOCKS proxy relays the bytes
    // without touching the HTTP headers, so it leaves no such mark.
    if (!socks) // tinyproxy marks what it forwards
        QVERIFY2(report.headers().contains("tinyproxy"), report.headers().constData());
}

// Creates a QCoreApplication, which gives the tests an event loop without needing a display. The
// moc include that follows is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_Tools)
#include "tst_tools.moc"
