// Two users of one Windows machine, as two wine prefixes (each its own
// profile and its own wine session) that share the folder of the log,
// C:/Pelnora/Log, as users share it on Windows. Each user's daemon keeps
// its reports in its own profile and sends only those. A Linux program: it
// drives PelnoraDaemon.exe and pelnora-send.exe under wine, against the
// collector that tests/windows/servers.sh runs (PELNORA_WINE_DAEMON,
// PELNORA_WINE_SEND, PELNORA_WINE_SERVERS, WINEPREFIX name them).

#include "support/DaemonSteps.h"
#include "support/KeptFiles.h"
#include "support/ProcessWait.h"
#include "support/StoredReport.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString wine = QStringLiteral("/usr/lib/wine/wine64");
const int waitMs = 60000;

QString setting(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// One user: a wine prefix, and a daemon running in it.
class WineUser
{
public:
    // ownsSession: the prefix's wine session is this object's, to end with it.
    WineUser(const QString &prefix, const QString &work, bool ownsSession)
        : mPrefix(prefix)
        , mWork(work)
        , mOwnsSession(ownsSession)
    {
    }
    ~WineUser()
    {
        quit();
        if (!mOwnsSession)
            return;
        QProcess server;
        server.setProcessEnvironment(environment());
        server.start(QStringLiteral("/usr/lib/wine/wineserver"), {QStringLiteral("-k")});
        server.waitForFinished(30000);
    }

    QString outbox() const
    {
        const QDir users(mPrefix + QStringLiteral("/drive_c/users"));
        for (const QString &name : users.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (name != QLatin1String("Public"))
                return users.filePath(name + QStringLiteral("/AppData/Local/Pelnora/outbox"));
        }
        return QString();
    }

    bool startDaemon()
    {
        mDaemon.setProcessEnvironment(environment());
        mDaemon.setWorkingDirectory(mWork);
        mDaemon.setStandardOutputFile(mWork + QStringLiteral("/daemon.out"));
        mDaemon.setStandardErrorFile(mWork + QStringLiteral("/daemon.err"));
        mDaemon.setStandardInputFile(QProcess::nullDevice());
        mDaemon.start(wine, {setting("PELNORA_WINE_DAEMON")});
        // An empty message is taken once a daemon listens.
        return mDaemon.waitForStarted(10000)
               && QTest::qWaitFor([this] { return send(QByteArray()) || mDaemon.state() == QProcess::NotRunning; },
                                  waitMs)
               && mDaemon.state() == QProcess::Running;
    }

    bool send(const QByteArray &message)
    {
        QProcess sender;
        sender.setProcessEnvironment(environment());
        sender.setWorkingDirectory(mWork);
        sender.start(wine, {setting("PELNORA_WINE_SEND"), QStringLiteral("--raw")});
        if (!sender.waitForStarted(10000))
            return false;
        sender.write(message);
        sender.closeWriteChannel();
        if (!sender.waitForFinished(30000)) {
            ProcessWait::stop(sender);
            return false;
        }
        return sender.exitStatus() == QProcess::NormalExit && sender.exitCode() == 0;
    }

    QString trace() const { return QString::fromUtf8(TestEnvironment::readFile(mWork + QStringLiteral("/daemon.err"))); }
    bool waitForTrace(const QString &text)
    {
        return QTest::qWaitFor([&] { return trace().contains(text); }, waitMs);
    }

    void quit()
    {
        if (mDaemon.state() == QProcess::NotRunning)
            return;
        send(DaemonSteps::compact(QJsonObject{{QStringLiteral("type"), QStringLiteral("quit")}}));
        if (!mDaemon.waitForFinished(30000))
            ProcessWait::stop(mDaemon);
    }

private:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WINEPREFIX"), mPrefix);
        env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        return env;
    }

    QString mPrefix;
    QString mWork;
    bool mOwnsSession;
    QProcess mDaemon;
};

QStringList reportsWithRemarks(const QString &root, const QString &remarks)
{
    QStringList found;
    const QDir dir(root);
    for (const QString &name : dir.entryList({QStringLiteral("report-*")}, QDir::Dirs, QDir::Name)) {
        if (StoredReport(dir.filePath(name)).field(QStringLiteral("remarks")) == remarks)
            found << dir.filePath(name);
    }
    return found;
}

} // namespace

class tst_WineUsers : public QObject
{
    Q_OBJECT

private slots:
    void eachUserSendsOwnReports();
};

// The first user's daemon keeps a report it cannot send. The second user's
// daemon, on the same machine and sending fine, never sends it; the first
// user's daemon does, once it can.
void tst_WineUsers::eachUserSendsOwnReports()
{
    const QString firstPrefix = setting("WINEPREFIX");
    QSettings servers(setting("PELNORA_WINE_SERVERS"), QSettings::IniFormat);
    const int collector = servers.value(QStringLiteral("servers/crashPort")).toInt();
    const QString reports = servers.value(QStringLiteral("servers/reports")).toString().mid(2);
    QVERIFY2(!firstPrefix.isEmpty() && collector > 0, "run by the wine suite, with its servers");

    // The second user: a copy of the first user's prefix, whose C:/Pelnora
    // is the first one's.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString secondPrefix = scratch.filePath(QStringLiteral("second-user"));
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), firstPrefix, secondPrefix}), 0);
    const QString shared = firstPrefix + QStringLiteral("/drive_c/Pelnora");
    QVERIFY(QDir().mkpath(shared + QStringLiteral("/Log")));
    QVERIFY(QDir(secondPrefix + QStringLiteral("/drive_c/Pelnora")).removeRecursively());
    QVERIFY(QFile::link(shared, secondPrefix + QStringLiteral("/drive_c/Pelnora")));
    QVERIFY(TestEnvironment::writeFile(shared + QStringLiteral("/Log/PelnoraLog.txt"), "one machine's log\r\n"));
    QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("first"))));
    QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("second"))));

    WineUser first(firstPrefix, scratch.filePath(QStringLiteral("first")), false);
    WineUser second(secondPrefix, scratch.filePath(QStringLiteral("second")), true);
    QVERIFY(QDir(first.outbox()).removeRecursively() && QDir(second.outbox()).removeRecursively());
    QVERIFY(first.startDaemon());
    QVERIFY(first.send(DaemonSteps::compact(
        DaemonSteps::proxiedCrash(TestEnvironment::freeLoopbackPort(), QStringLiteral("the first user's")))));
    QVERIFY2(first.waitForTrace(QStringLiteral("it stays in the outbox")), qPrintable(first.trace()));
    QCOMPARE(KeptFiles::list(first.outbox()).size(), 1);

    QVERIFY(second.startDaemon());
    QVERIFY(second.send(
        DaemonSteps::compact(DaemonSteps::proxiedCrash(quint16(collector), QStringLiteral("the second user's")))));
    QVERIFY2(QTest::qWaitFor([&] { return !reportsWithRemarks(reports, QStringLiteral("the second user's")).isEmpty(); },
                             waitMs),
             qPrintable(second.trace()));
    // Its upload was answered: it sends what it keeps, which is nothing.
    QVERIFY(second.waitForTrace(QStringLiteral("it leaves the outbox")));
    QTest::qWait(2000);
    QVERIFY2(reportsWithRemarks(reports, QStringLiteral("the first user's")).isEmpty(), qPrintable(second.trace()));
    QCOMPARE(KeptFiles::list(first.outbox()).size(), 1);
    second.quit();

    QVERIFY(first.send(
        DaemonSteps::compact(DaemonSteps::proxiedCrash(quint16(collector), QStringLiteral("the first user's, later")))));
    QVERIFY2(QTest::qWaitFor([&] { return !reportsWithRemarks(reports, QStringLiteral("the first user's")).isEmpty(); },
                             waitMs),
             qPrintable(first.trace()));
    QTRY_VERIFY_WITH_TIMEOUT(KeptFiles::list(first.outbox()).isEmpty(), waitMs);
    first.quit();
    QCOMPARE(reportsWithRemarks(reports, QStringLiteral("the first user's")).size(), 1);
    QCOMPARE(reportsWithRemarks(reports, QStringLiteral("the second user's")).size(), 1);
}

QTEST_GUILESS_MAIN(tst_WineUsers)
#include "tst_wineusers.moc"
