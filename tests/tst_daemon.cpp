// The daemon binary as a child process, driven over its real local socket.
// Crash uploads reach a pelnora-collector that the report names as its HTTP
// proxy, so the daemon's built-in crash server address never matters.

#include "support/CollectorProcess.h"
#include "support/DaemonProcess.h"
#include "support/FaultHttpServer.h"
#include "support/ProcessWait.h"
#include "support/ProxyProcess.h"
#include "support/RawLocalClient.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTextCodec>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const int waitMs = 15000;
const char utf8Bom[] = "\xEF\xBB\xBF";
// Data rows are made before the collector runs; this port stands for its port.
const quint16 portMark = 65001;

// Puts the collector's port in place of portMark, in UTF-8 or UTF-16LE text.
QByteArray fillPort(QByteArray message, quint16 port)
{
    const QString mark = QString::number(portMark);
    const QString real = QString::number(port);
    return message.replace(mark.toUtf8(), real.toUtf8()).replace(TestData::utf16le(mark), TestData::utf16le(real));
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool sendQuit(const TestEnvironment &env)
{
    return SendTool::send(env.path(), {QStringLiteral("quit")}).exitCode == 0;
}

// A socket file at path that nobody listens on, as a killed daemon leaves it.
bool makeStaleSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (name.size() >= int(sizeof address.sun_path))
        return false;
    qstrcpy(address.sun_path, name.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound && QFile::exists(path);
}

QString queuedRemarks(int client)
{
    return QStringLiteral("queued report %1").arg(client);
}

// Raw clients that connected to a daemon one after another, and whether the
// daemon closed each connection after it had been written.
struct QueuedClients
{
    std::vector<std::unique_ptr<RawLocalClient>> connections;
    std::vector<bool> written;
    std::vector<bool> taken;
};

// One client for each letter, in order: r writes a crash report (remarks
// queuedRemarks(its index)), q a quit message, s nothing at all. None closes.
QueuedClients connectQueued(const DaemonProcess &daemon, const QByteArray &clients, quint16 collectorPort)
{
    QueuedClients queued;
    for (int i = 0; i < clients.size(); ++i) {
        const char kind = clients.at(i);
        const QByteArray message = kind == 'r' ? compact(TestData::proxiedCrash(collectorPort, queuedRemarks(i)))
            : kind == 'q'                      ? QByteArray("{\"type\":\"quit\"}")
                                               : QByteArray();
        queued.connections.push_back(
            std::make_unique<RawLocalClient>(QFile::encodeName(daemon.socketPath()), waitMs));
        RawLocalClient &client = *queued.connections.back();
        queued.written.push_back(client.isConnected() && client.write(message));
    }
    return queued;
}

// Blocks until the daemon has closed each connection, or it timed out.
void waitForHangUps(QueuedClients &queued)
{
    for (size_t i = 0; i < queued.connections.size(); ++i)
        queued.taken.push_back(queued.written[i] && queued.connections[i]->waitForHangUp());
}

} // namespace

class tst_Daemon : public QObject
{
    Q_OBJECT

private slots:
    void secondInstanceLeavesFirstRunning();
    void staleSocketFileIsReplaced_data();
    void staleSocketFileIsReplaced();
    void dispatch_data();
    void dispatch();
    void messageInPieces_data();
    void messageInPieces();
    void chineseText_data();
    void chineseText();
    void passwordNeverTraced_data();
    void passwordNeverTraced();
    void usedProxyPasswordNeverTraced_data();
    void usedProxyPasswordNeverTraced();
    void endToEnd();
    void crashThroughAuthenticatingProxy_data();
    void crashThroughAuthenticatingProxy();
    void quitDuringUploadKeepsReport_data();
    void quitDuringUploadKeepsReport();
    void quitKeepsQueuedReports_data();
    void quitKeepsQueuedReports();
    void newDaemonStartsWhileQueuedReportsAreRead();
};

void tst_Daemon::secondInstanceLeavesFirstRunning()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    DaemonProcess first(env.path());
    QVERIFY(first.start());
    QVERIFY(first.waitForListening(waitMs));
    // Only the user who runs the daemon may connect to it.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFile::permissions(first.socketPath()) & others, QFileDevice::Permissions());
    QVERIFY(QFile::permissions(first.socketPath()) & QFileDevice::WriteOwner);

    DaemonProcess second(env.path());
    QVERIFY(second.start());
    QVERIFY(second.waitForExit(waitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(second.trace().contains(QStringLiteral("连接成功")), qPrintable(second.trace()));
    QVERIFY2(!second.trace().contains(QStringLiteral("newLocalServer")), qPrintable(second.trace()));

    // The first saw the probe as a connection that brought no text.
    QVERIFY2(first.waitForTrace(QStringLiteral("data: \"\""), waitMs), qPrintable(first.trace()));
    QVERIFY(first.isRunning());
    QVERIFY(sendQuit(env));
    QVERIFY(first.waitForExit(waitMs));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
}

void tst_Daemon::staleSocketFileIsReplaced_data()
{
    QTest::addColumn<bool>("socketFile");
    QTest::newRow("socket file nobody listens on") << true;
    QTest::newRow("regular file") << false;
}

void tst_Daemon::staleSocketFileIsReplaced()
{
    QFETCH(bool, socketFile);
    TestEnvironment env;
    DaemonProcess daemon(env.path());
    if (socketFile)
        QVERIFY(makeStaleSocket(daemon.socketPath()));
    else
        QVERIFY(TestEnvironment::writeFile(daemon.socketPath(), QByteArray("left over\n")));

    QVERIFY(daemon.start());
    QVERIFY2(daemon.waitForListening(waitMs), qPrintable(daemon.trace()));
    QVERIFY(!daemon.trace().contains(QStringLiteral("连接成功")));
    QVERIFY(sendQuit(env));
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitCode(), 0);
}

void tst_Daemon::dispatch_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("uploads");
    QTest::addColumn<bool>("quits");

    QJsonObject bothWords = TestData::proxiedCrash(portMark, QStringLiteral("the app crashed"));
    bothWords.insert(QStringLiteral("type"), QStringLiteral("quit"));
    QJsonObject capital = TestData::proxiedCrash(portMark, QStringLiteral("Crash seen"));
    capital.insert(QStringLiteral("type"), QStringLiteral("Crash"));
    const QByteArray crash = compact(TestData::proxiedCrash(portMark));

    QTest::newRow("crash report") << crash << 1 << false;
    QTest::newRow("quit message") << QByteArray("{\"type\":\"quit\"}") << 0 << true;
    QTest::newRow("bare word quit") << QByteArray("quit") << 0 << true;
    QTest::newRow("both words: type quit, remarks crash") << compact(bothWords) << 1 << false;
    QTest::newRow("Crash with a capital") << compact(capital) << 0 << false;
    QTest::newRow("bare word crash") << QByteArray("crash") << 0 << false;
    QTest::newRow("cut JSON") << crash.left(crash.size() - 12) << 0 << false;
    QTest::newRow("trailing text after the object") << crash + " quit" << 0 << false;
    QTest::newRow("only a byte-order mark") << QByteArray(utf8Bom) << 0 << false;
    QTest::newRow("connects, sends nothing") << QByteArray() << 0 << false;
}

void tst_Daemon::dispatch()
{
    QFETCH(QByteArray, message);
    QFETCH(int, uploads);
    QFETCH(bool, quits);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    message = fillPort(message, collector.port());

    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(QByteArray("log for the dispatch\n")));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));

    QVERIFY(SendTool::sendRaw(env.path(), message));
    if (message.isEmpty())
        QVERIFY2(daemon.waitForTrace(QStringLiteral("data: \"\""), waitMs), qPrintable(daemon.trace()));

    if (quits) {
        QVERIFY(daemon.waitForExit(waitMs));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
        QCOMPARE(collector.reports().size(), 0);
        return;
    }

    // The daemon takes connections in order: once the follow-up report is
    // stored, anything the message itself started has been posted before it.
    const QString followUp = QStringLiteral("follow-up report");
    QVERIFY(SendTool::sendRaw(env.path(), compact(TestData::proxiedCrash(collector.port(), followUp))));
    QVERIFY(collector.waitForReports(uploads + 1, waitMs));
    QVERIFY(collector.reportWithRemarks(followUp).isValid());
    QCOMPARE(collector.reports().size(), uploads + 1);

    QVERIFY2(daemon.isRunning(), qPrintable(daemon.trace()));
    QVERIFY(sendQuit(env));
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitCode(), 0);
    QCOMPARE(daemon.trace().count(QStringLiteral("SingleApplication::newLocalConnection()")), 3);
    QCOMPARE(collector.reports().size(), uploads + 1);
}

void tst_Daemon::messageInPieces_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QList<int>>("cuts");      // where the client's writes split it
    QTest::addColumn<int>("gapMs");            // between two writes
    QTest::addColumn<bool>("clientCloses");    // else it waits for the daemon to close
    QTest::addColumn<QString>("uploaded");     // remarks of the report that goes out
    QTest::addColumn<bool>("quits");
    QTest::addColumn<bool>("overLimit");
    // Connections that each carry the message: a cut that depends on timing
    // shows in some of them.
    QTest::addColumn<int>("repeat");

    const auto crash = [](const QString &remarks) { return compact(TestData::proxiedCrash(portMark, remarks)); };
    const QString kb64 = QStringLiteral("64 kB ") + QString(64 * 1024, QLatin1Char('k'));
    const QString kb150 = QStringLiteral("150 kB ") + QString(150 * 1024, QLatin1Char('m'));
    QJsonObject overLimit = TestData::proxiedCrash(portMark, QString(1024 * 1024, QLatin1Char('o')));
    overLimit.insert(QStringLiteral("passWord"), QStringLiteral("Pw-over-limit-5e1d"));

    QTest::newRow("two writes back to back")
        << crash(QStringLiteral("two writes")) << QList<int>{40} << 0 << true
        << QStringLiteral("two writes") << false << false << 20;
    QTest::newRow("five writes 150 ms apart, cut inside strings")
        << crash(QStringLiteral("five writes")) << QList<int>{12, 50, 95, 140} << 150 << true
        << QStringLiteral("five writes") << false << false << 1;
    QTest::newRow("one write of 64 kB") << crash(kb64) << QList<int>() << 0 << true << kb64 << false
                                        << false << 20;
    QTest::newRow("one write of 150 kB") << crash(kb150) << QList<int>() << 0 << true << kb150 << false
                                         << false << 20;
    QTest::newRow("whole report, client waits for the daemon to close")
        << crash(QStringLiteral("left open")) << QList<int>{60} << 100 << false
        << QStringLiteral("left open") << false << false << 1;
    QTest::newRow("cut report, client never closes")
        << crash(QStringLiteral("never finished")).left(70) << QList<int>() << 0 << false << QString()
        << false << false << 1;
    QTest::newRow("report over the limit") << compact(overLimit) << QList<int>() << 0 << true << QString()
                                           << false << true << 1;
    QTest::newRow("plain quit in two writes")
        << QByteArray("quit") << QList<int>{2} << 200 << true << QString() << true << false << 1;
}

// However a client's writes reach the daemon, it takes the whole message,
// and a client that never closes holds it no longer than the read window.
void tst_Daemon::messageInPieces()
{
    QFETCH(QByteArray, message);
    QFETCH(QList<int>, cuts);
    QFETCH(int, gapMs);
    QFETCH(bool, clientCloses);
    QFETCH(QString, uploaded);
    QFETCH(bool, quits);
    QFETCH(bool, overLimit);
    QFETCH(int, repeat);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    message = fillPort(message, collector.port());
    const QList<QByteArray> pieces = RawLocalClient::piecesOf(message, cuts);

    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(QByteArray("log for the pieces\n")));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));

    const QByteArray socketPath = QFile::encodeName(daemon.socketPath());
    int connected = 0;
    int hungUp = 0;
    QVERIFY(ProcessWait::runBeside([&] {
        for (int round = 0; round < repeat; ++round) {
            RawLocalClient client(socketPath);
            connected += client.isConnected() && client.setSendBufferSize(16 * 1024) ? 1 : 0;
            // As a main application does, it connects, then makes its
            // message: the daemon is waiting for data when it comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                if (!client.write(pieces.at(i)))
                    break; // the daemon has stopped reading
            }
            if (!clientCloses)
                hungUp += client.waitForHangUp() ? 1 : 0;
        }
    }, waitMs));
    QCOMPARE(connected, repeat);
    QCOMPARE(hungUp, clientCloses ? 0 : repeat);

    if (quits) {
        QVERIFY2(daemon.waitForExit(waitMs), qPrintable(daemon.trace()));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
        return;
    }

    // The reports first: waiting for them also drains the long trace lines
    // that the daemon writes before it posts.
    const int uploads = uploaded.isEmpty() ? 0 : repeat;
    if (uploads > 0) {
        QVERIFY2(collector.waitForReports(uploads, waitMs), qPrintable(daemon.trace().right(2000)));
        QVERIFY(collector.reportWithRemarks(uploaded).isValid());
    }
    // Connections are taken in order: once the follow-up is stored, the
    // message above has been dealt with, and it started nothing more.
    const QString followUp = QStringLiteral("follow-up report");
    QVERIFY(SendTool::sendRaw(env.path(), compact(TestData::proxiedCrash(collector.port(), followUp))));
    QVERIFY2(collector.waitForReports(uploads + 1, waitMs), qPrintable(daemon.trace().right(2000)));
    QVERIFY(collector.reportWithRemarks(followUp).isValid());
    QCOMPARE(collector.reports().size(), uploads + 1);

    QVERIFY(sendQuit(env));
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitCode(), 0);
    const QString trace = daemon.trace();
    QCOMPARE(trace.count(QStringLiteral("SingleApplication::newLocalConnection()")), repeat + 2);
    // A text over the limit gets one line of its own and no "data:" line.
    QCOMPARE(trace.count(QStringLiteral("bytes dropped")), overLimit ? repeat : 0);
    QCOMPARE(trace.count(QStringLiteral("data: ")), (overLimit ? 0 : repeat) + 2);
    QVERIFY(!trace.contains(QStringLiteral("Pw-over-limit-5e1d")));
}

void tst_Daemon::chineseText_data()
{
    const QString remarks = QStringLiteral("程序崩溃了，请重新启动");
    const QByteArray utf8 = compact(TestData::proxiedCrash(portMark, remarks));

    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("UTF-8 with byte-order mark") << QByteArray(utf8Bom) + utf8 << remarks;
    // Without a mark the daemon decodes with the locale's codec, which the
    // child shares with this test.
    QTest::newRow("UTF-8 without byte-order mark")
        << utf8 << QJsonDocument::fromJson(QTextCodec::codecForLocale()->toUnicode(utf8).toUtf8())
                       .object()
                       .value(QStringLiteral("remarks"))
                       .toString();
    QTest::newRow("UTF-16LE with byte-order mark")
        << TestData::utf16leWithBom(QString::fromUtf8(utf8)) << remarks;
}

void tst_Daemon::chineseText()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    QVERIFY(!expected.isEmpty());
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    message = fillPort(message, collector.port());

    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(QByteArray("log\n")));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QVERIFY(SendTool::sendRaw(env.path(), message));
    QVERIFY2(collector.waitForReports(1, waitMs), qPrintable(daemon.trace()));

    const StoredReport report(collector.reports().first());
    QCOMPARE(report.field(QStringLiteral("remarks")), expected);
    QCOMPARE(report.field(QStringLiteral("clientVersion")), QStringLiteral("5.4.3"));
}

void tst_Daemon::passwordNeverTraced_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("secrets"); // none may reach the trace
    QTest::addColumn<QStringList>("visible"); // all must reach it

    const QStringList secret{QStringLiteral("Pa55w0rdXyz")};
    const QStringList visible{QStringLiteral("alice"), QStringLiteral("remark-text")};
    QTest::newRow("compact")
        << QByteArray("{\"type\":\"crash\",\"userName\":\"alice\",\"passWord\":\"Pa55w0rdXyz\",\"remarks\":\"remark-text\"}")
        << secret << visible;
    QTest::newRow("spacing and line breaks")
        << QByteArray("{ \"type\" : \"crash\" ,\n\t\"userName\" : \"alice\",\r\n  \"passWord\"   :\t\"Pa55w0rdXyz\" , \"remarks\":\"remark-text\" }")
        << secret << visible;
    QTest::newRow("password first")
        << QByteArray("{\"passWord\":\"Pa55w0rdXyz\",\"userName\":\"alice\",\"remarks\":\"remark-text\",\"type\":\"crash\"}")
        << secret << visible;
    QTest::newRow("escape inside the key")
        << QByteArray("{\"type\":\"crash\",\"userName\":\"alice\",\"pass\\u0057ord\":\"Pa55w0rdXyz\",\"remarks\":\"remark-text\"}")
        << secret << visible;
    QTest::newRow("escaped quotes in the value")
        << QByteArray("{\"type\":\"crash\",\"userName\":\"alice\",\"passWord\":\"Qv7k\\\"Zr9m\\\"Tw4p\",\"remarks\":\"remark-text\"}")
        << QStringList{QStringLiteral("Qv7k"), QStringLiteral("Zr9m"), QStringLiteral("Tw4p")} << visible;
    QTest::newRow("escapes in the value")
        << QByteArray("{\"type\":\"crash\",\"userName\":\"alice\",\"passWord\":\"\\u0050a55w0rdXyz\\\\Kj8t\",\"remarks\":\"remark-text\"}")
        << QStringList{QStringLiteral("a55w0rdXyz"), QStringLiteral("Kj8t")} << visible;
    QTest::newRow("cut inside the value")
        << QByteArray("{\"type\":\"crash\",\"userName\":\"alice\",\"remarks\":\"remark-text\",\"passWord\":\"Pa55w0rdXyz")
        << secret << visible;
    QTest::newRow("trailing garbage")
        << QByteArray("{\"type\":\"crash\",\"userName\":\"alice\",\"passWord\":\"Pa55w0rdXyz\",\"remarks\":\"remark-text\"} ]]garbage")
        << secret << (visible + QStringList{QStringLiteral("garbage")});
    QTest::newRow("not a crash report")
        << QByteArray("{\"type\":\"other\",\"userName\":\"alice\",\"passWord\":\"Pa55w0rdXyz\",\"remarks\":\"remark-text\"}")
        << secret << visible;
}

void tst_Daemon::passwordNeverTraced()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, secrets);
    QFETCH(QStringList, visible);
    TestEnvironment env;
    // No log file: a report that parses is dropped before any upload.
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));
    QVERIFY(SendTool::sendRaw(env.path(), message));
    QVERIFY(sendQuit(env));
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitCode(), 0);

    const QString trace = daemon.trace();
    QCOMPARE(trace.count(QStringLiteral("data: ")), 2);
    for (const QString &secret : secrets)
        QVERIFY2(!trace.contains(secret), qPrintable(trace));
    for (const QString &text : visible)
        QVERIFY2(trace.contains(text), qPrintable(text + QStringLiteral(" missing in\n") + trace));
}

void tst_Daemon::usedProxyPasswordNeverTraced_data()
{
    QTest::addColumn<QByteArray>("message"); // PORT stands for the proxy's port
    QTest::addColumn<QString>("visible");    // the trace shows the masked text

    const QByteArray head = R"({"type":"crash","proxyType":"1","host":"127.0.0.1","port":"PORT","userName":"u",)";
    QTest::newRow("array with a space under another key")
        << head + R"("realm":{"passWord":["a b"]},"passWord":"S3CRET-nested"})"
        << QStringLiteral(R"(\"realm\":{\"passWord\":***},\"passWord\":\"***\"})");
    QTest::newRow("duplicate key, the first an array")
        << head + R"("passWord":["x y"],"passWord":"S3CRET-nested"})"
        << QStringLiteral(R"(\"passWord\":***,\"passWord\":\"***\"})");
    QTest::newRow("duplicate key, the first an object with spaces")
        << head + R"("passWord":{"a":"b c","d":"e f"},"passWord":"S3CRET-nested"})"
        << QStringLiteral(R"(\"passWord\":***,\"passWord\":\"***\"})");
    QTest::newRow("duplicate key, the first escaped and an array")
        << head + R"("pass\u0057ord":["a b"],"passWord":"S3CRET-nested"})"
        << QStringLiteral(R"(\"pass\\u0057ord\":***,\"passWord\":\"***\"})");
}

// The proxy only lets the upload through with the password it was given, so
// an upload proves which value the daemon used; that value must not be traced.
void tst_Daemon::usedProxyPasswordNeverTraced()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, visible);
    const QString password = QStringLiteral("S3CRET-nested");
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy(QStringLiteral("u"), password, collector.port()));
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(QByteArray("proxied log\n")));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));

    QVERIFY(SendTool::sendRaw(env.path(), message.replace("PORT", QByteArray::number(proxy.port()))));
    QVERIFY2(collector.waitForReports(1, waitMs), qPrintable(proxy.log() + daemon.trace()));
    QVERIFY(sendQuit(env));
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitCode(), 0);

    const QString trace = daemon.trace();
    QVERIFY2(!trace.contains(password), qPrintable(trace));
    QVERIFY2(trace.contains(visible), qPrintable(visible + QStringLiteral(" missing in\n") + trace));
}

void tst_Daemon::endToEnd()
{
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    const QByteArray log = TestData::logWithEveryByte();
    QVERIFY(daemon.writeLog(log));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));

    const SendTool::Result sent = SendTool::send(
        env.path(),
        {QStringLiteral("crash"), QStringLiteral("clientVersion=2.0.1"),
         QStringLiteral("osVersion=Windows 11"), QStringLiteral("dongleID=DG-42"),
         QStringLiteral("remoteID=RM-7"), QStringLiteral("customerCode=CC-9"),
         QStringLiteral("remarks=end to end"), QStringLiteral("realm=ignored"),
         QStringLiteral("proxyType=1"), QStringLiteral("host=127.0.0.1"),
         QStringLiteral("port=") + QString::number(collector.port())});
    QCOMPARE(sent.exitCode, 0);
    QVERIFY2(collector.waitForReports(1, waitMs), qPrintable(daemon.trace()));

    const StoredReport report(collector.reports().first());
    QVERIFY(report.isValid());
    QVERIFY(report.log() == log);
    QCOMPARE(report.logFileName(), QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt"));
    const QJsonObject expectedFields{{QStringLiteral("clientVersion"), QStringLiteral("2.0.1")},
                                     {QStringLiteral("customerCode"), QStringLiteral("CC-9")},
                                     {QStringLiteral("dongleID"), QStringLiteral("DG-42")},
                                     {QStringLiteral("osVersion"), QStringLiteral("Windows 11")},
                                     {QStringLiteral("remarks"), QStringLiteral("end to end")},
                                     {QStringLiteral("remoteID"), QStringLiteral("RM-7")}};
    QCOMPARE(report.fields(), expectedFields);
    QCOMPARE(report.parts(),
             (QStringList{QStringLiteral("log"), QStringLiteral("clientVersion"),
                          QStringLiteral("customerCode"), QStringLiteral("dongleID"),
                          QStringLiteral("osVersion"), QStringLiteral("remarks"),
                          QStringLiteral("remoteID")}));
    QVERIFY2(report.requestLine().startsWith("POST http://"), report.requestLine().constData());
    QVERIFY2(report.requestLine().endsWith("/DorvikPelnoraV2/clientCrash/upload HTTP/1.1"),
             report.requestLine().constData());
    // A 200 answer's body is traced.
    QVERIFY2(daemon.waitForTrace(QStringLiteral("report stored"), waitMs), qPrintable(daemon.trace()));

    QVERIFY(sendQuit(env));
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
    QCOMPARE(collector.reports().size(), 1);
}

void tst_Daemon::crashThroughAuthenticatingProxy_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("firstKept");
    QTest::newRow("right password") << QStringLiteral("s3cret") << false;
    QTest::newRow("wrong password") << QStringLiteral("wrong") << true;
}

// A real HTTP proxy asking for a user and password, which hands every request
// on to the collector. A report that the proxy refuses is kept, and goes up
// with the settings of the next report once that one gets through.
void tst_Daemon::crashThroughAuthenticatingProxy()
{
    QFETCH(QString, password);
    QFETCH(bool, firstKept);
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy(QStringLiteral("alice"), QStringLiteral("s3cret"), collector.port()));
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(QByteArray("proxied log\n")));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));

    auto throughProxy = [&](const QString &remarks, const QString &passWord) {
        QJsonObject message = TestData::proxiedCrash(proxy.port(), remarks);
        message.insert(QStringLiteral("userName"), QStringLiteral("alice"));
        message.insert(QStringLiteral("passWord"), passWord);
        return compact(message);
    };
    QVERIFY(SendTool::sendRaw(env.path(), throughProxy(QStringLiteral("first"), password)));
    if (firstKept)
        QVERIFY2(daemon.waitForTrace(QStringLiteral("report kept in the outbox"), waitMs), qPrintable(daemon.trace()));
    QVERIFY(SendTool::sendRaw(env.path(), throughProxy(QStringLiteral("follow-up"), QStringLiteral("s3cret"))));
    QVERIFY2(collector.waitForReports(2, waitMs), qPrintable(proxy.log()));
    const QStringList reports = collector.reports();
    const StoredReport followUp = collector.reportWithRemarks(QStringLiteral("follow-up"));
    QVERIFY(followUp.isValid());
    QVERIFY2(followUp.headers().contains("tinyproxy"), followUp.headers().constData());
    QVERIFY(followUp.log() == "proxied log\n");
    const StoredReport first = collector.reportWithRemarks(QStringLiteral("first"));
    QVERIFY(first.isValid());
    QVERIFY(first.headers().contains("tinyproxy"));
    QVERIFY(first.log() == "proxied log\n");
    // The kept one goes after the report whose answer sent it; two that
    // both go through may arrive in either order.
    if (firstKept)
        QCOMPARE(StoredReport(reports.last()).field(QStringLiteral("remarks")), QStringLiteral("first"));

    QVERIFY(sendQuit(env));
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitCode(), 0);
    QCOMPARE(collector.reports().size(), 2);
}

void tst_Daemon::quitDuringUploadKeepsReport_data()
{
    QTest::addColumn<bool>("quitMidBody");
    QTest::newRow("quit while the body is half sent") << true;
    QTest::newRow("quit right after the report") << false;
}

// A quit while a report is being sent does not cut it off. The daemon gives
// up the server name and the lock at once, so that a new one can start and
// take reports meanwhile, and ends with 0 once its upload has ended.
void tst_Daemon::quitDuringUploadKeepsReport()
{
    QFETCH(bool, quitMidBody);
    TestEnvironment env;
    QVERIFY(env.isValid());
    // A slow crash server, reached as the report's HTTP proxy.
    FaultHttpServer slowServer(FaultHttpServer::Fault::StallMidBody);
    slowServer.setFaultAfter(1024 * 1024);
    QVERIFY(slowServer.listen());
    QSignalSpy stalled(&slowServer, &FaultHttpServer::stalledMidBody);

    DaemonProcess old(env.path());
    QVERIFY(old.start());
    QVERIFY(old.waitForListening(waitMs));
    const QByteArray line("a line of the crashed application's log\r\n");
    const QByteArray log = line.repeated(6 * 1024 * 1024 / line.size());
    QVERIFY(old.writeLog(log));
    QVERIFY(SendTool::sendRaw(env.path(), compact(TestData::proxiedCrash(slowServer.port(), QStringLiteral("in flight")))));
    if (quitMidBody)
        QVERIFY(stalled.wait(waitMs));
    QVERIFY(sendQuit(env));

    QVERIFY2(QTest::qWaitFor([&] {
        return !QFile::exists(old.lockPath()) && !QFile::exists(old.socketPath());
    }, waitMs), qPrintable(old.trace()));
    QVERIFY2(old.isRunning(), qPrintable(old.trace()));
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess successor(env.path());
    QVERIFY(successor.start());
    QVERIFY2(successor.waitForListening(waitMs), qPrintable(successor.trace()));
    QVERIFY(successor.writeLog("the successor's log\r\n"));
    QVERIFY(SendTool::sendRaw(env.path(), compact(TestData::proxiedCrash(collector.port(), QStringLiteral("successor")))));
    QVERIFY(collector.waitForReports(1, waitMs));
    QVERIFY(collector.reportWithRemarks(QStringLiteral("successor")).isValid());
    QVERIFY(old.isRunning());

    slowServer.resume();
    QTRY_COMPARE_WITH_TIMEOUT(slowServer.completeRequests(), 1, waitMs);
    QVERIFY(slowServer.announcedLength() > log.size());
    QVERIFY(slowServer.bodyTail().endsWith("--\r\n"));
    QVERIFY2(old.waitForExit(waitMs), qPrintable(old.trace()));
    QCOMPARE(old.exitStatus(), QProcess::NormalExit);
    QCOMPARE(old.exitCode(), 0);
    QVERIFY(successor.isRunning());
}

void tst_Daemon::quitKeepsQueuedReports_data()
{
    // The clients in the order they connect (see connectQueued).
    QTest::addColumn<QByteArray>("clients");
    // The daemon is stopped while they connect and write, so that all of
    // them wait for it; otherwise they race the quit.
    QTest::addColumn<bool>("daemonHeld");

    QTest::newRow("reports queued behind a quit") << QByteArray("qrrrr") << true;
    QTest::newRow("reports on both sides of a quit") << QByteArray("rrqrr") << true;
    QTest::newRow("a second quit among the queued reports") << QByteArray("qrrqrr") << true;
    QTest::newRow("a silent client among the queued reports") << QByteArray("qrsrr") << true;
    QTest::newRow("reports right behind a quit, daemon running") << QByteArray("qrrrrrrr") << false;
}

// A client whose connection the daemon has closed takes it that the daemon
// has its message. So the reports that were already waiting for the daemon
// when it quits are read and uploaded before it ends, not dropped with the
// server.
void tst_Daemon::quitKeepsQueuedReports()
{
    QFETCH(QByteArray, clients);
    QFETCH(bool, daemonHeld);
    TestEnvironment env;
    QVERIFY(env.isValid());
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(QByteArray("log of a queued report\n")));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));

    if (daemonHeld)
        QVERIFY(daemon.suspend());
    QueuedClients queued = connectQueued(daemon, clients, collector.port());
    if (daemonHeld)
        QVERIFY(daemon.resume());
    QVERIFY(ProcessWait::runBeside([&] { waitForHangUps(queued); }, 2 * waitMs));

    QVERIFY2(daemon.waitForExit(waitMs), qPrintable(daemon.trace()));
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
    QVERIFY(!QFile::exists(daemon.socketPath()));
    QVERIFY(!QFile::exists(daemon.lockPath()));
    // The daemon has waited for its uploads, and the collector stores a
    // report before it answers: whatever was taken is stored by now.
    int takenReports = 0;
    for (int i = 0; i < clients.size(); ++i) {
        if (clients.at(i) != 'r')
            continue;
        const bool taken = queued.taken[size_t(i)];
        if (daemonHeld)
            QVERIFY2(taken, qPrintable(queuedRemarks(i) + QStringLiteral(" was not taken")));
        QVERIFY2(collector.reportWithRemarks(queuedRemarks(i)).isValid() == taken,
                 qPrintable(queuedRemarks(i)
                            + (taken ? QStringLiteral(" was taken, but not stored\n")
                                     : QStringLiteral(" was stored, but not taken\n"))
                            + daemon.trace()));
        takenReports += taken ? 1 : 0;
    }
    QCOMPARE(collector.reports().size(), takenReports);
}

// While the quitting daemon still reads the connections that waited for it,
// a new daemon finds no server that answers, and the lock held: it waits,
// and takes over once the lock is let go, instead of taking the quitting
// one for a daemon that runs on.
void tst_Daemon::newDaemonStartsWhileQueuedReportsAreRead()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess old(env.path());
    QVERIFY(old.writeLog(QByteArray("log of a queued report\n")));
    QVERIFY(old.start());
    QVERIFY(old.waitForListening(waitMs));

    QVERIFY(old.suspend());
    const QByteArray clients("qrsr");
    QueuedClients queued = connectQueued(old, clients, collector.port());
    QVERIFY(old.resume());
    // The first report behind the quit is read; the silent client next to
    // it holds the daemon for a second, and now stops it in the middle.
    QVERIFY2(old.waitForTrace(queuedRemarks(1), waitMs), qPrintable(old.trace()));
    QVERIFY(old.suspend());
    QVERIFY2(QFile::exists(old.lockPath()), "the daemon had let the lock go before it could be stopped");

    DaemonProcess successor(env.path());
    QVERIFY(successor.start());
    const QString waitingForHolder = QStringLiteral("another daemon holds the lock and does not answer yet");
    QVERIFY2(QTest::qWaitFor([&] { return successor.trace().contains(waitingForHolder) || !successor.isRunning(); },
                             waitMs),
             qPrintable(successor.trace()));
    QVERIFY(old.resume());
    QVERIFY2(successor.waitForListening(waitMs), qPrintable(successor.trace()));
    QVERIFY(ProcessWait::runBeside([&] { waitForHangUps(queued); }, 2 * waitMs));

    QVERIFY2(old.waitForExit(waitMs), qPrintable(old.trace()));
    QCOMPARE(old.exitStatus(), QProcess::NormalExit);
    QCOMPARE(old.exitCode(), 0);
    for (const int report : {1, 3}) {
        QVERIFY(queued.taken[size_t(report)]);
        QVERIFY2(collector.reportWithRemarks(queuedRemarks(report)).isValid(), qPrintable(old.trace()));
    }
    QCOMPARE(collector.reports().size(), 2);
    QVERIFY(successor.isRunning());
}

QTEST_GUILESS_MAIN(tst_Daemon)
#include "tst_daemon.moc"
