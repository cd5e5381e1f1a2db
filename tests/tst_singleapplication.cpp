// The application object in this very process, in both of its roles: first
// as the daemon that listens, then, beside a running daemon, as a second
// instance. Each role gets the process's one shared HttpRequest.
#include "app/SingleApplication.h"
#include "support/DaemonProcess.h"
#include "support/SendTool.h"
#include "support/TestEnvironment.h"
#include "util/HttpRequest.h"

#include <QLocalSocket>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <memory>

class tst_SingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void firstInstanceListens();
    void secondInstanceStartsNoServer();
    void quitTakenBeforeEventLoopEndsIt();

private:
    static std::unique_ptr<SingleApplication> makeApplication();
};

std::unique_ptr<SingleApplication> tst_SingleApplication::makeApplication()
{
    static int argc = 1;
    static char name[] = "tst_singleapplication";
    static char *argv[] = {name, nullptr};
    return std::make_unique<SingleApplication>(argc, argv);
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

// No QTEST_MAIN: each test makes its own application object.
int main(int argc, char *argv[])
{
    tst_SingleApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleapplication.moc"
