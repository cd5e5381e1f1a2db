#include "WineTarget.h"

#include "support/ProcessWait.h"
#include "support/StoredReport.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

namespace {

const QString wine = QStringLiteral("/usr/lib/wine/wine64");

QString setting(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

} // namespace

WineTarget::WineTarget()
    : mDir(QDir::tempPath() + QStringLiteral("/wine-crash-XXXXXX"))
{
    // The stored path is a Windows one, and mid(2) takes off its drive: "Z:/tmp/reports" becomes
    // "/tmp/reports". Without the setting mReports stays empty, and start() fails.
    QSettings servers(setting("PELNORA_WINE_SERVERS"), QSettings::IniFormat);
    // Wine maps the Linux root to drive Z:.
    mReports = servers.value(QStringLiteral("servers/reports")).toString().mid(2);
}

WineTarget::~WineTarget()
{
    stopDaemon();
    QDir(outboxPath()).removeRecursively();
}

// The prefix is every test's: each starts with an empty outbox, so that no
// report an earlier test left goes up in this one.
bool WineTarget::start()
{
    if (!mDir.isValid() || mReports.isEmpty() || !QDir(outboxPath()).removeRecursively())
        return false;
    mReportsAtStart = allReports().size();
    return startDaemon();
}

bool WineTarget::startDaemon()
{
    // Wine's long-lived processes would keep pipes open: output to files.
    mDaemon.setStandardOutputFile(mDir.filePath(QStringLiteral("daemon.out")));
    mDaemon.setStandardErrorFile(mDir.filePath(QStringLiteral("daemon.err")));
    mDaemon.setStandardInputFile(QProcess::nullDevice());
    mDaemon.start(wine, {setting("PELNORA_WINE_DAEMON")});
    if (!mDaemon.waitForStarted(10000))
        return false;
    // An empty message: taken once a daemon listens (after its one second).
    return QTest::qWaitFor([this] {
        return send({QStringLiteral("--raw")}, 15000) == 0 || mDaemon.state() == QProcess::NotRunning;
    }, 60000) && mDaemon.state() == QProcess::Running;
}

void WineTarget::stopDaemon()
{
    if (mDaemon.state() == QProcess::NotRunning)
        return;
    // The result is not needed: whether the daemon finishes in time decides if it is stopped by
    // force.
    send({QStringLiteral("quit")}, 15000);
    if (!mDaemon.waitForFinished(15000))
        ProcessWait::stop(mDaemon);
}

int WineTarget::send(const QStringList &args, int timeoutMs)
{
    const CrashingProcess::Result result =
        CrashingProcess::run(wine, QStringList{setting("PELNORA_WINE_SEND")} + args, mDir.path(), timeoutMs);
    // A sender killed by a signal gives -1 too, so its signal number cannot pass for an exit code.
    return result.finished && !result.signaled ? result.code : -1;
}

QString WineTarget::logPath() const
{
    return setting("WINEPREFIX") + QStringLiteral("/drive_c/Pelnora/Log/PelnoraLog.txt");
}

QString WineTarget::exampleLogPath() const
{
    return QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt");
}

// %LOCALAPPDATA%\Pelnora\outbox of the prefix's one user, who is the Linux
// user that runs wine.
QString WineTarget::outboxPath() const
{
    const QDir users(setting("WINEPREFIX") + QStringLiteral("/drive_c/users"));
    QString user = setting("USER");
    if (user.isEmpty() || !users.exists(user)) {
        const QStringList names = users.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            if (name != QLatin1String("Public"))
                user = name;
        }
    }
    return users.filePath(user + QStringLiteral("/AppData/Local/Pelnora/outbox"));
}

bool WineTarget::writeLog(const QByteArray &bytes)
{
    return TestEnvironment::writeFile(logPath(), bytes);
}

QByteArray WineTarget::readLog() const
{
    return TestEnvironment::readFile(logPath());
}

QString WineTarget::writeExampleFile(const QString &name, const QByteArray &bytes)
{
    // The file is written by its Linux path, but the example under wine gets the drive form, such
    // as "Z:/tmp/d/field.txt".
    const QString path = mDir.filePath(name);
    // Wine maps the Linux root to drive Z:.
    return TestEnvironment::writeFile(path, bytes) ? QStringLiteral("Z:") + path : QString();
}

QString WineTarget::symbolStore() const
{
    return setting("PELNORA_WINE_SYMBOL_STORE");
}

QString WineTarget::programPath(Program program) const
{
    // An empty path, from a variable that is not set or for CppThreads, makes tests skip the
    // program.
    switch (program) {
    case Program::Cpp: return setting("PELNORA_WINE_EXAMPLE");
    case Program::C: return setting("PELNORA_WINE_C_EXAMPLE");
    case Program::Msvc: return setting("PELNORA_WINE_MSVC_EXAMPLE");
    case Program::Qt: return setting("PELNORA_WINE_QT_EXAMPLE");
    case Program::CppThreads: return QString();
    }
    return QString();
}

CrashingProcess::Result WineTarget::runProgram(Program program, const QStringList &args, int timeoutMs)
{
    // The log is the example's default, C:/Pelnora/Log/PelnoraLog.txt. The
    // daemon under wine on a loaded machine may take longer than the default
    // two seconds to read a message: the crash path waits longer here.
    const QStringList own{programPath(program), QStringLiteral("--wait-ms"), QStringLiteral("10000")};
    return CrashingProcess::run(wine, own + args, mDir.path(), timeoutMs);
}

CrashingProcess::Result WineTarget::runExampleBesideDaemon(const QStringList &args, int timeoutMs)
{
    const QString folder = mDir.filePath(QStringLiteral("program"));
    const QString example = folder + QStringLiteral("/pelnora-crash-example.exe");
    // Both programs are copied, so that the example has a daemon in its own folder. Later calls
    // find the example and copy nothing.
    if (!QFileInfo::exists(example)
        && !(QDir().mkpath(folder) && QFile::copy(setting("PELNORA_WINE_EXAMPLE"), example)
             && QFile::copy(setting("PELNORA_WINE_DAEMON"), folder + QStringLiteral("/PelnoraDaemon.exe"))))
        return CrashingProcess::Result();
    return CrashingProcess::run(wine, QStringList{example} + args, mDir.path(), timeoutMs);
}

// The program with the DLL beside it where it has one, and the daemon.
CrashingProcess::Result WineTarget::runProgramBesideDaemon(Program program, const QStringList &args, int timeoutMs,
                                                           const QStringList &environment, const QString &)
{
    static int runs = 0;
    const QString folder = mDir.filePath(QStringLiteral("beside-%1").arg(++runs));
    const QFileInfo built(programPath(program));
    const QString copy = folder + QLatin1Char('/') + built.fileName();
    const QString dll = built.absolutePath() + QStringLiteral("/PelnoraClient.dll");
    if (!QDir().mkpath(folder) || !QFile::copy(built.filePath(), copy)
        || !QFile::copy(setting("PELNORA_WINE_DAEMON"), folder + QStringLiteral("/PelnoraDaemon.exe"))
        || (QFileInfo::exists(dll) && !QFile::copy(dll, folder + QStringLiteral("/PelnoraClient.dll"))))
        return CrashingProcess::Result();
    const QStringList own{copy, QStringLiteral("--wait-ms"), QStringLiteral("10000")};
    return CrashingProcess::run(wine, own + args, mDir.path(), timeoutMs, environment);
}

// The daemon this target started, or the one a program started beside it.
bool WineTarget::quitDaemon(int timeoutMs)
{
    if (send({QStringLiteral("quit")}, 15000) != 0)
        return false;
    if (mDaemon.state() == QProcess::NotRunning)
        return QTest::qWaitFor([this] { return send({QStringLiteral("--raw")}, 5000) != 0; }, timeoutMs);
    return mDaemon.waitForFinished(timeoutMs) && mDaemon.exitStatus() == QProcess::NormalExit
           && mDaemon.exitCode() == 0;
}

QStringList WineTarget::allReports() const
{
    QStringList folders;
    const QDir dir(mReports);
    for (const QString &name : dir.entryList({QStringLiteral("report-*")}, QDir::Dirs, QDir::Name)) {
        // A folder counts once its fields.json exists; one without it is passed over.
        if (QFileInfo::exists(dir.filePath(name) + QStringLiteral("/fields.json")))
            folders << dir.filePath(name);
    }
    return folders;
}

bool WineTarget::sendFollowUp(const QString &remarks, int timeoutMs)
{
    // Sending and waiting each get the full timeout, so the call may take about twice timeoutMs.
    return send({QStringLiteral("crash"), QStringLiteral("remarks=") + remarks}, timeoutMs) == 0
        && !waitForReport(remarks, timeoutMs).isEmpty();
}

QString WineTarget::daemonTrace()
{
    // The daemon's standard error went to this file in start(), so it can be read while the daemon
    // runs.
    return QString::fromUtf8(TestEnvironment::readFile(mDir.filePath(QStringLiteral("daemon.err"))));
}

// With 3 reports at the start and 5 now, mid(3) gives the last two. This relies on the sorting by
// name in allReports(): new folders must sort after the old ones, and no old one may be removed
// meanwhile.
QStringList WineTarget::reports() const
{
    // The collector of the servers fixture serves every test of the run.
    return allReports().mid(mReportsAtStart);
}

