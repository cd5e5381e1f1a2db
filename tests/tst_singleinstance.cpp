// Exactly one daemon per user, whatever the timing: real daemon binaries
// started together in one TMPDIR, one held in the middle of taking or
// giving up the server name while another starts, and locks left behind.

#include "support/CallGate.h"
#include "support/DaemonProcess.h"
#include "support/SendTool.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLockFile>
#include <QTest>

#include <memory>
#include <vector>

namespace {

const int waitMs = 30000;
const QString waitingForHolder = QStringLiteral("another daemon holds the lock and does not answer yet");

using Daemons = std::vector<std::unique_ptr<DaemonProcess>>;

// Who left the lock file behind.
enum class LockHolder { KilledDaemon, EndedProcess, ProcessOfAnotherProgram, NewDaemonItself };

int runningCount(const Daemons &daemons)
{
    int running = 0;
    for (const auto &daemon : daemons)
        running += daemon->isRunning() ? 1 : 0;
    return running;
}

// Waits until no more than one is left running; that one, if any.
DaemonProcess *waitForSurvivor(const Daemons &daemons)
{
    if (!QTest::qWaitFor([&] { return runningCount(daemons) <= 1; }, waitMs))
        return nullptr;
    DaemonProcess *survivor = nullptr;
    for (const auto &daemon : daemons) {
        if (daemon->isRunning()) {
            if (survivor)
                return nullptr;
            survivor = daemon.get();
        }
    }
    return survivor;
}

QString traces(const Daemons &daemons)
{
    QString all;
    for (const auto &daemon : daemons)
        all += QStringLiteral("---- daemon\n") + daemon->trace();
    return all;
}

// The process id of a program that has run and ended.
qint64 endedProcessId()
{
    QProcess process;
    process.start(QStringLiteral(PELNORA_BIN_DIR "/pelnora-send"), {QStringLiteral("--help")});
    if (!process.waitForStarted(waitMs))
        return 0;
    const qint64 pid = process.processId();
    return process.waitForFinished(waitMs) ? pid : 0;
}

} // namespace

class tst_SingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void simultaneousStarts();
    void raceWindowHeldOpen_data();
    void raceWindowHeldOpen();
    void staleLockIsTakenOver_data();
    void staleLockIsTakenOver();
    void liveLockHolderWithoutServer_data();
    void liveLockHolderWithoutServer();

private:
    // The one daemon left must take messages, and a quit must leave nothing.
    static void quitSurvivor(const TestEnvironment &env, DaemonProcess &survivor);
};

void tst_SingleInstance::quitSurvivor(const TestEnvironment &env, DaemonProcess &survivor)
{
    const SendTool::Result sent = SendTool::send(env.path(), {QStringLiteral("quit")});
    QVERIFY2(sent.exitCode == 0, sent.err.constData());
    QVERIFY(survivor.waitForExit(waitMs));
    QCOMPARE(survivor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(survivor.exitCode(), 0);
    QVERIFY(!QFile::exists(survivor.socketPath()));
    QVERIFY(!QFile::exists(survivor.lockPath()));
}

// Launched together, as two starts of the main application may do; a few
// rounds, for the window each start leaves is short.
void tst_SingleInstance::simultaneousStarts()
{
    for (int round = 0; round < 5; ++round) {
        TestEnvironment env;
        QVERIFY(env.isValid());
        Daemons daemons;
        for (int i = 0; i < 8; ++i)
            daemons.push_back(std::make_unique<DaemonProcess>(env.path()));
        for (const auto &daemon : daemons)
            QVERIFY(daemon->start());

        DaemonProcess *const survivor = waitForSurvivor(daemons);
        QVERIFY2(survivor, qPrintable(traces(daemons)));
        QVERIFY2(survivor->waitForListening(waitMs), qPrintable(survivor->trace()));
        for (const auto &daemon : daemons) {
            if (daemon.get() == survivor)
                continue;
            QCOMPARE(daemon->exitStatus(), QProcess::NormalExit);
            QCOMPARE(daemon->exitCode(), 0);
            QVERIFY2(!daemon->trace().contains(QStringLiteral("newLocalServer")), qPrintable(daemon->trace()));
        }
        quitSurvivor(env, *survivor);
        if (QTest::currentTestFailed())
            return;
    }
}

void tst_SingleInstance::raceWindowHeldOpen_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<bool>("firstQuits");
    // The first daemon has bound its socket and is about to rename it onto
    // the name when the second starts.
    QTest::newRow("second starts while the first takes the name")
        << int(CallGate::Call::Rename) << false;
    // The first has been told to quit and has closed its socket, but not yet
    // removed the name, when the second starts.
    QTest::newRow("second starts while the first gives the name up")
        << int(CallGate::Call::Unlink) << true;
}

void tst_SingleInstance::raceWindowHeldOpen()
{
    QFETCH(int, call);
    QFETCH(bool, firstQuits);
    TestEnvironment env;
    QVERIFY(env.isValid());
    CallGate gate{CallGate::Call(call)};
    QVERIFY(gate.isValid());
    Daemons daemons;
    daemons.push_back(std::make_unique<DaemonProcess>(env.path()));
    DaemonProcess &first = *daemons.front();
    gate.arm(first);
    QVERIFY(first.start());
    if (firstQuits) {
        QVERIFY(first.waitForListening(waitMs));
        QCOMPARE(SendTool::send(env.path(), {QStringLiteral("quit")}).exitCode, 0);
    }
    QVERIFY2(gate.waitUntilHeld(waitMs), qPrintable(first.trace()));

    daemons.push_back(std::make_unique<DaemonProcess>(env.path()));
    DaemonProcess &second = *daemons.back();
    QVERIFY(second.start());
    // Until the second has either taken the name, or is waiting on the first.
    QVERIFY(QTest::qWaitFor([&] {
        return second.socketIsNew() || second.trace().contains(waitingForHolder) || !second.isRunning();
    }, waitMs));
    gate.open();

    DaemonProcess *const survivor = waitForSurvivor(daemons);
    QVERIFY2(survivor, qPrintable(traces(daemons)));
    QCOMPARE(survivor, firstQuits ? &second : &first);
    for (const auto &daemon : daemons) {
        if (daemon.get() == survivor)
            continue;
        QCOMPARE(daemon->exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon->exitCode(), 0);
    }
    QVERIFY2(survivor->waitForListening(waitMs), qPrintable(traces(daemons)));
    quitSurvivor(env, *survivor);
}

void tst_SingleInstance::staleLockIsTakenOver_data()
{
    QTest::addColumn<int>("holder");
    QTest::newRow("lock of a daemon that was killed") << int(LockHolder::KilledDaemon);
    QTest::newRow("lock of a process that has ended") << int(LockHolder::EndedProcess);
    // The PID was given again, to a program that is not a daemon.
    QTest::newRow("lock whose PID runs another program") << int(LockHolder::ProcessOfAnotherProgram);
    // A daemon killed in an earlier boot, PID namespace or wine session had
    // the PID that the new one gets.
    QTest::newRow("lock that names the new daemon's own PID") << int(LockHolder::NewDaemonItself);
}

void tst_SingleInstance::staleLockIsTakenOver()
{
    QFETCH(int, holder);
    TestEnvironment env;
    QVERIFY(env.isValid());
    DaemonProcess daemon(env.path());

    if (LockHolder(holder) == LockHolder::KilledDaemon) {
        DaemonProcess killed(env.path());
        QVERIFY(killed.start());
        QVERIFY(killed.waitForListening(waitMs));
        killed.kill();
        QVERIFY(!killed.isRunning());
    } else if (LockHolder(holder) == LockHolder::NewDaemonItself) {
        // The shell writes its own PID into the lock, then execs the daemon.
        const QByteArray content =
            TestData::lockFileNaming(env.path() + QStringLiteral("/scratch.lock"), 0, "PelnoraDaemon");
        const QString rest = env.path() + QStringLiteral("/lock-after-pid");
        QVERIFY(TestEnvironment::writeFile(rest, content.mid(content.indexOf('\n') + 1)));
        daemon.setLaunchPrelude(QStringLiteral("{ echo $$; cat '%1'; } > '%2'").arg(rest, daemon.lockPath()));
    } else {
        const qint64 pid = LockHolder(holder) == LockHolder::EndedProcess
            ? endedProcessId()
            : QCoreApplication::applicationPid();
        QVERIFY(pid > 0);
        const QByteArray content =
            TestData::lockFileNaming(env.path() + QStringLiteral("/scratch.lock"), pid, "PelnoraDaemon");
        QVERIFY(!content.isEmpty());
        QVERIFY(TestEnvironment::writeFile(daemon.lockPath(), content));
    }
    QVERIFY(LockHolder(holder) == LockHolder::NewDaemonItself || QFile::exists(daemon.lockPath()));
    QVERIFY(daemon.start());
    QVERIFY2(daemon.waitForListening(waitMs), qPrintable(daemon.trace()));
    QVERIFY2(!daemon.trace().contains(waitingForHolder), qPrintable(daemon.trace()));
    quitSurvivor(env, daemon);
}

void tst_SingleInstance::liveLockHolderWithoutServer_data()
{
    QTest::addColumn<bool>("letsGo");
    QTest::newRow("holder lets go") << true;
    QTest::newRow("holder keeps it") << false;
}

// A live holder of the lock that does not listen is a daemon starting up or
// shutting down: the new one waits for it, and never listens beside it. One
// that neither answers nor lets go in time is no daemon the new one can
// count on: it ends with a failure, not as a second instance would.
void tst_SingleInstance::liveLockHolderWithoutServer()
{
    QFETCH(bool, letsGo);
    TestEnvironment env;
    QVERIFY(env.isValid());
    DaemonProcess daemon(env.path());
    QLockFile holder(daemon.lockPath());
    QVERIFY(holder.tryLock());

    QVERIFY(daemon.start());
    QVERIFY2(daemon.waitForTrace(waitingForHolder, waitMs), qPrintable(daemon.trace()));
    if (letsGo) {
        holder.unlock();
        QVERIFY2(daemon.waitForListening(waitMs), qPrintable(daemon.trace()));
        quitSurvivor(env, daemon);
        return;
    }
    QVERIFY(daemon.waitForExit(waitMs));
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 1);
    QVERIFY2(daemon.trace().contains(QStringLiteral("did not answer in time")), qPrintable(daemon.trace()));
    QVERIFY(!daemon.trace().contains(QStringLiteral("newLocalServer")));
    QVERIFY(!QFile::exists(daemon.socketPath()));
}

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
