// The application object in this very process, in both of its roles: first
// as the daemon that listens, then, beside a running daemon, as a second
// instance. Each role gets the process's one shared HttpRequest.
#include "app/SingleApplication.h"
#include "outbox/Outbox.h"
#include "support/DaemonProcess.h"
#include "support/HttpCaptureServer.h"
#include "support/MessageCapture.h"
#include "support/RawLocalClient.h"
#include "support/SendTool.h"
#include "support/TestEnvironment.h"
#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"
#include "util/HttpRequest.h"

#include <QLocalSocket>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <future>
#include <memory>

class tst_SingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void firstInstanceListens();
    void secondInstanceStartsNoServer();
    void quitTakenBeforeEventLoopEndsIt();
    void reportEndedBeforeWindowShowsItOnceSet();
    void eachReportBringsWindowBack();
    void unansweredReportKeptAndSentAgainWithoutWindow();

private:
    static std::unique_ptr<SingleApplication> makeApplication();
    // The application's notice window, made hidden.
    static std::unique_ptr<NoticeWindow> hiddenWindow(SingleApplication &app);
};

std::unique_ptr<SingleApplication> tst_SingleApplication::makeApplication()
{
    static int argc = 1;
    static char name[] = "tst_singleapplication";
    static char *argv[] = {name, nullptr};
    return std::make_unique<SingleApplication>(argc, argv);
}

std::unique_ptr<NoticeWindow> tst_SingleApplication::hiddenWindow(SingleApplication &app)
{
    std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1920);
    window->hide();
    app.setMainWindow(window.get());
    return window;
}

void tst_SingleApplication::firstInstanceListens()
{
    TestEnvironment env;
    const std::unique_ptr<SingleApplication> app = makeApplication();
    QVERIFY(!app->isRunning());
    QVERIFY(app->sharedHttpRequest());
    QCOMPARE(app->sharedHttpRequest(), HttpRequest::getInstance());

    QLocalSocket client;
    client.connectToServer(QStringLiteral("PelnoraDaemon"));
    QVERIFY(client.waitForConnected(5000));
}

void tst_SingleApplication::secondInstanceStartsNoServer()
{
    TestEnvironment env;
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(15000));
    HttpRequest *const before = HttpRequest::getInstance();

    const std::unique_ptr<SingleApplication> app = makeApplication();
    QVERIFY(app->isRunning());
    // Still the one instance of this process: it is made once and never replaced.
    QCOMPARE(app->sharedHttpRequest(), before);
    QVERIFY(daemon.waitForTrace(QStringLiteral("data: \"\""), 15000));
    QVERIFY(daemon.isRunning());
}

// Start-up handles events before the event loop runs (making the window
// does). A quit message taken then must still end the loop once it runs.
void tst_SingleApplication::quitTakenBeforeEventLoopEndsIt()
{
    TestEnvironment env;
    const std::unique_ptr<SingleApplication> app = makeApplication();
    QVERIFY(!app->isRunning());

    QProcess sender;
    SendTool::start(sender, env.path(), {QStringLiteral("quit")});
    // pelnora-send ends once the daemon has read the message and closed the
    // connection; events are handled meanwhile, but no event loop runs.
    QDeadlineTimer deadline(15000);
    while (sender.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        sender.waitForFinished(10);
    }
    QCOMPARE(sender.exitCode(), 0);
    // Start-up goes on handling events for a while.
    for (int round = 0; round < 5; ++round)
        QCoreApplication::processEvents();

    QTimer::singleShot(5000, app.get(), [&app] { app->exit(1); }); // the quit was lost
    QCOMPARE(app->exec(), 0);
}

// A report sent to the application object in this process, uploaded to a
// capture server that it names as its HTTP proxy. The log lies where the
// daemon's relative log path points from the folder this sets as current.
class ReportSender
{
public:
    explicit ReportSender(const TestEnvironment &env)
        : mEnv(env)
        , mOldCurrent(QDir::currentPath())
    {
        mValid = QDir::setCurrent(env.path())
                 && TestEnvironment::writeFile(QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt"), "crash log\n");
    }
    ~ReportSender() { QDir::setCurrent(mOldCurrent); }

    // After the application object: the server's notifiers need it.
    bool listen()
    {
        mServer.setResponse(200, "stored");
        return mValid && mServer.listen();
    }
    const HttpCaptureServer &server() const { return mServer; }

    // Sends while this thread handles events, as the daemon's must to read
    // it; no event loop need run. The proxy is the capture server unless a
    // port is given.
    bool send(const QByteArray &remarks, quint16 proxyPort = 0)
    {
        QProcess sender;
        SendTool::start(sender, mEnv.path(), {QStringLiteral("--raw")});
        sender.write("{\"type\":\"crash\",\"remarks\":\"" + remarks + "\"," + proxyKeys(proxyPort) + "}");
        sender.closeWriteChannel();
        return QTest::qWaitFor([&] { return sender.state() == QProcess::NotRunning; }, 15000)
               && sender.exitStatus() == QProcess::NormalExit && sender.exitCode() == 0;
    }

    // This process asks to be watched, from another thread while this one
    // handles events, naming the capture server as its proxy.
    bool sendWatchRequest()
    {
        const QByteArray path = QFile::encodeName(mEnv.path() + QStringLiteral("/PelnoraDaemon"));
        const QByteArray request = "{\"type\":\"watch\",\"pid\":\""
                                   + QByteArray::number(QCoreApplication::applicationPid()) + "\"," + proxyKeys(0)
                                   + "}";
        std::future<bool> sent = std::async(std::launch::async, [path, request] {
            RawLocalClient client(path, 15000);
            return client.isConnected() && client.write(request) && client.waitForHangUp();
        });
        return QTest::qWaitFor([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               20000)
               && sent.get();
    }

    QStringList keptFiles() const
    {
        const QString folder = Outbox::folderFor(QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt"));
        return QDir(folder).entryList({QStringLiteral("*") + Outbox::suffix}, QDir::Files);
    }

private:
    QByteArray proxyKeys(quint16 port) const
    {
        return "\"proxyType\":\"1\",\"host\":\"127.0.0.1\",\"port\":\""
               + QByteArray::number(port ? port : mServer.port()) + '"';
    }

    const TestEnvironment &mEnv;
    QString mOldCurrent;
    HttpCaptureServer mServer;
    bool mValid = false;
};

// On Windows making the window handles events, so a report sent the moment
// the server listens may be uploaded before main() has set the window. The
// window then shows as soon as it is set.
void tst_SingleApplication::reportEndedBeforeWindowShowsItOnceSet()
{
    TestEnvironment env;
    ReportSender reports(env);
    MessageCapture trace;
    const std::unique_ptr<SingleApplication> app = makeApplication();
    QVERIFY(!app->isRunning());
    QVERIFY(reports.listen());

    QVERIFY(reports.send("early"));
    // The answer's body in the trace says that the request has ended.
    QVERIFY(QTest::qWaitFor([&] {
        return trace.lines(QtDebugMsg).join(QLatin1Char('\n')).contains(QLatin1String("\"stored\""));
    }, 15000));
    QCOMPARE(reports.server().requests().size(), 1);

    const std::unique_ptr<NoticeWindow> window = NoticeWindowFactory::create(1920);
    window->hide();
    app->setMainWindow(window.get());
    QTRY_VERIFY(window->isVisible());
}

// Each report's end brings the window up again: restored if the user
// minimized it, shown if relaunch hid it, and made active.
void tst_SingleApplication::eachReportBringsWindowBack()
{
    TestEnvironment env;
    ReportSender reports(env);
    const std::unique_ptr<SingleApplication> app = makeApplication();
    QVERIFY(reports.listen());
    const std::unique_ptr<NoticeWindow> window = hiddenWindow(*app);
    QVERIFY(!window->isVisible());

    QVERIFY(reports.send("first"));
    QTRY_VERIFY(window->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->setWindowState(Qt::WindowMinimized);
    QTRY_VERIFY(window->isMinimized());

    QVERIFY(reports.send("second"));
    QTRY_VERIFY(!window->isMinimized());
    QVERIFY(window->isVisible());
    QTRY_VERIFY(window->isActiveWindow());

    window->hide();
    QVERIFY(reports.send("third"));
    QTRY_VERIFY(window->isVisible());
    QCOMPARE(reports.server().requests().size(), 3);
}

// A report that gets no answer still brings the window up, and is kept. Sent
// again once this process asks to be watched with a proxy that works, it
// goes up without a window: the user has seen one for it.
void tst_SingleApplication::unansweredReportKeptAndSentAgainWithoutWindow()
{
    TestEnvironment env;
    ReportSender reports(env);
    const std::unique_ptr<SingleApplication> app = makeApplication();
    QVERIFY(reports.listen());
    const std::unique_ptr<NoticeWindow> window = hiddenWindow(*app);

    QVERIFY(reports.send("kept", TestEnvironment::freeLoopbackPort()));
    QTRY_VERIFY(window->isVisible());
    QTRY_COMPARE(reports.keptFiles().size(), 1);
    QCOMPARE(reports.server().requests().size(), 0);

    window->hide();
    QVERIFY(reports.sendWatchRequest());
    QTRY_COMPARE(reports.server().requests().size(), 1);
    QVERIFY(reports.server().requests().first().body.contains("kept"));
    QTRY_VERIFY(reports.keptFiles().isEmpty());
    // The kept report leaves the outbox where its upload ends.
    for (int round = 0; round < 5; ++round)
        QCoreApplication::processEvents();
    QVERIFY(!window->isVisible());
}

// No QTEST_MAIN: each test makes its own application object.
int main(int argc, char *argv[])
{
    tst_SingleApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleapplication.moc"
