/*
 * Runs the crash examples and the daemon as native processes for the client tests, all within one
 * temporary directory. Starting brings up the collector and then the daemon; each run of an
 * example is given the daemon's log path and the collector's port, so the reports can be read back
 * from the collector. Programs run either from the build folder or from a copy placed beside a
 * link to a daemon. Control messages, such as quit or a follow-up report, go through SendTool,
 * which is given the same directory.
 */
#include "NativeTarget.h"

#include "support/ProcessWait.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

// The daemon's path comes from mEnv, so mEnv must stay declared before mDaemon in the class:
// members are built in that order, whatever this list says.
NativeTarget::NativeTarget()
    : mDaemon(mEnv.path())
{
}

bool NativeTarget::start()
{
    // Stops at the first failure, so no daemon is started without a collector.
    return mEnv.isValid() && mCollector.start() && startDaemon();
}

void NativeTarget::stopDaemon()
{
    mDaemon.stop();
}

bool NativeTarget::startDaemon()
{
    return mDaemon.start() && mDaemon.waitForListening(15000);
}

QString NativeTarget::outboxPath() const
{
    // A sibling of the log file: .../Log/PelnoraLog.txt gives .../Log/outbox.
    return QFileInfo(mDaemon.logPath()).absolutePath() + QStringLiteral("/outbox");
}

QString NativeTarget::exampleLogPath() const
{
    return mDaemon.logPath();
}

bool NativeTarget::writeLog(const QByteArray &bytes)
{
    return mDaemon.writeLog(bytes);
}

QByteArray NativeTarget::readLog() const
{
    return TestEnvironment::readFile(mDaemon.logPath());
}

QString NativeTarget::writeExampleFile(const QString &name, const QByteArray &bytes)
{
    const QString path = mEnv.path() + QLatin1Char('/') + name;
    return TestEnvironment::writeFile(path, bytes) ? path : QString();
}

QString NativeTarget::symbolStore() const
{
    return QStringLiteral(PELNORA_SYMBOL_STORE);
}

QString NativeTarget::programPath(Program program) const
{
    // Only the C++ example's path is compiled in; the others must be built into the same folder.
    const QString folder = QFileInfo(QStringLiteral(PELNORA_CRASH_EXAMPLE)).absolutePath();
    switch (program) {
    case Program::Cpp: return QStringLiteral(PELNORA_CRASH_EXAMPLE);
    case Program::C: return folder + QStringLiteral("/pelnora-c-example");
    case Program::Qt: return folder + QStringLiteral("/pelnora-qt-example");
    case Program::CppThreads: return folder + QStringLiteral("/pelnora-crash-example-threads");
    // There is no such program here, and the empty path tells the caller so.
    case Program::Msvc: return QString();
    }
    return QString();
}

CrashingProcess::Result NativeTarget::runProgram(Program program, const QStringList &args, int timeoutMs)
{
    const QStringList own{QStringLiteral("--log"), mDaemon.logPath(), QStringLiteral("--proxy-port"),
                          QString::number(mCollector.port())};
    return CrashingProcess::run(programPath(program), own + args, mEnv.path(), timeoutMs);
}

QString NativeTarget::placeBesideDaemon(const QString &folder)
{
    const QString example = folder + QStringLiteral("/pelnora-crash-example");
    // An example already in the folder is used again. It is copied, not linked, because
    // /proc/self/exe resolves a link and would lead back to the build folder.
    if (QFileInfo::exists(example)
        || (QDir().mkpath(folder) && QFile::copy(QStringLiteral(PELNORA_CRASH_EXAMPLE), example)
            && QFile::link(QStringLiteral(PELNORA_DAEMON_BIN), folder + QStringLiteral("/PelnoraDaemon"))))
        return example;
    return QString();
}

CrashingProcess::Result NativeTarget::runExampleBesideDaemon(const QStringList &args, int timeoutMs)
{
    // The example finds its folder through /proc/self/exe; it runs in the
    // daemon's working folder, where its log is.
    const QString logSuffix = QStringLiteral("/C:/Pelnora/Log/PelnoraLog.txt");
    // Cuts by length without comparing: /tmp/x/C:/Pelnora/Log/PelnoraLog.txt becomes /tmp/x only
    // while the log path ends in exactly this suffix.
    const QString workDir = mDaemon.logPath().chopped(logSuffix.size());
    const QString example = placeBesideDaemon(mEnv.path() + QStringLiteral("/program"));
    if (example.isEmpty())
        return CrashingProcess::Result();
    const QStringList own{QStringLiteral("--log"), mDaemon.logPath(), QStringLiteral("--proxy-port"),
                          QString::number(mCollector.port())};
    return CrashingProcess::run(example, own + args, workDir, timeoutMs);
}

// In a folder of its own for each run: a daemon in the place of the real
// one must not stay for the next.
CrashingProcess::Result NativeTarget::runProgramBesideDaemon(Program program, const QStringList &args, int timeoutMs,
                                                             const QStringList &environment, const QString &daemon)
{
    static int runs = 0;
    const QString folder = mEnv.path() + QStringLiteral("/beside-%1").arg(++runs);
    const QString copy = folder + QLatin1Char('/') + QFileInfo(programPath(program)).fileName();
    // QFile::copy never overwrites, so the folder must be new. A program with an empty path fails
    // here too, and the result then has started false.
    if (!QDir().mkpath(folder) || !QFile::copy(programPath(program), copy)
        || !QFile::link(daemon.isEmpty() ? QStringLiteral(PELNORA_DAEMON_BIN) : daemon,
                        folder + QStringLiteral("/PelnoraDaemon")))
        return CrashingProcess::Result();
    const QString logSuffix = QStringLiteral("/C:/Pelnora/Log/PelnoraLog.txt");
    const QString workDir = mDaemon.logPath().chopped(logSuffix.size());
    const QStringList own{QStringLiteral("--log"), mDaemon.logPath(), QStringLiteral("--proxy-port"),
                          QString::number(mCollector.port())};
    return CrashingProcess::run(copy, own + args, workDir, timeoutMs, environment);
}

// The daemon this target started, or the one a program started beside it.
bool NativeTarget::quitDaemon(int timeoutMs)
{
    if (SendTool::send(mEnv.path(), {QStringLiteral("quit")}).exitCode != 0)
        return false;
    // A daemon that a program started is no child of this object, so its end shows only when a
    // message no longer gets through.
    if (!mDaemon.isRunning())
        return QTest::qWaitFor([this] { return SendTool::send(mEnv.path(), {QStringLiteral("--raw")}).exitCode != 0; },
                               timeoutMs);
    return mDaemon.waitForExit(timeoutMs) && mDaemon.exitStatus() == QProcess::NormalExit && mDaemon.exitCode() == 0;
}

bool NativeTarget::sendFollowUp(const QString &remarks, int timeoutMs)
{
    const SendTool::Result sent = SendTool::send(
        mEnv.path(),
        {QStringLiteral("crash"), QStringLiteral("remarks=") + remarks, QStringLiteral("proxyType=1"),
         QStringLiteral("host=127.0.0.1"), QStringLiteral("port=") + QString::number(mCollector.port())});
    // The time-out covers only the wait for the report, not the sending before it.
    return sent.exitCode == 0 && !waitForReport(remarks, timeoutMs).isEmpty();
}

QString NativeTarget::daemonTrace()
{
    return mDaemon.trace();
}

QStringList NativeTarget::reports() const
{
    // The collector belongs to this target alone, so no earlier reports need skipping, as
    // WineTarget must do.
    return mCollector.reports();
}

