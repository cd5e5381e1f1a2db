// The application object in this very process, in both of its roles: first
// as the daemon that listens, then, beside a running daemon, as a second
// instance. Each role gets the process's one shared HttpRequest.
#include "app/SingleApplication.h"
#include "support/DaemonProcess.h"
#include "support/TestEnvironment.h"
#include "util/HttpRequest.h"

#include <QLocalSocket>
#include <QtTest>

#include <memory>

class tst_SingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void firstInstanceListens();
    void secondInstanceStartsNoServer();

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

// No QTEST_MAIN: each test makes its own application object.
int main(int argc, char *argv[])
{
    tst_SingleApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleapplication.moc"
