// The client library's crash handler, end to end: the example program built
// against the installed package crashes in each way, the real daemon takes
// the report and uploads it to the real collector, and the stored log ends
// with a crash trace that pelnora-symbolize turns into the crashing
// function. On Linux, or (PELNORA_WINE_* set) with the Windows builds under
// wine.

#include "CrashTarget.h"
#include "HoldingServer.h"
#include "NativeTarget.h"
#include "OpenPipe.h"
#include "StartedDaemon.h"
#include "StrangerServer.h"

#include "support/CollectorProcess.h"
#include "support/DaemonProcess.h"
#include "support/ModuleLine.h"
#include "support/StoredReport.h"
#include "support/TestEnvironment.h"

#include "outbox/KeptReport.h"
#include "watch/ProcessWatcher.h"

#include <pelnora/DaemonClient.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const int waitMs = 30000;
const QByteArray marker = "[pelnora-crash] ";
const QByteArray originalLog = "first line of the application's log\r\nsecond line, \xE7\xA8\x8B\xE5\xBA\x8F\n";

// pelnora-symbolize's frames, with `where` ("--modules DIR" or "--store DIR").
QByteArray symbolizeWith(const QStringList &where, const QString &logOrReport, int frames)
{
    QProcess symbolizer;
    symbolizer.setProcessChannelMode(QProcess::MergedChannels);
    symbolizer.start(QStringLiteral("python3"), QStringList{QStringLiteral(PELNORA_SOURCE_DIR "/tools/pelnora-symbolize")}
                                                    + where
                                                    + QStringList{QStringLiteral("--frames"), QString::number(frames),
                                                                  logOrReport});
    if (!symbolizer.waitForFinished(waitMs))
        return QByteArray();
    return symbolizer.readAll();
}

QByteArray symbolize(const QString &modules, const QString &logOrReport, int frames)
{
    return symbolizeWith({QStringLiteral("--modules"), modules}, logOrReport, frames);
}

// A frame of a trace: "#N ADDRESS MODULE+0xOFFSET".
struct TraceFrame
{
    quint64 address = 0;
    QString module;
    quint64 offset = 0;
    quint64 base() const { return address - offset; }
};

QList<TraceFrame> traceFrames(const QString &trace)
{
    QList<TraceFrame> frames;
    QRegularExpressionMatchIterator lines =
        QRegularExpression(QStringLiteral("\\] #\\d+ ([0-9a-f]{16}) (.+)\\+0x([0-9a-f]+)( \\(interrupted\\))?\r?$"),
                           QRegularExpression::MultilineOption)
            .globalMatch(trace);
    while (lines.hasNext()) {
        const QRegularExpressionMatch line = lines.next();
        frames.append({line.captured(1).toULongLong(nullptr, 16), line.captured(2),
                       line.captured(3).toULongLong(nullptr, 16)});
    }
    return frames;
}

// What is wrong with a trace's module lines (a crash trace's or a hang
// trace's), or nothing: each module a frame names has one line that says
// where it is loaded (the frame's address less its offset) and which build
// it is; no two lines of one base.
QString moduleLinesProblem(const QString &text)
{
    for (const TraceFrame &frame : traceFrames(text)) {
        if (frame.module != QLatin1String("?")
            && text.count(QRegularExpression(QStringLiteral("\\] module: %1 base %2 (build-id|image) \\S+")
                                                 .arg(QRegularExpression::escape(frame.module),
                                                      ModuleLine::baseText(frame.base())))) != 1)
            return QStringLiteral("not one module line for ") + frame.module + QStringLiteral(" at ")
                   + ModuleLine::baseText(frame.base());
    }
    QStringList bases;
    QRegularExpressionMatchIterator moduleLines =
        QRegularExpression(QStringLiteral("\\] module: .+ base ([0-9a-f]{16}) "), QRegularExpression::MultilineOption)
            .globalMatch(text);
    while (moduleLines.hasNext()) {
        const QString base = moduleLines.next().captured(1);
        if (bases.contains(base))
            return QStringLiteral("two module lines of base ") + base;
        bases << base;
    }
    return QString();
}

// What is wrong with a crash trace, or nothing: every line carries the
// marker, there is exactly one trace, its time is now in UTC, and it has
// the process and at least one frame as module+offset.
QString traceProblem(const QByteArray &trace)
{
    // Windows ends the lines with CR LF.
    const QString text = QString::fromUtf8(trace).remove(QLatin1Char('\r')).trimmed();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.startsWith(QString::fromLatin1(marker)))
            return QStringLiteral("a line without the marker: ") + line;
    }
    if (text.count(QStringLiteral("] crash trace")) != 1 || text.count(QStringLiteral("] end of crash trace")) != 1)
        return QStringLiteral("not exactly one trace");
    const QRegularExpressionMatch time =
        QRegularExpression(QStringLiteral("\\] time: (\\S+)$"), QRegularExpression::MultilineOption).match(text);
    const QDateTime when = QDateTime::fromString(time.captured(1), Qt::ISODateWithMs);
    if (!time.hasMatch() || !when.isValid() || when.timeSpec() != Qt::UTC
        || qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) > 600)
        return QStringLiteral("no time of now in UTC");
    if (!text.contains(QRegularExpression(QStringLiteral("\\] process: \\d+, thread: \\d+$"),
                                          QRegularExpression::MultilineOption)))
        return QStringLiteral("no process and thread");
    if (!text.contains(QRegularExpression(QStringLiteral("\\] #0 [0-9a-f]{16} \\S+\\+0x[0-9a-f]+$"),
                                          QRegularExpression::MultilineOption)))
        return QStringLiteral("no first frame");
    return moduleLinesProblem(text);
}

const QString linuxNullWrite = QStringLiteral("fault: SIGSEGV (signal 11), SEGV_MAPERR (code 1), write at address 0x0");
const QString windowsNullWrite =
    QStringLiteral("fault: EXCEPTION_ACCESS_VIOLATION (0xc0000005), write at address 0x0");

QString nullWriteFault(const CrashTarget &target)
{
    return target.isWindows() ? windowsNullWrite : linuxNullWrite;
}

// What is wrong with how a crashed program ended, or nothing: on Linux
// killed by the signal; under wine the exit code's low byte, which is what a
// Linux parent of wine reads.
QString endProblem(const CrashTarget &target, const CrashingProcess::Result &run, int linuxSignal, int wineStatus)
{
    const bool expected = target.isWindows() ? !run.signaled && run.code == wineStatus
                                             : run.signaled && run.code == linuxSignal;
    if (expected)
        return QString();
    return QStringLiteral("ended %1 %2 (expected %3)\n%4")
        .arg(run.signaled ? QStringLiteral("by signal") : QStringLiteral("with code"))
        .arg(run.code)
        .arg(target.isWindows() ? wineStatus : linuxSignal)
        .arg(QString::fromLocal8Bit(run.output));
}

QString uniqueRemarks(const char *what)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(QDateTime::currentMSecsSinceEpoch());
}

// The most the daemon reads from one connection; it drops a longer message.
const qint64 daemonReadLimit = 1048576;
const QString cutMark = QStringLiteral("\u2026[cut]");

// Control characters that the message carries as \u00XX, six bytes each.
QByteArray controlCharacters(int count)
{
    QByteArray sixByteEscapes;
    for (char c = 1; c < 0x20; ++c) {
        if (c != '\t' && c != '\n' && c != '\r')
            sixByteEscapes += c;
    }
    sixByteEscapes += '\x7f';
    return sixByteEscapes.repeated(count / sixByteEscapes.size() + 1).left(count);
}

// The daemon's trace without its "data:" lines, which may be a megabyte long.
QString traceWithoutData(const QString &trace)
{
    QStringList kept;
    for (const QString &line : trace.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("data: ")))
            kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

// What the example sets in each uploaded field, the remarks given.
QMap<QString, QString> exampleFields(const QString &remarks)
{
    return {{QStringLiteral("clientVersion"), QStringLiteral("1.0-example")},
            {QStringLiteral("osVersion"), QStringLiteral("example OS")},
            {QStringLiteral("dongleID"), QStringLiteral("D-EXAMPLE")},
            {QStringLiteral("remoteID"), QStringLiteral("R-EXAMPLE")},
            {QStringLiteral("customerCode"), QStringLiteral("EXAMPLE")},
            {QStringLiteral("remarks"), remarks}};
}

// Runs the program with standard output and error on one pipe and one more
// descriptor inherited as `extraFd`; its exit code once it has ended (and is
// reaped), -1 when it did not end in time.
int runHoldingPipes(const QString &program, const QStringList &args, const QString &workDir, int outputFd,
                    int extraFd, int extraNumber, int timeoutMs)
{
    CrashingProcess::Arguments argv(program, args);
    const QByteArray dir = QFile::encodeName(workDir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    posix_spawn_file_actions_adddup2(&actions, extraFd, extraNumber);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv.argv()[0], &actions, nullptr, argv.argv(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (!QTest::qWaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A proxy login that must never reach the disk.
const QByteArray proxyUser = "outbox-proxy-user-5d1f";
const QByteArray proxyPassword = "outbox-proxy-secret-93ab";

// The most of a log that a kept report holds, and how far past its cut the
// first whole line is looked for.
const int keptLogBytes = 16 * 1024 * 1024;
const int lineSearchBytes = 64 * 1024;

// Numbered lines of 100 bytes, somewhat more than a kept report holds.
QByteArray longLog()
{
    QByteArray log;
    const int lines = keptLogBytes / 100 + 20000;
    log.reserve(lines * 100);
    for (int i = 0; i < lines; ++i)
        log += QByteArray("line ") + QByteArray::number(i).rightJustified(8, '0') + ' '
               + QByteArray(85, 'x') + '\n';
    return log;
}

// The log as a kept report holds it: whole, or its end from the first line
// that starts within 64 KiB of its last 16 MiB, after a line that says so.
QByteArray keptLog(const QByteArray &log)
{
    if (log.size() <= keptLogBytes)
        return log;
    int from = log.size() - keptLogBytes;
    const int lineEnd = log.mid(from, lineSearchBytes).indexOf('\n');
    if (lineEnd >= 0)
        from += lineEnd + 1;
    return QStringLiteral("[pelnora-outbox] the log was cut for keeping: its first %1 bytes of %2 bytes are left out\r\n")
               .arg(from)
               .arg(log.size())
               .toUtf8()
           + log.mid(from);
}

QString traceValue(const QByteArray &log, const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(QString::fromUtf8(log)).captured(1);
}

QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

mode_t fileMode(const QString &path)
{
    struct stat status;
    return stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

} // namespace

Q_DECLARE_METATYPE(CrashTarget::Program)

class tst_CrashClient : public QObject
{
    Q_OBJECT

private slots:
    void crashIsReported_data();
    void crashIsReported();
    void cInterfaceIsReported_data();
    void cInterfaceIsReported();
    void causeTextIsOneLine();
    void qtFatalMessages_data();
    void qtFatalMessages();
    void handlersChainedTwiceRunOnce_data();
    void handlersChainedTwiceRunOnce();
    void updateDuringInstallIsKept();
    void stackGuaranteeWhereThereIsRoom();
    void watchRequestIsTaken();
    void watchRequestOfAnotherProcessIsRefused();
    void watchedEnd_data();
    void watchedEnd();
    void hangEndedFromOutside();
    void daemonQuitsWhileWatching();
    void hangThatRecovers();
    void watchedWhateverStartsFirst_data();
    void watchedWhateverStartsFirst();
    void fieldsOfTheLastCall_data();
    void fieldsOfTheLastCall();
    void ownEndIsNoHang_data();
    void ownEndIsNoHang();
    void normalReportLeavesTheWatch();
    void requestForAnotherThreadIsRefused();
    void quitDuringACapture();
    void ensureRunningKnowsAtOnce_data();
    void ensureRunningKnowsAtOnce();
    void ownHandlerGivesUp_data();
    void ownHandlerGivesUp();
    void recoveredFaultIsNotReported();
    void interruptedFrameIsExact();
    void symbolizerPrefersDebugFile();
    void moduleLineNamesTheBuild_data();
    void moduleLineNamesTheBuild();
    void pluginModuleLines_data();
    void pluginModuleLines();
    void longDaemonWaitIsKept_data();
    void longDaemonWaitIsKept();
    void crashWithoutDaemon();
    void crashWithoutDaemonIsKept_data();
    void crashWithoutDaemonIsKept();
    void updateRacesTheCrash();
    void logHeldByTheApplication_data();
    void logHeldByTheApplication();
    void normalCalls();
    void daemonStartedFromProgramFolder();
    void messageEscaping_data();
    void messageEscaping();
    void oversizeFieldIsCut_data();
    void oversizeFieldIsCut();
    void oversizeProxyIsRefused_data();
    void oversizeProxyIsRefused();
    void strangersServerGetsNothing_data();
    void strangersServerGetsNothing();
    void startedDaemonHoldsNothingOfTheCaller();
    void unguardedThreadOverflow_data();
    void unguardedThreadOverflow();
    void threadAltStack_data();
    void threadAltStack();

private:
    std::unique_ptr<CrashTarget> startTarget();
    void verifyReport(CrashTarget &target, const CrashingProcess::Result &run, const QString &remarks,
                      const QString &fault, const QString &function, int frames,
                      CrashTarget::Program program = CrashTarget::Program::Cpp);
    void verifyLeftReport(const CrashTarget &target, const QByteArray &crashLog, const QString &remarks,
                          QByteArray *keptBytes);
};

std::unique_ptr<CrashTarget> tst_CrashClient::startTarget()
{
    std::unique_ptr<CrashTarget> target = CrashTarget::make();
    if (!target->writeLog(originalLog) || !target->start())
        return nullptr;
    return target;
}

void tst_CrashClient::crashIsReported_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("linuxSignal");
    // What a Linux parent of wine reads: the exception code's low byte, 3 for
    // abort; -1 for a crash that only Linux has (and linuxSignal -1 for one
    // that only Windows has).
    QTest::addColumn<int>("wineStatus");
    QTest::addColumn<QString>("linuxFault");
    QTest::addColumn<QString>("windowsFault");
    QTest::addColumn<QString>("function");
    QTest::addColumn<int>("frames"); // how deep the function may lie

    const QString accessViolation = windowsNullWrite;
    const QString nullWrite = linuxNullWrite;
    QTest::newRow("null write") << QStringList{QStringLiteral("null-write")} << SIGSEGV << 0x05 << nullWrite
                                << accessViolation << QStringLiteral("crashNullWrite") << 1;
    // Frame #0 is address 0; the caller comes next, named from its return address.
    QTest::newRow("call through a null pointer")
        << QStringList{QStringLiteral("null-call")} << SIGSEGV << 0x05
        << QStringLiteral("fault: SIGSEGV (signal 11), SEGV_MAPERR (code 1), execute at address 0x0\n"
                          "[pelnora-crash] #0 0000000000000000 ?+0x0\n")
        << QStringLiteral("fault: EXCEPTION_ACCESS_VIOLATION (0xc0000005), execute at address 0x0\r\n"
                          "[pelnora-crash] #0 0000000000000000 ?+0x0\r\n")
        << QStringLiteral("callThroughNull") << 2;
    QTest::newRow("stack overflow") << QStringList{QStringLiteral("stack-overflow")} << SIGSEGV << 0xFD
                                    << QStringLiteral("fault: SIGSEGV (signal 11)")
                                    << QStringLiteral("fault: EXCEPTION_STACK_OVERFLOW (0xc00000fd)")
                                    << QStringLiteral("overflowStack") << 1;
    QTest::newRow("abort") << QStringList{QStringLiteral("abort")} << SIGABRT << 3
                           << QStringLiteral("fault: SIGABRT (signal 6), SI_TKILL")
                           << QStringLiteral("fault: SIGABRT (abort)") << QStringLiteral("crashAbort") << 12;
    QTest::newRow("uncaught exception")
        << QStringList{QStringLiteral("uncaught-exception")} << SIGABRT << 3
        << QStringLiteral("cause: std::terminate, uncaught exception of type St13runtime_error")
        << QStringLiteral("cause: std::terminate, uncaught exception of type St13runtime_error")
        << QStringLiteral("throwUncaught") << 16;
    QTest::newRow("integer divide by zero")
        << QStringList{QStringLiteral("divide-by-zero")} << SIGFPE << 0x94
        << QStringLiteral("fault: SIGFPE (signal 8), FPE_INTDIV (code 1)")
        << QStringLiteral("fault: EXCEPTION_INT_DIVIDE_BY_ZERO (0xc0000094)") << QStringLiteral("divideByZero") << 1;
    QTest::newRow("second thread") << QStringList{QStringLiteral("thread")} << SIGSEGV << 0x05 << nullWrite
                                   << accessViolation << QStringLiteral("workerCrash") << 1;
    QTest::newRow("two threads at once") << QStringList{QStringLiteral("two-threads")} << SIGSEGV << 0x05
                                         << nullWrite << accessViolation << QStringLiteral("raceCrash") << 1;
    // The second thread terminates while the first is on its way to abort:
    // the report is the first thread's, with its own cause.
    QTest::newRow("two threads terminate at once")
        << QStringList{QStringLiteral("terminate-race")} << SIGABRT << 3
        << QStringLiteral("cause: std::terminate, uncaught exception of type St13runtime_error")
        << QStringLiteral("cause: std::terminate, uncaught exception of type St13runtime_error")
        << QStringLiteral("throwRuntimeError") << 20;
    // A global's destructor faults after main() returned.
    QTest::newRow("crash at exit") << QStringList{QStringLiteral("at-exit")} << SIGSEGV << 0x05 << nullWrite
                                   << accessViolation << QStringLiteral("crashInDestructor") << 1;
    // Wine's heap lets a double free pass: only glibc detects it (and aborts).
    QTest::newRow("double free") << QStringList{QStringLiteral("double-free")} << SIGABRT << -1
                                 << QStringLiteral("fault: SIGABRT (signal 6)") << QString()
                                 << QStringLiteral("freeTwice") << 12;
    // Another thread holds the loader lock and waits for a lock of the
    // crashing thread: the modules are named without that lock.
    QTest::newRow("loader lock held by another thread")
        << QStringList{QStringLiteral("loader-lock")} << -1 << 0x05 << QString() << accessViolation
        << QStringLiteral("crashUnderLoaderLock") << 1;
    // A thread of CreateThread has no C++ runtime frame around it: the
    // exception reaches the unhandled-exception filter as the unwinder's own
    // code first, then std::terminate, as on any other thread.
    QTest::newRow("uncaught exception on a CreateThread thread")
        << QStringList{QStringLiteral("win32-thread-exception")} << -1 << 3 << QString()
        << QStringLiteral("cause: std::terminate, uncaught exception of type St13runtime_error")
        << QStringLiteral("throwOnWin32Thread") << 16;
    // A child made by vfork faults before it could exec: not the
    // application's crash, which comes after and is reported.
    QTest::newRow("after a vfork child's fault")
        << QStringList{QStringLiteral("--vfork-child-fault"), QStringLiteral("null-write")} << SIGSEGV << -1
        << nullWrite << QString() << QStringLiteral("crashNullWrite") << 1;
}

void tst_CrashClient::crashIsReported()
{
    QFETCH(QStringList, args);
    QFETCH(int, linuxSignal);
    QFETCH(int, wineStatus);
    QFETCH(QString, linuxFault);
    QFETCH(QString, windowsFault);
    QFETCH(QString, function);
    QFETCH(int, frames);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->isWindows() && wineStatus < 0)
        QSKIP("a crash that only Linux has");
    if (!target->isWindows() && linuxSignal < 0)
        QSKIP("a crash that only Windows has");

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run =
        target->runExample(QStringList{QStringLiteral("--remarks"), remarks} + args, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    const QString end = endProblem(*target, run, linuxSignal, wineStatus);
    QVERIFY2(end.isEmpty(), qPrintable(end));
    verifyReport(*target, run, remarks, target->isWindows() ? windowsFault : linuxFault, function, frames);
}

// The report with these remarks came, its log is the original followed by
// one trace that names the fault, pelnora-symbolize names the function, and
// no second report followed.
void tst_CrashClient::verifyReport(CrashTarget &target, const CrashingProcess::Result &run, const QString &remarks,
                                   const QString &fault, const QString &function, int frames,
                                   CrashTarget::Program program)
{
    const QString folder = target.waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(QString::fromLocal8Bit(run.output) + target.daemonTrace()));
    const StoredReport report(folder);
    QVERIFY2(report.field(QStringLiteral("clientVersion")).startsWith(QStringLiteral("1.0-")),
             qPrintable(report.field(QStringLiteral("clientVersion"))));
    const QByteArray log = report.log();
    QVERIFY2(log.startsWith(originalLog), log.constData());
    const QByteArray trace = log.mid(originalLog.size());
    QVERIFY2(traceProblem(trace).isEmpty(), qPrintable(traceProblem(trace) + QLatin1Char('\n') + QString::fromUtf8(trace)));
    QVERIFY2(QString::fromUtf8(trace).contains(fault), trace.constData());

    // "(anonymous namespace)::crashNullWrite() at ..." from ELF, "crashNullWrite at ..." from PE;
    // GCC may move a function's unlikely part to "NAME.cold".
    const QByteArray symbols = symbolize(target.modulesDir(program), folder, frames);
    QVERIFY2(QString::fromUtf8(symbols).contains(
                 QRegularExpression(QStringLiteral("\\b%1(\\.cold)?(\\(| at )").arg(function))),
             symbols.constData());

    // One report per process: a report sent afterwards is the second one.
    QVERIFY(target.sendFollowUp(uniqueRemarks("follow-up"), waitMs));
    QCOMPARE(target.reportCount(), 2);
}

using Program = CrashTarget::Program;

void tst_CrashClient::cInterfaceIsReported_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("linuxSignal"); // -1: a Windows crash
    QTest::addColumn<int>("wineStatus");
    QTest::addColumn<QString>("linuxFault");
    QTest::addColumn<QString>("windowsFault");
    QTest::addColumn<QString>("function");
    QTest::addColumn<int>("frames");

    const QString fatal = QStringLiteral("fault: fatal error reported by the application\n"
                                         "[pelnora-crash] cause: the C example gives up: an invariant does not hold");
    const QString overflow = QStringLiteral("fault: EXCEPTION_STACK_OVERFLOW (0xc00000fd)");
    const QString heap = QStringLiteral("fault: STATUS_HEAP_CORRUPTION (0xc0000374)");
    const QString abortFault = QStringLiteral("fault: SIGABRT (abort)");
    // The C program on the C interface: on Linux the static library, under
    // wine PelnoraClient.dll with a mingw-w64 program.
    QTest::newRow("C: null write") << Program::C << QStringLiteral("null-write") << int(SIGSEGV) << 0x05
                                   << linuxNullWrite << windowsNullWrite << QStringLiteral("c_null_write") << 1;
    QTest::newRow("C: stack overflow") << Program::C << QStringLiteral("stack-overflow") << int(SIGSEGV) << 0xFD
                                       << QStringLiteral("fault: SIGSEGV (signal 11)") << overflow
                                       << QStringLiteral("c_overflow_stack") << 1;
    QTest::newRow("C: abort") << Program::C << QStringLiteral("abort") << int(SIGABRT) << 3
                              << QStringLiteral("fault: SIGABRT (signal 6)") << abortFault << QStringLiteral("c_abort")
                              << 12;
    QTest::newRow("C: fatal error reported") << Program::C << QStringLiteral("fatal-error") << int(SIGABRT) << 3
                                             << fatal << fatal << QStringLiteral("c_fatal_error") << 6;
    QTest::newRow("C: heap corruption") << Program::C << QStringLiteral("heap-corruption") << -1 << 0x74 << QString()
                                        << heap << QStringLiteral("c_heap_corruption") << 6;
    // The same program for Microsoft's ABI and C runtime (ucrtbase.dll,
    // vcruntime140.dll), as Visual Studio links it: clang and lld-link, PDB.
    QTest::newRow("MSVC: null write") << Program::Msvc << QStringLiteral("null-write") << -1 << 0x05 << QString()
                                      << windowsNullWrite << QStringLiteral("c_null_write") << 1;
    QTest::newRow("MSVC: stack overflow") << Program::Msvc << QStringLiteral("stack-overflow") << -1 << 0xFD
                                          << QString() << overflow << QStringLiteral("c_overflow_stack") << 1;
    QTest::newRow("MSVC: abort through ucrtbase") << Program::Msvc << QStringLiteral("abort") << -1 << 3 << QString()
                                                  << abortFault << QStringLiteral("c_abort") << 12;
    // Without a handler of the application's, the process ends as
    // Microsoft's runtime ends it: fail-fast (0xC0000409).
    QTest::newRow("MSVC: invalid parameter")
        << Program::Msvc << QStringLiteral("invalid-parameter") << -1 << 0x09 << QString()
        << QStringLiteral("fault: invalid parameter passed to a C runtime function")
        << QStringLiteral("c_invalid_parameter") << 12;
    // The application's own handler lets the call fail with EINVAL: no
    // crash, and the null write after it is the one reported.
    QTest::newRow("MSVC: invalid parameter the application carries on from")
        << Program::Msvc << QStringLiteral("invalid-parameter-recovered") << -1 << 0x05 << QString()
        << windowsNullWrite << QStringLiteral("c_null_write_after") << 1;
    QTest::newRow("C: heap-corruption code the application resolves")
        << Program::C << QStringLiteral("heap-corruption-resolved") << -1 << 0x05 << QString() << windowsNullWrite
        << QStringLiteral("c_null_write_after") << 1;
    QTest::newRow("MSVC: heap-corruption code the application resolves")
        << Program::Msvc << QStringLiteral("heap-corruption-resolved") << -1 << 0x05 << QString()
        << windowsNullWrite << QStringLiteral("c_null_write_after") << 1;
    QTest::newRow("MSVC: pure call") << Program::Msvc << QStringLiteral("pure-call") << -1 << 3 << QString()
                                     << QStringLiteral("fault: pure virtual function call")
                                     << QStringLiteral("c_pure_call") << 12;
    QTest::newRow("MSVC: heap corruption") << Program::Msvc << QStringLiteral("heap-corruption") << -1 << 0x74
                                           << QString() << heap << QStringLiteral("c_heap_corruption") << 6;
    QTest::newRow("MSVC: fatal error reported") << Program::Msvc << QStringLiteral("fatal-error") << -1 << 3
                                                << QString() << fatal << QStringLiteral("c_fatal_error") << 6;
}

// The C interface, from a C program and from one built for Microsoft's ABI:
// one report, the trace names the fault, pelnora-symbolize names the
// function (from the PDB for the MSVC-built one), the crash's own exit.
void tst_CrashClient::cInterfaceIsReported()
{
    QFETCH(Program, program);
    QFETCH(QString, mode);
    QFETCH(int, linuxSignal);
    QFETCH(int, wineStatus);
    QFETCH(QString, linuxFault);
    QFETCH(QString, windowsFault);
    QFETCH(QString, function);
    QFETCH(int, frames);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows() && linuxSignal < 0)
        QSKIP("a crash that only Windows has");
    if (target->programPath(program).isEmpty())
        QSKIP("this target has no such program");

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run =
        target->runProgram(program, {QStringLiteral("--remarks"), remarks, mode}, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    const QString end = endProblem(*target, run, linuxSignal, wineStatus);
    QVERIFY2(end.isEmpty(), qPrintable(end));
    QString expected = target->isWindows() ? windowsFault : linuxFault;
    if (target->isWindows())
        expected.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    verifyReport(*target, run, remarks, expected, function, frames, program);
}

// A cause is one line of valid UTF-8 in the trace, whatever the
// application's text holds: control characters escaped as in the message,
// bytes that are no UTF-8 as U+FFFD, and a long text cut after a whole
// character, with the mark.
void tst_CrashClient::causeTextIsOneLine()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString remarks = uniqueRemarks("untidy cause");
    const CrashingProcess::Result run =
        target->runProgram(Program::C, {QStringLiteral("--remarks"), remarks, QStringLiteral("fatal-error-raw")}, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(QString::fromLocal8Bit(run.output) + target->daemonTrace()));
    const QByteArray trace = StoredReport(folder).log().mid(originalLog.size());
    QVERIFY2(traceProblem(trace).isEmpty(), qPrintable(traceProblem(trace)));
    QCOMPARE(QString::fromUtf8(trace).toUtf8(), trace);
    const QRegularExpressionMatch cause =
        QRegularExpression(QStringLiteral("\\] cause: ([^\\r\\n]*)\\r?\\n"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(trace));
    QVERIFY2(cause.hasMatch(), trace.constData());
    const QString text = cause.captured(1);
    QVERIFY2(text.startsWith(QStringLiteral("first line\\nsecond\\tcolumn \\u0007 bell, bad \uFFFD\uFFFD bytes, "
                                            "then \u00E9\u00E9")),
             qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("\u00E9\u2026[cut]")), qPrintable(text));
    QVERIFY2(text.toUtf8().size() <= 511, qPrintable(text));
    for (const QChar c : text)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7F, qPrintable(text));
}

void tst_CrashClient::qtFatalMessages_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("mode");
    // The message Qt ends the process after; empty when it lets all pass.
    QTest::addColumn<QString>("fatal");

    const QString env = QStringLiteral("--qt-env");
    const QString warnings = QStringLiteral("warnings");
    const QString criticals = QStringLiteral("criticals");
    QTest::newRow("qFatal") << QStringList() << QStringLiteral("qfatal")
                            << QStringLiteral("the Qt example gives up: ");
    QTest::newRow("QT_FATAL_WARNINGS=1: the first warning")
        << QStringList{env, QStringLiteral("QT_FATAL_WARNINGS=1")} << warnings
        << QStringLiteral("the Qt example warns 1: ");
    // Qt counts down: the third warning ends it.
    QTest::newRow("QT_FATAL_WARNINGS=3: the third warning")
        << QStringList{env, QStringLiteral("QT_FATAL_WARNINGS=3")} << warnings
        << QStringLiteral("the Qt example warns 3: ");
    // Read as C reads numbers.
    QTest::newRow("QT_FATAL_WARNINGS=0x2: the second warning")
        << QStringList{env, QStringLiteral("QT_FATAL_WARNINGS=0x2")} << warnings
        << QStringLiteral("the Qt example warns 2: ");
    // Not a number: the first.
    QTest::newRow("QT_FATAL_WARNINGS=yes: the first warning")
        << QStringList{env, QStringLiteral("QT_FATAL_WARNINGS=yes")} << warnings
        << QStringLiteral("the Qt example warns 1: ");
    QTest::newRow("QT_FATAL_WARNINGS=0: none") << QStringList{env, QStringLiteral("QT_FATAL_WARNINGS=0")} << warnings
                                               << QString();
    QTest::newRow("no variable: no warning is fatal") << QStringList() << warnings << QString();
    QTest::newRow("QT_FATAL_CRITICALS=2: the second critical")
        << QStringList{env, QStringLiteral("QT_FATAL_CRITICALS=2")} << criticals
        << QStringLiteral("the Qt example is critical 2: ");
    // Each kind counts its own messages.
    QTest::newRow("QT_FATAL_WARNINGS=1 leaves criticals alone")
        << QStringList{env, QStringLiteral("QT_FATAL_WARNINGS=1")} << criticals << QString();
}

// The messages after which Qt ends the process, and only those, are
// reported, with the message as the cause; Qt's own end follows (abort on
// Linux; on Windows its fail-fast exit 0xC0000602, whose low byte is 2).
void tst_CrashClient::qtFatalMessages()
{
    QFETCH(QStringList, options);
    QFETCH(QString, mode);
    QFETCH(QString, fatal);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->programPath(Program::Qt).isEmpty())
        QSKIP("no Qt example here");
    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run =
        target->runProgram(Program::Qt, options + QStringList{QStringLiteral("--remarks"), remarks, mode}, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    if (fatal.isEmpty()) {
        QVERIFY2(!run.signaled && run.code == 0, run.output.constData());
        QVERIFY2(run.output.contains("Qt let every message pass"), run.output.constData());
        QVERIFY(target->sendFollowUp(uniqueRemarks("after the Qt messages"), waitMs));
        QCOMPARE(target->reportCount(), 1);
        return;
    }
    const QString end = endProblem(*target, run, SIGABRT, 0x02);
    QVERIFY2(end.isEmpty(), qPrintable(end));
    QVERIFY2(run.output.contains(fatal.toUtf8() + remarks.toUtf8()), run.output.constData());
    const QString lineEnd = target->isWindows() ? QStringLiteral("\r\n") : QStringLiteral("\n");
    verifyReport(*target, run, remarks,
                 QStringLiteral("fault: fatal error reported by the application") + lineEnd
                     + QStringLiteral("[pelnora-crash] cause: ") + fatal + remarks + lineEnd,
                 QStringLiteral("main"), 10, Program::Qt);
}

void tst_CrashClient::handlersChainedTwiceRunOnce_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("ownLine"); // what the application's own handler writes
    QTest::addColumn<int>("linuxSignal");
    QTest::addColumn<int>("wineStatus");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("function");
    QTest::addColumn<int>("frames");
    QTest::newRow("terminate hook") << Program::Cpp
                                    << QStringList{QStringLiteral("--terminate-hook-twice"),
                                                   QStringLiteral("uncaught-exception")}
                                    << QByteArray("the application's terminate handler ran") << int(SIGABRT) << 3
                                    << QStringLiteral("cause: std::terminate, uncaught exception of type St13runtime_error")
                                    << QStringLiteral("throwUncaught") << 16;
    QTest::newRow("Qt adapter") << Program::Qt
                                << QStringList{QStringLiteral("--adapter-twice"), QStringLiteral("qfatal")}
                                << QByteArray("the application's handler saw: the Qt example gives up") << int(SIGABRT)
                                << 2 << QStringLiteral("cause: the Qt example gives up: ") << QStringLiteral("main")
                                << 10;
}

// A hook installed twice, with the application's own handler that chains
// between the two installs: every handler runs once, one report.
void tst_CrashClient::handlersChainedTwiceRunOnce()
{
    QFETCH(Program, program);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, ownLine);
    QFETCH(int, linuxSignal);
    QFETCH(int, wineStatus);
    QFETCH(QString, fault);
    QFETCH(QString, function);
    QFETCH(int, frames);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->programPath(program).isEmpty())
        QSKIP("this target has no such program");
    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run =
        target->runProgram(program, QStringList{QStringLiteral("--remarks"), remarks} + args, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    QVERIFY2(run.output.count(ownLine) == 1, run.output.constData());
    const QString end = endProblem(*target, run, linuxSignal, wineStatus);
    QVERIFY2(end.isEmpty(), qPrintable(end));
    verifyReport(*target, run, remarks, fault, function, frames, program);
}

// An update that the library takes while install still runs is the one a
// crash reports: install's own fields never overwrite it.
void tst_CrashClient::updateDuringInstallIsKept()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString remarks = uniqueRemarks("updated during install");
    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--remarks"), remarks, QStringLiteral("--update-during-install"), QStringLiteral("null-write")},
        waitMs);
    QVERIFY2(run.finished, run.output.constData());
    verifyReport(*target, run, remarks, nullWriteFault(*target), QStringLiteral("crashNullWrite"), 1);
}

// PelnoraClient.dll gives each new thread a stack guarantee for reporting a
// stack overflow, which Windows takes from the thread's own stack: only a
// thread whose stack has room for it (256 KiB) gets one. Wine gives every
// thread at least 1 MiB, whatever it asked for, so there both get one.
void tst_CrashClient::stackGuaranteeWhereThereIsRoom()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("stack guarantees: Windows");
    const CrashingProcess::Result run = target->runProgram(Program::C, {QStringLiteral("stack-guarantees")}, waitMs);
    QVERIFY2(run.finished && run.code == 0, run.output.constData());
    const QRegularExpression line(QStringLiteral("a thread of (\\d+) KiB \\(stack (\\d+) KiB\\) has a stack guarantee "
                                                 "of (\\d+) bytes"));
    int threads = 0;
    for (QRegularExpressionMatchIterator it = line.globalMatch(QString::fromUtf8(run.output)); it.hasNext(); ++threads) {
        const QRegularExpressionMatch thread = it.next();
        const int expected = thread.captured(2).toInt() >= 256 ? 65536 : 0;
        QVERIFY2(thread.captured(3).toInt() == expected, qPrintable(thread.captured(0)));
    }
    QCOMPARE(threads, 2);
}

// The id of the first process that asked the daemon to be watched, from the
// daemon's trace of the request (quoted as qDebug quotes); -1 before one did.
qint64 firstWatchRequest(CrashTarget &target)
{
    const QRegularExpressionMatch request =
        QRegularExpression(QStringLiteral("data: .*\"type\\W+watch\\W+pid\\W+(\\d+)"))
            .match(target.daemonTrace());
    return request.hasMatch() ? request.captured(1).toLongLong() : -1;
}

// Install asks the daemon to watch the process, in a text without the words
// the daemon dispatches on, whatever the fields hold; the daemon takes it
// (and says where it cannot watch).
void tst_CrashClient::watchRequestIsTaken()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString remarks = uniqueRemarks("crash and quit in the remarks");
    const CrashingProcess::Result run =
        target->runProgram(Program::C, {QStringLiteral("--remarks"), remarks, QStringLiteral("exit-zero")}, waitMs);
    QVERIFY2(run.finished && !run.signaled && run.code == 0, run.output.constData());
    const qint64 pid = firstWatchRequest(*target);
    QVERIFY2(pid > 0, qPrintable(target->daemonTrace()));
    const QString trace = target->daemonTrace();
    const QString request = trace.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("type\\W+watch"))).first();
    QVERIFY2(!request.contains(QLatin1String("crash")) && !request.contains(QLatin1String("quit")), qPrintable(request));
    // The words broken by an escape, which the trace shows escaped once more.
    QVERIFY2(request.contains(QStringLiteral("u0063rash and ")) && request.contains(QStringLiteral("u0071uit")),
             qPrintable(request));
    const QString watched = target->isWindows()
        ? QStringLiteral("watching process %1").arg(pid)
        : QStringLiteral("process %1 is not watched: a process that is not the daemon's child").arg(pid);
    QVERIFY2(trace.contains(watched), qPrintable(trace));
}

// A request that names another process than the one that sends it is
// refused: only a process's own end is watched.
void tst_CrashClient::watchRequestOfAnotherProcessIsRefused()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const CrashingProcess::Result run = target->runProgram(
        Program::C, {QStringLiteral("--remarks"), uniqueRemarks("not mine"), QStringLiteral("watch-other-process")},
        waitMs);
    QVERIFY2(run.finished && !run.signaled && run.code == 0, run.output.constData());
    QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QRegularExpression(
                                  QStringLiteral("watch request for process 1 from process \\d+ refused"))),
                              qPrintable(target->daemonTrace()), waitMs);
    QVERIFY2(!target->daemonTrace().contains(QStringLiteral("watching process 1\n")), qPrintable(target->daemonTrace()));
}

void tst_CrashClient::watchedEnd_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("wineStatus");
    // The code as the line the daemon adds to the log names it; empty: the
    // daemon reports nothing.
    QTest::addColumn<QString>("line");
    // The handler inside the process reports (once).
    QTest::addColumn<bool>("handlerReports");

    // The code as the line names it: "process N ended at T with CODE; ...".
    QTest::newRow("__fastfail") << Program::C << QStringList{QStringLiteral("fastfail")} << 0x09
                                << QStringLiteral("0xC0000409 (fail-fast: stack buffer overrun)") << false;
    QTest::newRow("RaiseFailFastException")
        << Program::C << QStringList{QStringLiteral("fail-fast-exception")} << 0x02
        << QStringLiteral("0xC0000602 (fail-fast exception)") << false;
    // Qt's fatal path in a program without the adapter.
    QTest::newRow("qFatal without the Qt adapter")
        << Program::Qt << QStringList{QStringLiteral("--no-adapter"), QStringLiteral("qfatal")} << 0x02
        << QStringLiteral("0xC0000602 (fail-fast exception)") << false;
    QTest::newRow("TerminateProcess with 0xC0000005")
        << Program::C << QStringList{QStringLiteral("terminate-access-violation")} << 0x05
        << QStringLiteral("0xC0000005 (access violation)") << false;
    // An HRESULT a program returns on purpose is no crash; an NTSTATUS
    // error is, though the program ended by itself.
    QTest::newRow("ExitProcess(E_FAIL)")
        << Program::C << QStringList{QStringLiteral("--exit-code"), QStringLiteral("0x80004005"),
                                     QStringLiteral("exit-process")}
        << 0x05 << QString() << false;
    QTest::newRow("ExitProcess(0x80070005)")
        << Program::C << QStringList{QStringLiteral("--exit-code"), QStringLiteral("0x80070005"),
                                     QStringLiteral("exit-process")}
        << 0x05 << QString() << false;
    QTest::newRow("ExitProcess(0xC0000409)")
        << Program::C << QStringList{QStringLiteral("--exit-code"), QStringLiteral("0xC0000409"),
                                     QStringLiteral("exit-process")}
        << 0x09 << QStringLiteral("0xC0000409 (fail-fast: stack buffer overrun)") << false;
    // Windows' heap manager ends the process with 0xC0000374, which the
    // handler inside reports from its vectored handler; wine's heap answers
    // FALSE and lets the program go on, to its end with 0.
    QTest::newRow("a heap corrupted for real (MSVC), as wine takes it")
        << Program::Msvc << QStringList{QStringLiteral("heap-corruption-real")} << 0 << QString() << false;
    QTest::newRow("exit 0") << Program::C << QStringList{QStringLiteral("exit-zero")} << 0 << QString() << false;
    QTest::newRow("exit(1)") << Program::C << QStringList{QStringLiteral("exit-one")} << 1 << QString() << false;
    QTest::newRow("exit(-1)") << Program::C << QStringList{QStringLiteral("exit-minus-one")} << 0xFF << QString()
                              << false;
    // The handler's report is the one: the end it causes gives no second.
    QTest::newRow("a crash the handler inside reports")
        << Program::C << QStringList{QStringLiteral("null-write")} << 0x05 << QString() << true;
}

// A watched process's end, under wine: one report, with the line that names
// the code and the fields of its request, for an end no handler inside it
// saw; none for an exit on purpose; exactly one for a crash the handler
// reported itself.
void tst_CrashClient::watchedEnd()
{
    QFETCH(Program, program);
    QFETCH(QStringList, args);
    QFETCH(int, wineStatus);
    QFETCH(QString, line);
    QFETCH(bool, handlerReports);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("the daemon watches a process's end on Windows only");
    if (target->programPath(program).isEmpty())
        QSKIP("this target has no such program");
    // The fields go through the request as the application set them.
    const QString remarks = uniqueRemarks(QTest::currentDataTag()) + QStringLiteral(", a crash, then quit");
    const CrashingProcess::Result run =
        target->runProgram(program, QStringList{QStringLiteral("--remarks"), remarks} + args, waitMs);
    QVERIFY2(run.finished && !run.signaled && run.code == wineStatus,
             qPrintable(QString::number(run.code) + QLatin1Char(' ') + QString::fromLocal8Bit(run.output)));
    const qint64 pid = firstWatchRequest(*target);
    QVERIFY2(pid > 0, qPrintable(target->daemonTrace()));
    QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QStringLiteral("process %1 ended with").arg(pid)),
                              qPrintable(target->daemonTrace()), waitMs);

    int reports = 0;
    if (!line.isEmpty() || handlerReports) {
        const QString folder = target->waitForReport(remarks, waitMs);
        QVERIFY2(!folder.isEmpty(), qPrintable(target->daemonTrace()));
        const StoredReport report(folder);
        QVERIFY2(report.field(QStringLiteral("clientVersion")).startsWith(QStringLiteral("1.0-")),
                 qPrintable(report.field(QStringLiteral("clientVersion"))));
        const QByteArray log = report.log();
        if (handlerReports) {
            QVERIFY2(log.contains("] crash trace") && !log.contains("the process ended with"), log.constData());
        } else {
            const QRegularExpression ended(
                QStringLiteral("^\\[pelnora-crash\\] process %1 ended at \\d{4}-\\d\\d-\\d\\dT[\\d:.]+Z with %2; no "
                               "handler inside it ran\r\n$")
                    .arg(pid)
                    .arg(QRegularExpression::escape(line)));
            QVERIFY2(log.startsWith(originalLog), log.constData());
            QVERIFY2(ended.match(QString::fromUtf8(log.mid(originalLog.size()))).hasMatch(), log.constData());
        }
        reports = 1;
    }
    // Once the daemon has the follow-up, any report of the end is stored.
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the end"), waitMs));
    QCOMPARE(target->reportCount(), reports + 1);
}

// The main thread of a watched application stops taking window messages and
// the process is killed from outside (here: when the run's time is up): one
// report, whose log has the hang trace with the main thread's stack, taken
// from outside while it hung, which pelnora-symbolize resolves to the
// function that hung.
void tst_CrashClient::hangEndedFromOutside()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("hung windows: Windows");
    const QString remarks = uniqueRemarks("hung, then killed");
    // Windows counts the window as hung 5 s after its last message; the
    // daemon takes the stack 1 s later and in a few more seconds.
    const CrashingProcess::Result run = target->runProgram(
        Program::C, {QStringLiteral("--remarks"), remarks, QStringLiteral("--hang-ms"), QStringLiteral("1000"),
                     QStringLiteral("hang")},
        25000);
    QVERIFY2(!run.finished, run.output.constData());
    QVERIFY2(target->daemonTrace().contains(QRegularExpression(QStringLiteral("the stack of process \\d+ taken"))),
             qPrintable(target->daemonTrace()));
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(target->daemonTrace()));
    const QByteArray log = StoredReport(folder).log();
    QVERIFY2(log.startsWith(originalLog + "[pelnora-hang] hang trace\r\n"), log.constData());
    QVERIFY2(log.contains("[pelnora-hang] the main thread took no window messages for "), log.constData());
    QVERIFY2(log.endsWith("[pelnora-hang] end of hang trace\r\n"), log.constData());
    const QString hangTrace = QString::fromUtf8(log).remove(QLatin1Char('\r'));
    QVERIFY2(moduleLinesProblem(hangTrace).isEmpty(), qPrintable(moduleLinesProblem(hangTrace) + QLatin1Char('\n') + hangTrace));
    const QByteArray symbols = symbolize(target->modulesDir(Program::C), folder, 12);
    QVERIFY2(symbols.contains("c_hang_forever"), symbols.constData());
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the hang"), waitMs));
    QCOMPARE(target->reportCount(), 2);
}

// The daemon quits while it watches: it lets the process go and ends at
// once; the process's end afterwards is nobody's report.
void tst_CrashClient::daemonQuitsWhileWatching()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("the daemon watches a process's end on Windows only");
    const CrashingProcess::Result run = target->runProgram(
        Program::C, {QStringLiteral("--remarks"), uniqueRemarks("the daemon quits"),
                     QStringLiteral("quit-daemon-then-fastfail")},
        waitMs);
    QVERIFY2(run.finished && run.code == 0x09, run.output.constData());
    // Ends it, if the quit had not.
    target->stopDaemon();
    const qint64 pid = firstWatchRequest(*target);
    QVERIFY2(target->daemonTrace().contains(QStringLiteral("watching process %1").arg(pid)),
             qPrintable(target->daemonTrace()));
    QVERIFY2(!target->daemonTrace().contains(QStringLiteral("process %1 ended").arg(pid)),
             qPrintable(target->daemonTrace()));
    QCOMPARE(target->reportCount(), 0);
}

// A main thread that takes messages again after a hang: nothing is reported.
void tst_CrashClient::hangThatRecovers()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("hung windows: Windows");
    const CrashingProcess::Result run = target->runProgram(
        Program::C, {QStringLiteral("--remarks"), uniqueRemarks("hung for a while"), QStringLiteral("--hang-ms"),
                     QStringLiteral("1000"), QStringLiteral("hang-then-recover")},
        waitMs);
    QVERIFY2(run.finished && run.code == 0, run.output.constData());
    const QString trace = target->daemonTrace();
    QVERIFY2(trace.contains(QStringLiteral("stopped answering")) && trace.contains(QStringLiteral("answers again")),
             qPrintable(trace));
    QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QRegularExpression(QStringLiteral("process \\d+ ended with"))),
                              qPrintable(target->daemonTrace()), waitMs);
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the recovered hang"), waitMs));
    QCOMPARE(target->reportCount(), 1);
}

// A program that runs while the test does something else: started on a
// thread of its own, joined when this goes.
class ProgramBeside
{
public:
    template <typename Run>
    explicit ProgramBeside(Run run)
        : mThread([this, run] { mResult = run(); })
    {
    }
    ~ProgramBeside() { join(); }
    const CrashingProcess::Result &join()
    {
        if (mThread.joinable())
            mThread.join();
        return mResult;
    }

private:
    CrashingProcess::Result mResult;
    std::thread mThread;
};

bool waitForFile(const QString &path, int timeoutMs)
{
    return QTest::qWaitFor([&] { return QFileInfo::exists(path); }, timeoutMs);
}

void tst_CrashClient::watchedWhateverStartsFirst_data()
{
    QTest::addColumn<bool>("daemonAtInstall");
    QTest::newRow("a daemon quit and a new one started while the application runs") << true;
    QTest::newRow("no daemon at install, one started later") << false;
}

// Whichever starts first, the application or a daemon, and after a
// daemon's restart, the daemon that runs watches the application: its
// fail-fast is reported once, and the application can tell it is watched.
void tst_CrashClient::watchedWhateverStartsFirst()
{
    QFETCH(bool, daemonAtInstall);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("the daemon watches a process's end on Windows only");
    if (!daemonAtInstall)
        target->stopDaemon();
    const QString go = target->localPath(QStringLiteral("go"));
    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    ProgramBeside program([&] {
        return target->runProgram(Program::C,
                                  {QStringLiteral("--remarks"), remarks, QStringLiteral("--wait-for"),
                                   target->programsPath(go), QStringLiteral("fastfail")},
                                  2 * waitMs);
    });
    QVERIFY(waitForFile(go + QStringLiteral(".waiting"), waitMs));
    if (daemonAtInstall) {
        QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QStringLiteral("watching process")),
                                  qPrintable(target->daemonTrace()), waitMs);
        QVERIFY(target->quitDaemon(waitMs));
    }
    QVERIFY(target->startDaemon());
    // The new daemon watches on from its watch list, or the library's next
    // try reaches it.
    QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QStringLiteral("watching process")),
                              qPrintable(target->daemonTrace()), waitMs);
    QVERIFY(TestEnvironment::writeFile(go, "go"));
    const CrashingProcess::Result &run = program.join();
    QVERIFY2(run.finished && run.code == 0x09, run.output.constData());
    QVERIFY2(run.output.contains("watched: 1"), run.output.constData());
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(target->daemonTrace()));
    QVERIFY2(StoredReport(folder).log().contains("ended at "), StoredReport(folder).log().constData());
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the restart"), waitMs));
    QCOMPARE(target->reportCount(), 2);
}

void tst_CrashClient::fieldsOfTheLastCall_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("firstStart");
    QTest::addColumn<QString>("reported");
    QTest::newRow("update, then a fail-fast at once")
        << QStringList{QStringLiteral("--update-remarks"), QStringLiteral("after the update")} << false
        << QStringLiteral("after the update");
    QTest::newRow("the first start's install and ensure_running, then a fail-fast at once")
        << QStringList{QStringLiteral("--ensure-running")} << true << QString();
}

// When the call returns, the daemon has the request: a fail-fast right after
// it is reported once, with exactly that call's fields.
void tst_CrashClient::fieldsOfTheLastCall()
{
    QFETCH(QStringList, args);
    QFETCH(bool, firstStart);
    QFETCH(QString, reported);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("the daemon watches a process's end on Windows only");
    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const QString expected = reported.isEmpty() ? remarks : reported + QLatin1Char(' ') + remarks;
    for (QString &arg : args) {
        if (arg == reported)
            arg = expected;
    }
    const QStringList all = QStringList{QStringLiteral("--remarks"), remarks} + args + QStringList{QStringLiteral("fastfail")};
    CrashingProcess::Result run;
    if (firstStart) {
        QVERIFY(target->quitDaemon(waitMs));
        run = target->runProgramBesideDaemon(Program::C, all, waitMs);
    } else {
        run = target->runProgram(Program::C, all, waitMs);
    }
    QVERIFY2(run.finished && run.code == 0x09, run.output.constData());
    if (firstStart)
        QVERIFY2(run.output.contains("ensure_running: done") && run.output.contains("watched: 1"),
                 run.output.constData());
    QVERIFY2(!target->waitForReport(expected, waitMs).isEmpty(),
             qPrintable(target->daemonTrace()));
    if (firstStart)
        QVERIFY(target->quitDaemon(waitMs) && target->startDaemon());
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the call"), waitMs));
    QCOMPARE(target->reportCount(), 2);
}

void tst_CrashClient::ownEndIsNoHang_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("busy for 9 s, then ExitProcess(0)") << QStringLiteral("busy-then-exit");
    QTest::newRow("busy, messages for 200 ms, then ExitProcess(0)") << QStringLiteral("busy-then-messages-then-exit");
}

// A window thread that was busy, and then ends the process by itself, is
// no hang: nothing is reported, though the daemon saw it stop answering.
void tst_CrashClient::ownEndIsNoHang()
{
    QFETCH(QString, mode);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("hung windows: Windows");
    const CrashingProcess::Result run = target->runProgram(
        Program::C, {QStringLiteral("--remarks"), uniqueRemarks(QTest::currentDataTag()), QStringLiteral("--hang-ms"),
                     QStringLiteral("1000"), mode},
        waitMs);
    QVERIFY2(run.finished && run.code == 0, run.output.constData());
    QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QRegularExpression(QStringLiteral("process \\d+ ended with"))),
                              qPrintable(target->daemonTrace()), waitMs);
    QVERIFY2(target->daemonTrace().contains(QStringLiteral("stopped answering")), qPrintable(target->daemonTrace()));
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the busy end"), waitMs));
    QVERIFY2(target->reportCount() == 1, qPrintable(target->daemonTrace()));
}

// A report sent from a normal context, as the header offers, leaves the
// process watched: its fail-fast afterwards is reported too.
void tst_CrashClient::normalReportLeavesTheWatch()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("the daemon watches a process's end on Windows only");
    const QString remarks = uniqueRemarks("reported, then a fail-fast");
    const CrashingProcess::Result run = target->runProgram(
        Program::C, {QStringLiteral("--remarks"), remarks, QStringLiteral("--report-first"), QStringLiteral("fastfail")},
        waitMs);
    QVERIFY2(run.finished && run.code == 0x09, run.output.constData());
    QVERIFY(QTest::qWaitFor([&] {
        return target->reportCount() >= 2;
    }, waitMs));
    QVERIFY(target->sendFollowUp(uniqueRemarks("after both"), waitMs));
    QCOMPARE(target->reportCount(), 3);
}

// A request may name only a thread of the process that sends it.
void tst_CrashClient::requestForAnotherThreadIsRefused()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("threads of other processes are looked at on Windows only");
    const CrashingProcess::Result run = target->runProgram(
        Program::C, {QStringLiteral("--remarks"), uniqueRemarks("another's thread"), QStringLiteral("watch-other-thread")},
        waitMs);
    QVERIFY2(run.finished && run.code == 0 && run.output.contains(": sent"), run.output.constData());
    QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QRegularExpression(
                                  QStringLiteral("watch request of process \\d+ refused: thread \\d+ is not its own"))),
                              qPrintable(target->daemonTrace()), waitMs);
}

// The daemon quits while it takes a hung thread's stack: it ends, cleanly
// and within its bound, and lets the thread go.
void tst_CrashClient::quitDuringACapture()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows())
        QSKIP("hung windows: Windows");
    ProgramBeside program([&] {
        return target->runProgram(Program::C,
                                  {QStringLiteral("--remarks"), uniqueRemarks("hung, the daemon quits"),
                                   QStringLiteral("--hang-ms"), QStringLiteral("1000"), QStringLiteral("hang")},
                                  2 * waitMs);
    });
    QTRY_VERIFY2_WITH_TIMEOUT(target->daemonTrace().contains(QStringLiteral("taking the stack of process")),
                              qPrintable(target->daemonTrace()), waitMs);
    // The capture's own bound, and the quit's wait for connections.
    QVERIFY2(target->quitDaemon(ProcessWatcher::captureEndMs + 10000), qPrintable(target->daemonTrace()));
    program.join();
}

void tst_CrashClient::ensureRunningKnowsAtOnce_data()
{
    QTest::addColumn<bool>("daemonLives");
    QTest::addColumn<QStringList>("environment");
    QTest::newRow("a daemon that listens, on a machine without a display")
        << true << QStringList{QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY="),
                               QStringLiteral("QT_QPA_PLATFORM=")};
    QTest::newRow("a daemon that ends at once") << false << QStringList();
}

// ensure_running returns once the daemon it started listens, which the
// daemon says itself (it starts without a display where there is none), and
// at once, well within its bound, when the daemon it started ended first.
void tst_CrashClient::ensureRunningKnowsAtOnce()
{
    QFETCH(bool, daemonLives);
    QFETCH(QStringList, environment);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->isWindows())
        QSKIP("the daemon's start without a display, and a stand-in that ends: Linux");
    target->stopDaemon();
    const QString endsAtOnce = target->localPath(QStringLiteral("ends-at-once"));
    QVERIFY(TestEnvironment::writeFile(endsAtOnce, "#!/bin/sh\nexit 1\n"));
    QVERIFY(QFile::setPermissions(endsAtOnce, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const CrashingProcess::Result run =
        target->runProgramBesideDaemon(Program::C, {QStringLiteral("--ensure-running"), QStringLiteral("exit-zero")},
                                       waitMs, environment, daemonLives ? QString() : endsAtOnce);
    QVERIFY2(run.finished && run.code == 0, run.output.constData());
    if (daemonLives) {
        QVERIFY2(run.output.contains("ensure_running: done"), run.output.constData());
        QVERIFY(target->quitDaemon(waitMs));
    } else {
        QVERIFY2(run.output.contains("ensure_running: no daemon"), run.output.constData());
        // The bound is 5 s.
        QVERIFY2(run.elapsedMs < 2500, qPrintable(QString::number(run.elapsedMs)));
    }
}

void tst_CrashClient::ownHandlerGivesUp_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("signaled"); // else it exits with its own code
    QTest::addColumn<int>("code");
    QTest::newRow("restores the default and returns") << QStringLiteral("default") << true << int(SIGSEGV);
    QTest::newRow("restores the default and raises again") << QStringLiteral("reraise") << true << int(SIGSEGV);
    QTest::newRow("calls _exit") << QStringLiteral("_exit") << false << 70;
    QTest::newRow("calls exit") << QStringLiteral("exit") << false << 71;
    // Left to fault again and again: reported, then the default action.
    QTest::newRow("returns to the same fault") << QStringLiteral("return") << true << int(SIGSEGV);
}

// A fault that the application's own handler (installed first) does not
// recover from is reported, and that handler still runs.
void tst_CrashClient::ownHandlerGivesUp()
{
    QFETCH(QString, kind);
    QFETCH(bool, signaled);
    QFETCH(int, code);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->isWindows() && kind != QLatin1String("default"))
        QSKIP("signal handlers: Linux");

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--remarks"), remarks, QStringLiteral("--app-handler"), kind, QStringLiteral("null-write")},
        waitMs);
    QVERIFY2(run.finished, run.output.constData());
    QVERIFY2(run.output.contains("the application's own handler ran"), run.output.constData());
    if (target->isWindows()) {
        QCOMPARE(run.code, 0x05);
    } else {
        QCOMPARE(run.signaled, signaled);
        QCOMPARE(run.code, code);
    }
    verifyReport(*target, run, remarks, nullWriteFault(*target), QStringLiteral("crashNullWrite"), 1);
}

// A fault that the application's own handler recovers from (a guard page it
// opens on demand) is not reported, and the crash handler stays armed: it
// takes the fields' update after it, and reports the crash that follows.
void tst_CrashClient::recoveredFaultIsNotReported()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString remarks = uniqueRemarks("after a recovered fault");
    const CrashingProcess::Result run =
        target->runExample({QStringLiteral("--remarks"), remarks, QStringLiteral("--app-handler"),
                            QStringLiteral("default"), QStringLiteral("--recovered-fault"), QStringLiteral("null-write")},
                           waitMs);
    if (target->isWindows() && run.output.contains("no recovered fault on this platform"))
        QSKIP("no recovered fault on this platform");
    QVERIFY2(run.finished, run.output.constData());
    QVERIFY2(!run.output.contains("refused the update"), run.output.constData());
    QCOMPARE(run.code, target->isWindows() ? 0x05 : int(SIGSEGV));
    verifyReport(*target, run, remarks, nullWriteFault(*target), QStringLiteral("crashNullWrite"), 1);
}

// The application's own signal handler faults; the frame it interrupted is
// marked, and its exact address names the function it was in (one byte
// less would name the function before it).
void tst_CrashClient::interruptedFrameIsExact()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->isWindows())
        QSKIP("signal frames: Linux");
    const QString remarks = uniqueRemarks("signal handler crash");
    const CrashingProcess::Result run =
        target->runExample({QStringLiteral("--remarks"), remarks, QStringLiteral("signal-handler-crash")}, waitMs);
    QVERIFY2(run.finished && run.signaled && run.code == SIGSEGV, run.output.constData());
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(target->daemonTrace()));
    const QByteArray trace = StoredReport(folder).log().mid(originalLog.size());
    QVERIFY2(QRegularExpression(QStringLiteral("\\] #[1-9]\\d* [0-9a-f]{16} \\S+\\+0x[0-9a-f]+ \\(interrupted\\)$"),
                                QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(trace))
                 .hasMatch(),
             trace.constData());
    const QString symbols = QString::fromUtf8(symbolize(target->modulesDir(), folder, 8));
    QVERIFY2(symbols.contains(QStringLiteral("crashInAlarm")), qPrintable(symbols));
    QVERIFY2(symbols.contains(QStringLiteral("spinAtEntry")), qPrintable(symbols));
    QVERIFY2(!symbols.contains(QStringLiteral("beforeSpin")), qPrintable(symbols));
}

// Beside a stripped module, its split debug file is what names the frames.
void tst_CrashClient::symbolizerPrefersDebugFile()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->isWindows())
        QSKIP("split ELF debug files: Linux");
    const QString remarks = uniqueRemarks("split debug file");
    const CrashingProcess::Result run =
        target->runExample({QStringLiteral("--remarks"), remarks, QStringLiteral("null-write")}, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY(!folder.isEmpty());

    QTemporaryDir modules;
    QVERIFY(modules.isValid());
    const QString program = QStringLiteral(PELNORA_CRASH_EXAMPLE);
    const QString stripped = modules.filePath(QFileInfo(program).fileName());
    QCOMPARE(QProcess::execute(QStringLiteral("strip"), {QStringLiteral("-s"), program, QStringLiteral("-o"), stripped}), 0);
    QCOMPARE(QProcess::execute(QStringLiteral("objcopy"),
                               {QStringLiteral("--only-keep-debug"), program, stripped + QStringLiteral(".debug")}),
             0);
    const QString symbols = QString::fromUtf8(symbolize(modules.path(), folder, 1));
    QVERIFY2(symbols.contains(QRegularExpression(QStringLiteral("\\bcrashNullWrite\\(\\) at \\S+CrashModes\\.cpp:\\d+"))),
             qPrintable(symbols));
}

void tst_CrashClient::moduleLineNamesTheBuild_data()
{
    QTest::addColumn<Program>("program");
    QTest::newRow("C++ example") << Program::Cpp;
    QTest::newRow("C example") << Program::C;
    QTest::newRow("MSVC-ABI example, with a PDB") << Program::Msvc;
}

// The trace names the program's build as readelf and llvm-readobj read the
// file: its build-id, or its image key and CodeView record.
void tst_CrashClient::moduleLineNamesTheBuild()
{
    QFETCH(Program, program);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString path = target->programPath(program);
    if (path.isEmpty())
        QSKIP("a program that this target has not");
    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run =
        target->runProgram(program, {QStringLiteral("--remarks"), remarks, QStringLiteral("null-write")}, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(QString::fromLocal8Bit(run.output) + target->daemonTrace()));
    const QString trace = QString::fromUtf8(StoredReport(folder).log()).remove(QLatin1Char('\r'));
    // Loaded where its frames say.
    quint64 base = 0;
    for (const TraceFrame &frame : traceFrames(trace)) {
        if (frame.module == QFileInfo(path).fileName() && base == 0)
            base = frame.base();
    }
    QVERIFY2(base != 0, qPrintable(trace));
    QString error;
    const QString expected = ModuleLine::forFile(path, base, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(trace.contains(QString::fromLatin1(marker) + expected + QLatin1Char('\n')),
             qPrintable(expected + QStringLiteral("\n") + trace));

    // The build filed its symbols into the store (pelnora_add_symbols, or
    // the MSVC build's own step): the trace resolves from there alone.
    const QString named =
        QString::fromUtf8(symbolizeWith({QStringLiteral("--store"), target->symbolStore()}, folder, 1));
    QVERIFY2(named.contains(QRegularExpression(QStringLiteral("^#0 .*\\b(crashNullWrite|c_null_write)\\b.* at \\S+:\\d+ "),
                                               QRegularExpression::MultilineOption)),
             qPrintable(named));
}

// Where a plugin lies when the example loads it.
enum class PluginPlace {
    Built,    // its build's folder: plugins/<build>/
    LongPath, // nested folders, the path over 1,100 bytes long
    LongName, // a file name of 50 CJK characters (150 bytes in UTF-8)
};
Q_DECLARE_METATYPE(PluginPlace)

void tst_CrashClient::pluginModuleLines_data()
{
    QTest::addColumn<QStringList>("builds"); // the plugins loaded, in order
    QTest::addColumn<PluginPlace>("place");
    QTest::newRow("two builds of one file name") << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                                                 << PluginPlace::Built;
    QTest::newRow("a path of 1,100 bytes") << QStringList{QStringLiteral("a")} << PluginPlace::LongPath;
    QTest::newRow("a file name of 150 bytes") << QStringList{QStringLiteral("a")} << PluginPlace::LongName;
    QTest::newRow("build-id note after .text") << QStringList{QStringLiteral("late-note")} << PluginPlace::Built;
}

// The example loads plugins by path and crashes in the last one, called from
// the first: each loaded module has a module line of its own with the base
// the loader reported to the example and the build readelf or llvm-readobj
// reads from its file, under its file name (cut after a whole character
// when long), and each frame lies in the module whose base is its address
// less its offset.
void tst_CrashClient::pluginModuleLines()
{
    QFETCH(QStringList, builds);
    QFETCH(PluginPlace, place);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->isWindows() && place == PluginPlace::LongPath)
        QSKIP("a path over MAX_PATH: Linux");
    const QString pluginFolder = QFileInfo(target->programPath(Program::Cpp)).absolutePath() + QStringLiteral("/plugins/");
    const QString pluginFile = target->isWindows() ? QStringLiteral("plugin.dll") : QStringLiteral("libplugin.so");
    if (!QFileInfo::exists(pluginFolder + builds.first() + QLatin1Char('/') + pluginFile))
        QSKIP("a plugin that this target has not");

    QStringList paths;
    for (const QString &build : builds) {
        const QString built = pluginFolder + build + QLatin1Char('/') + pluginFile;
        QString path = built;
        if (place == PluginPlace::LongPath) {
            QString folder = target->localPath(QStringLiteral("long"));
            for (int level = 0; level < 11; ++level)
                folder += QStringLiteral("/%1-").arg(level).leftJustified(100, QLatin1Char('x'));
            path = folder + QLatin1Char('/') + pluginFile;
            QVERIFY(path.toUtf8().size() > 1100);
        } else if (place == PluginPlace::LongName) {
            const QString characters = QStringLiteral("插件模块的名字很长");
            QString name;
            for (int i = 0; i < 50; ++i)
                name += characters.at(i % characters.size());
            QCOMPARE(name.toUtf8().size(), 150);
            path = target->localPath(name + pluginFile.mid(pluginFile.lastIndexOf(QLatin1Char('.'))));
        }
        if (path != built)
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()) && QFile::copy(built, path));
        paths << path;
    }

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    QStringList args{QStringLiteral("--remarks"), remarks};
    for (const QString &path : paths)
        args << QStringLiteral("--load") << target->programsPath(path);
    const CrashingProcess::Result run = target->runExample(args << QStringLiteral("plugin-crash"), waitMs);
    QVERIFY2(run.finished, run.output.constData());
    const QString end = endProblem(*target, run, SIGSEGV, 0x05);
    QVERIFY2(end.isEmpty(), qPrintable(end));
    QList<quint64> bases;
    QRegularExpressionMatchIterator said =
        QRegularExpression(QStringLiteral("^crash-example: plugin (\\d+) base ([0-9a-f]{16})\\r?$"),
                           QRegularExpression::MultilineOption)
            .globalMatch(QString::fromUtf8(run.output));
    while (said.hasNext()) {
        const QRegularExpressionMatch line = said.next();
        QCOMPARE(line.captured(1).toInt(), bases.size() + 1);
        bases << line.captured(2).toULongLong(nullptr, 16);
    }
    QCOMPARE(bases.size(), paths.size());

    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(QString::fromLocal8Bit(run.output) + target->daemonTrace()));
    const QString trace = QString::fromUtf8(StoredReport(folder).log().mid(originalLog.size())).remove(QLatin1Char('\r'));
    QVERIFY2(traceProblem(trace.toUtf8()).isEmpty(), qPrintable(traceProblem(trace.toUtf8()) + QLatin1Char('\n') + trace));
    for (int i = 0; i < paths.size(); ++i) {
        QString error;
        const QString line = ModuleLine::forFile(paths[i], bases[i], &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(trace.contains(QString::fromLatin1(marker) + line + QLatin1Char('\n')), qPrintable(line + QLatin1Char('\n') + trace));
    }
    // The fault is in the last plugin, called from the first.
    const QList<TraceFrame> frames = traceFrames(trace);
    QVERIFY2(!frames.isEmpty() && frames.first().base() == bases.last(), qPrintable(trace));
    bool firstCalled = bases.size() == 1;
    for (const TraceFrame &frame : frames)
        firstCalled = firstCalled || frame.base() == bases.first();
    QVERIFY2(firstCalled, qPrintable(trace));

    // Each build filed its plugin into the store: each plugin frame is
    // named from its own module's build (plugin_crash_b, plugin_call_a),
    // never from the other's. A PE file is filed under its name, which the
    // trace has cut.
    if (target->isWindows() && place == PluginPlace::LongName)
        return;
    const QStringList named = QString::fromUtf8(symbolizeWith({QStringLiteral("--store"), target->symbolStore()},
                                                              folder, frames.size()))
                                  .split(QLatin1Char('\n'));
    const auto functionOf = [](const QString &build) { return QString(build).replace(QLatin1Char('-'), QLatin1Char('_')); };
    bool crashNamed = false;
    bool callNamed = bases.size() == 1;
    for (int f = 0; f < frames.size(); ++f) {
        const int plugin = bases.indexOf(frames[f].base());
        if (plugin < 0)
            continue;
        const QStringList line = named.filter(QRegularExpression(QStringLiteral("^#%1 ").arg(f)));
        QVERIFY2(line.size() == 1, qPrintable(named.join(QLatin1Char('\n'))));
        const QRegularExpressionMatch function =
            QRegularExpression(QStringLiteral("\\bplugin_(crash|call)_(\\w+?)\\b")).match(line.first());
        if (!function.hasMatch())
            continue;
        QCOMPARE(function.captured(2), functionOf(builds[plugin]));
        crashNamed = crashNamed || (f == 0 && function.captured(1) == QLatin1String("crash"));
        callNamed = callNamed || (plugin == 0 && function.captured(1) == QLatin1String("call"));
    }
    QVERIFY2(crashNamed && callNamed, qPrintable(named.join(QLatin1Char('\n')) + QLatin1Char('\n') + trace));
}

void tst_CrashClient::longDaemonWaitIsKept_data()
{
    QTest::addColumn<QString>("daemonWait");
    QTest::newRow("15 s") << QStringLiteral("15000");
    // Taken as the longest wait there is, whose sum with the other thread's
    // own margin must not overflow.
    QTest::newRow("near INT_MAX") << QStringLiteral("2147475648");
}

// A daemon wait longer than the ten seconds a second faulting thread used
// to wait: the process still waits for the daemon's close, whichever thread
// reports.
void tst_CrashClient::longDaemonWaitIsKept()
{
    QFETCH(QString, daemonWait);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (target->isWindows())
        QSKIP("a Unix socket stands in for the daemon: Linux");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString server = dir.filePath(QStringLiteral("slow-daemon"));
    HoldingServer slowDaemon(server, 12000);
    QVERIFY(slowDaemon.isListening());
    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--server"), server, QStringLiteral("--no-daemon-watch"), QStringLiteral("--wait-ms"),
         daemonWait, QStringLiteral("two-threads")},
        waitMs);
    QVERIFY2(run.finished && run.signaled && run.code == SIGSEGV, run.output.constData());
    QVERIFY(slowDaemon.waitUntilDone(waitMs));
    QVERIFY2(slowDaemon.received().contains("\"type\":\"crash\""), slowDaemon.received().constData());
    QVERIFY(slowDaemon.clientWaited());
}

void tst_CrashClient::crashWithoutDaemon()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    target->stopDaemon();

    const CrashingProcess::Result run = target->runExample({QStringLiteral("null-write")}, waitMs);
    QVERIFY2(run.finished, run.output.constData());
    QVERIFY(run.signaled != target->isWindows());
    // The trace is written, and nothing waits long for a daemon that is not there.
    QVERIFY2(run.elapsedMs < 5000, qPrintable(QString::number(run.elapsedMs)));
    const QByteArray log = target->readLog();
    QVERIFY(log.startsWith(originalLog));
    QVERIFY2(traceProblem(log.mid(originalLog.size())).isEmpty(), log.constData());
    QCOMPARE(target->reportCount(), 0);
}

void tst_CrashClient::crashWithoutDaemonIsKept_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::newRow("a short log") << originalLog;
    QTest::newRow("a log longer than a kept report holds") << longLog();
}

// No daemon runs when the application crashes: the crash path leaves the
// report in the daemon's outbox. The application runs again and rewrites
// its log, a daemon starts, and the report goes up once, with the crash's
// own fields and log.
void tst_CrashClient::crashWithoutDaemonIsKept()
{
    QFETCH(QByteArray, log);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    target->stopDaemon();
    QVERIFY(target->writeLog(log));
    const QString user = target->writeExampleFile(QStringLiteral("proxy-user"), proxyUser);
    const QString password = target->writeExampleFile(QStringLiteral("proxy-password"), proxyPassword);
    QVERIFY(!user.isEmpty() && !password.isEmpty());

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--remarks"), remarks, QStringLiteral("--field-file"), QStringLiteral("userName=") + user,
         QStringLiteral("--field-file"), QStringLiteral("passWord=") + password, QStringLiteral("null-write")},
        waitMs);
    QVERIFY2(run.finished, run.output.constData());
    const QString end = endProblem(*target, run, SIGSEGV, 0x05);
    QVERIFY2(end.isEmpty(), qPrintable(end));
    const QByteArray crashLog = target->readLog();
    QVERIFY(crashLog.startsWith(log));
    QByteArray kept;
    verifyLeftReport(*target, crashLog, remarks, &kept);
    if (QTest::currentTestFailed())
        return;
    if (crashLog.size() > keptLogBytes) {
        QVERIFY(kept.startsWith("[pelnora-outbox] the log was cut for keeping: its first "));
        QVERIFY(kept.mid(kept.indexOf("\r\n") + 2).startsWith("line "));
    }

    // The application again, as after the crash: its own log, and its
    // install asks the daemon to watch it, with its proxy settings.
    QVERIFY(target->writeLog("the relaunched application's log\n"));
    QVERIFY(target->startDaemon());
    const CrashingProcess::Result relaunch =
        target->runExample({QStringLiteral("--remarks"), uniqueRemarks("relaunched"), QStringLiteral("idle")}, waitMs);
    QVERIFY2(relaunch.code == 0, relaunch.output.constData());
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(traceWithoutData(target->daemonTrace())));
    const StoredReport stored(folder);
    const QMap<QString, QString> fields = exampleFields(remarks);
    for (auto field = fields.cbegin(); field != fields.cend(); ++field)
        QCOMPARE(stored.field(field.key()), field.value());
    QVERIFY(stored.log() == kept);
    QTRY_VERIFY_WITH_TIMEOUT(folderEntries(target->outboxPath()).isEmpty(), waitMs);
    // Once: a report sent afterwards is the second upload since the crash.
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the kept report"), waitMs));
    QCOMPARE(target->reportCount(), 2);
}

// The outbox holds one whole report of the crash: named after the crash's
// time and process, only the user's own (Linux), no proxy login in it, read
// by the daemon's own reader with the crash's fields and log.
void tst_CrashClient::verifyLeftReport(const CrashTarget &target, const QByteArray &crashLog, const QString &remarks,
                                       QByteArray *keptBytes)
{
    const QString outbox = target.outboxPath();
    const QStringList entries = folderEntries(outbox);
    QCOMPARE(entries.size(), 1);
    const QString pid = traceValue(crashLog, QStringLiteral("\\] process: (\\d+),"));
    const QString time = traceValue(crashLog, QStringLiteral("\\] time: (\\S+)"));
    const QDateTime crashTime = QDateTime::fromString(time, Qt::ISODateWithMs);
    QVERIFY2(crashTime.isValid(), crashLog.right(2000).constData());
    const QString name = crashTime.toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'-")) + pid + QStringLiteral("-0.report");
    QCOMPARE(entries.first(), name);
    const QString path = outbox + QLatin1Char('/') + name;
    if (!target.isWindows()) {
        QCOMPARE(fileMode(path), mode_t(0600));
        QCOMPARE(fileMode(outbox), mode_t(0700));
    }
    const QByteArray bytes = TestEnvironment::readFile(path);
    QVERIFY(!bytes.contains(proxyUser));
    QVERIFY(!bytes.contains(proxyPassword));

    KeptReport report;
    QString why;
    QVERIFY2(KeptReport::read(path, report, &why), qPrintable(why));
    QCOMPARE(report.fields.remarks, remarks);
    QCOMPARE(report.fields.clientVersion, QStringLiteral("1.0-example"));
    QCOMPARE(report.logName, target.exampleLogPath());
    QCOMPARE(report.keptAt, crashTime);
    *keptBytes = bytes.mid(int(report.logOffset));
    QVERIFY(*keptBytes == keptLog(crashLog));
    QVERIFY(keptBytes->endsWith(target.isWindows() ? "end of crash trace\r\n" : "end of crash trace\n"));

    // What the daemon needs besides: the crash message's fields with an
    // empty login, and that the proxy wants one.
    const QJsonObject header = QJsonDocument::fromJson(bytes.split('\n').value(1)).object();
    const QJsonObject kept = header.value(QStringLiteral("fields")).toObject();
    QCOMPARE(kept.value(QStringLiteral("type")).toString(), QStringLiteral("crash"));
    QCOMPARE(kept.value(QStringLiteral("pid")).toString(), pid);
    QCOMPARE(kept.value(QStringLiteral("userName")).toString(QStringLiteral("absent")), QString());
    QCOMPARE(kept.value(QStringLiteral("passWord")).toString(QStringLiteral("absent")), QString());
    QCOMPARE(header.value(QStringLiteral("proxyLogin")).toString(), QStringLiteral("1"));
}

void tst_CrashClient::updateRacesTheCrash()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString remarks = uniqueRemarks("racing update");
    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--remarks"), remarks, QStringLiteral("--update-while-crashing"), QStringLiteral("null-write")},
        waitMs);
    QVERIFY2(run.finished, run.output.constData());
    QCOMPARE(run.code, target->isWindows() ? 0x05 : SIGSEGV);

    // Whichever update the crash met, the report has it whole.
    const QString prefix = remarks + QStringLiteral(" update ");
    const QString folder = target->waitForReportWhere(
        [&prefix](const QString &stored) { return stored.startsWith(prefix); }, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(target->daemonTrace()));
    const QString stored = StoredReport(folder).field(QStringLiteral("remarks"));
    const QRegularExpressionMatch parts =
        QRegularExpression(QStringLiteral("^ (\\d+) (\\.*)$")).match(stored.mid(prefix.size() - 1));
    QVERIFY2(parts.hasMatch(), qPrintable(stored));
    QCOMPARE(parts.captured(2).size(), int(parts.captured(1).toULong() % 50 * 37));
}

void tst_CrashClient::logHeldByTheApplication_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("traced");
    QTest::newRow("shared, as the application writes it") << QStringLiteral("shared") << true;
    QTest::newRow("exclusive: the report goes without the trace") << QStringLiteral("exclusive") << false;
}

void tst_CrashClient::logHeldByTheApplication()
{
    QFETCH(QString, mode);
    QFETCH(bool, traced);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    if (!target->isWindows() && mode == QLatin1String("exclusive"))
        QSKIP("no exclusive opening of files on Linux");

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--hold-log"), mode, QStringLiteral("--remarks"), remarks, QStringLiteral("null-write")},
        waitMs);
    QVERIFY2(run.finished, run.output.constData());
    if (!traced) {
        // The message went out, but no trace could be appended. The daemon
        // may not open the log either while the process still holds it: then
        // it drops the report. The daemon takes connections in order, so
        // once a later report is stored, the crash's own is there or never.
        QCOMPARE(target->readLog(), originalLog);
        QVERIFY(target->sendFollowUp(uniqueRemarks("after the exclusive log"), waitMs));
        QVERIFY2(target->daemonTrace().contains(remarks), qPrintable(target->daemonTrace()));
        const QString folder = target->waitForReport(remarks, 1000);
        QVERIFY(folder.isEmpty() || StoredReport(folder).log() == originalLog);
        return;
    }
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY(!folder.isEmpty());
    const QByteArray log = StoredReport(folder).log();
    QVERIFY(log.startsWith(originalLog));
    QVERIFY2(traceProblem(log.mid(originalLog.size())).isEmpty(), log.constData());
}

void tst_CrashClient::normalCalls()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString remarks = uniqueRemarks("normal report");
    const CrashingProcess::Result report =
        target->runExample({QStringLiteral("--remarks"), remarks, QStringLiteral("report")}, waitMs);
    QCOMPARE(report.code, 0);
    const QString folder = target->waitForReport(remarks, waitMs);
    QVERIFY(!folder.isEmpty());
    // No crash, no trace: the log goes as it is.
    QCOMPARE(StoredReport(folder).log(), originalLog);

    const CrashingProcess::Result quit = target->runExample({QStringLiteral("quit")}, waitMs);
    QCOMPARE(quit.code, 0);
    // A quit that reaches the daemon while it is still quitting is taken too.
    QTRY_COMPARE_WITH_TIMEOUT(target->runExample({QStringLiteral("quit")}, waitMs).code, 1, waitMs);
}

void tst_CrashClient::daemonStartedFromProgramFolder()
{
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    target->stopDaemon();
    const QString remarks = uniqueRemarks("started beside");
    const CrashingProcess::Result report = target->runExampleBesideDaemon(
        {QStringLiteral("--start-daemon"), QStringLiteral("--remarks"), remarks, QStringLiteral("report")}, waitMs);
    QVERIFY(report.started);
    QVERIFY2(report.code == 0, report.output.constData());
    QVERIFY(!target->waitForReport(remarks, waitMs).isEmpty());
    // One answers now: nothing more is started, and the quit ends it.
    QCOMPARE(target->runExampleBesideDaemon({QStringLiteral("--start-daemon"), QStringLiteral("quit")}, waitMs).code, 0);
    QTRY_COMPARE_WITH_TIMEOUT(target->runExampleBesideDaemon({QStringLiteral("quit")}, waitMs).code, 1, waitMs);
}

void tst_CrashClient::messageEscaping_data()
{
    QTest::addColumn<QByteArray>("remarks");
    QTest::addColumn<QString>("expected");
    QTest::newRow("quotes and backslashes") << QByteArray("say \"hi\" \\ C:\\Pelnora\\")
                                            << QStringLiteral("say \"hi\" \\ C:\\Pelnora\\");
    QTest::newRow("control characters") << QByteArray("tab\there\r\nnew line \x01\x1f end\x7f")
                                        << QStringLiteral("tab\there\r\nnew line \x01\x1f end\x7f");
    QTest::newRow("Chinese and beyond the BMP") << QByteArray("程序崩溃了 \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E")
                                                << QStringLiteral("程序崩溃了 😀 𝄞");
    QTest::newRow("broken UTF-8 becomes U+FFFD") << QByteArray("a\xC3 b\xED\xA0\x80 c\xFF")
                                                 << QStringLiteral("a\uFFFD b\uFFFD\uFFFD\uFFFD c\uFFFD");
    QTest::newRow("JSON look-alike") << QByteArray("\"},{\"type\":\"quit\"}")
                                     << QStringLiteral("\"},{\"type\":\"quit\"}");
}

void tst_CrashClient::messageEscaping()
{
    QFETCH(QByteArray, remarks);
    QFETCH(QString, expected);
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        QSKIP("the message is made by the same code on both platforms: tested on Linux");
    TestEnvironment env;
    CollectorProcess collector;
    QVERIFY(collector.start());
    DaemonProcess daemon(env.path());
    QVERIFY(daemon.writeLog(originalLog));
    QVERIFY(daemon.start());
    QVERIFY(daemon.waitForListening(waitMs));

    pelnora::CrashFields fields;
    fields.remarks = remarks.toStdString();
    fields.customerCode = "escaping";
    fields.proxyType = "1";
    fields.host = "127.0.0.1";
    fields.port = std::to_string(collector.port());
    const std::string message = pelnora::DaemonClient::crashMessage(fields);
    QVERIFY(QByteArray::fromStdString(message).startsWith("\xEF\xBB\xBF{\"type\":\"crash\","));
    // Through the library in this process, to the real daemon.
    QVERIFY(pelnora::DaemonClient::sendCrashReport(fields, pelnora::DaemonAddress()) == pelnora::SendStatus::Taken);
    QVERIFY(collector.waitForReports(1, waitMs));
    const StoredReport report(collector.reports().first());
    QCOMPARE(report.field(QStringLiteral("customerCode")), QStringLiteral("escaping"));
    QCOMPARE(report.field(QStringLiteral("remarks")), expected);
}

void tst_CrashClient::oversizeFieldIsCut_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("escapedSize"); // the bytes one character takes in the message

    const QByteArray ascii = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").repeated(30600).left(1100000);
    const QString report = QStringLiteral("report");
    const QString crash = QStringLiteral("null-write");
    QTest::newRow("1.1 MB of remarks, sent") << report << QStringLiteral("remarks") << ascii << 1;
    QTest::newRow("1.1 MB of remarks, crash after the update") << crash << QStringLiteral("remarks") << ascii << 1;
    QTest::newRow("180 KB of control characters in osVersion, crash after install")
        << crash << QStringLiteral("osVersion") << controlCharacters(180000) << 6;
    QTest::newRow("1.2 MB of Chinese in customerCode, sent")
        << report << QStringLiteral("customerCode") << QByteArray("程序崩溃").repeated(100000) << 3;
}

// A field too long for the daemon is cut so that the report still goes: the
// kept part is a prefix of whole characters, followed by the mark; every
// other field is intact.
void tst_CrashClient::oversizeFieldIsCut()
{
    QFETCH(QString, mode);
    QFETCH(QString, field);
    QFETCH(QByteArray, content);
    QFETCH(int, escapedSize);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString file = target->writeExampleFile(QStringLiteral("field.txt"), content);
    QVERIFY(!file.isEmpty());

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--remarks"), remarks, QStringLiteral("--field-file"), field + QLatin1Char('=') + file, mode},
        waitMs);
    QVERIFY2(run.finished, run.output.constData());
    if (mode == QLatin1String("report"))
        QVERIFY2(!run.signaled && run.code == 0, run.output.constData());
    else
        QCOMPARE(run.code, target->isWindows() ? 0x05 : SIGSEGV);

    const bool cutRemarks = field == QLatin1String("remarks");
    const QString folder = target->waitForReportWhere(
        [&](const QString &stored) { return cutRemarks ? stored.endsWith(cutMark) : stored == remarks; }, waitMs);
    QVERIFY2(!folder.isEmpty(), qPrintable(traceWithoutData(target->daemonTrace())));
    const StoredReport report(folder);
    const QMap<QString, QString> expected = exampleFields(remarks);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (it.key() != field)
            QCOMPARE(report.field(it.key()), it.value());
    }
    const QString stored = report.field(field);
    QVERIFY2(stored.endsWith(cutMark), qPrintable(stored.right(80)));
    const QString kept = stored.chopped(cutMark.size());
    QVERIFY(QString::fromUtf8(content).startsWith(kept));
    // Cut no more than needed: the kept part nearly fills what the daemon reads.
    const qint64 keptBytes = qint64(kept.size()) * escapedSize;
    QVERIFY2(keptBytes <= daemonReadLimit && keptBytes > daemonReadLimit - 4096,
             qPrintable(QString::number(keptBytes)));
}

void tst_CrashClient::oversizeProxyIsRefused_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("refusal");
    QTest::newRow("a report with a 1.1 MB password")
        << QStringLiteral("report") << QStringLiteral("passWord") << QByteArray("did not take the message: failed");
    QTest::newRow("installing with a 1.1 MB proxy host")
        << QStringLiteral("idle") << QStringLiteral("host") << QByteArray("could not be installed");
}

// The proxy fields are never cut: when they alone make the message too long
// for the daemon, nothing is sent, and the call says so.
void tst_CrashClient::oversizeProxyIsRefused()
{
    QFETCH(QString, mode);
    QFETCH(QString, field);
    QFETCH(QByteArray, refusal);
    std::unique_ptr<CrashTarget> target = startTarget();
    QVERIFY(target);
    const QString file = target->writeExampleFile(QStringLiteral("proxy.txt"), QByteArray(1100000, 'p'));
    QVERIFY(!file.isEmpty());

    const CrashingProcess::Result run = target->runExample(
        {QStringLiteral("--field-file"), field + QLatin1Char('=') + file, mode}, waitMs);
    QVERIFY2(run.finished && !run.signaled, run.output.constData());
    QCOMPARE(run.code, 1);
    QVERIFY2(run.output.contains(refusal), run.output.constData());
    // The daemon neither dropped a message nor stored a report before this one.
    QVERIFY(target->sendFollowUp(uniqueRemarks("after the refusal"), waitMs));
    QVERIFY2(!target->daemonTrace().contains(QLatin1String("bytes dropped")),
             qPrintable(traceWithoutData(target->daemonTrace())));
    QCOMPARE(target->reportCount(), 1);
}

void tst_CrashClient::strangersServerGetsNothing_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("crash report from this process") << QStringLiteral("send");
    QTest::newRow("quit from this process") << QStringLiteral("quit");
    QTest::newRow("probe from this process") << QStringLiteral("probe");
    QTest::newRow("report of the example") << QStringLiteral("report");
    QTest::newRow("crash of the example") << QStringLiteral("null-write");
}

// A socket under the daemon's name that another user made in a shared
// TMPDIR: the client connects, sees whose it is, and writes nothing.
void tst_CrashClient::strangersServerGetsNothing()
{
    QFETCH(QString, action);
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        QSKIP("wine runs every program as one user: tested on Linux");
    if (geteuid() != 0)
        QSKIP("making another user's server needs root");
    TestEnvironment env;
    QVERIFY(env.isValid());
    // Open to every user, as /tmp is.
    QVERIFY(chmod(QFile::encodeName(env.path()).constData(), 01777) == 0);
    StrangerServer stranger(env.path() + QStringLiteral("/PelnoraDaemon"));
    QString why;
    QVERIFY2(stranger.start(&why), qPrintable(why));

    pelnora::CrashFields fields;
    fields.remarks = "for the daemon only";
    fields.proxyType = "1";
    fields.userName = "proxyuser";
    fields.passWord = "proxy secret";
    if (action == QLatin1String("send")) {
        QVERIFY(pelnora::DaemonClient::sendCrashReport(fields) == pelnora::SendStatus::Failed);
    } else if (action == QLatin1String("quit")) {
        QVERIFY(pelnora::DaemonClient::sendQuit() == pelnora::SendStatus::Failed);
    } else if (action == QLatin1String("probe")) {
        QVERIFY(!pelnora::DaemonClient::isRunning());
    } else {
        const QString log = env.path() + QStringLiteral("/log.txt");
        QVERIFY(TestEnvironment::writeFile(log, originalLog));
        const CrashingProcess::Result run = CrashingProcess::run(
            QStringLiteral(PELNORA_CRASH_EXAMPLE), {QStringLiteral("--log"), log, action}, env.path(), waitMs);
        QVERIFY2(run.finished, run.output.constData());
        if (action == QLatin1String("report")) {
            QCOMPARE(run.code, 1);
            QVERIFY2(run.output.contains("did not take the message: failed"), run.output.constData());
        } else {
            QVERIFY2(run.signaled && run.code == SIGSEGV, run.output.constData());
            const QByteArray traced = TestEnvironment::readFile(log);
            QVERIFY2(traceProblem(traced.mid(originalLog.size())).isEmpty(), traced.constData());
            // Refused, the crash leaves its report for the user's own daemon.
            const QString outbox = env.path() + QStringLiteral("/outbox");
            const QStringList left = folderEntries(outbox);
            QCOMPARE(left.size(), 1);
            KeptReport report;
            QString why;
            QVERIFY2(KeptReport::read(outbox + QLatin1Char('/') + left.first(), report, &why), qPrintable(why));
            QCOMPARE(report.logName, log);
            QVERIFY(TestEnvironment::readFile(report.path).endsWith(traced));
        }
    }
    // It was reached, and given nothing.
    QVERIFY(stranger.waitForConnection(waitMs));
    stranger.stop();
    QVERIFY2(stranger.received().isEmpty(), stranger.received().constData());
}

// The daemon that ensureRunning starts keeps none of the caller's
// descriptors: a pipe on the caller's standard output ends when the caller
// does, though the daemon runs on.
void tst_CrashClient::startedDaemonHoldsNothingOfTheCaller()
{
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        QSKIP("a Linux daemon's descriptors: tested on Linux");
    TestEnvironment env;
    QVERIFY(env.isValid());
    const QString example = NativeTarget::placeBesideDaemon(env.path() + QStringLiteral("/program"));
    QVERIFY(!example.isEmpty());
    OpenPipe output;
    OpenPipe extra;
    const int extraNumber = 42;
    QVERIFY(output.isValid() && extra.isValid() && extra.writeEnd() != extraNumber);
    const StartedDaemon daemon(env.path());

    const int code = runHoldingPipes(
        example, {QStringLiteral("--log"), env.path() + QStringLiteral("/log.txt"), QStringLiteral("--start-daemon"),
                  QStringLiteral("idle")},
        env.path(), output.writeEnd(), extra.writeEnd(), extraNumber, waitMs);
    QCOMPARE(code, 0);
    output.closeWriteEnd();
    extra.closeWriteEnd();
    QVERIFY2(output.readToEnd(waitMs), "the standard output pipe is still open after the program ended");
    QVERIFY2(extra.readToEnd(waitMs), "the extra descriptor is still open after the program ended");

    const qint64 pid = daemon.processId();
    QVERIFY(pid > 0);
    QVERIFY(kill(pid_t(pid), 0) == 0);
    const QMap<int, QString> descriptors = daemon.descriptors();
    QVERIFY(descriptors.contains(0) && descriptors.contains(1) && descriptors.contains(2));
    for (auto it = descriptors.cbegin(); it != descriptors.cend(); ++it) {
        QVERIFY2(it.value() != output.name() && it.value() != extra.name(), qPrintable(it.value()));
        if (it.key() <= 2)
            QCOMPARE(it.value(), QStringLiteral("/dev/null"));
    }
}

void tst_CrashClient::unguardedThreadOverflow_data()
{
    QTest::addColumn<Program>("program");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("function"); // empty: no report, as the kernel kills the process

    const Program plain = Program::Cpp;
    const Program threadStacks = Program::CppThreads;
    const QString library = QStringLiteral("overflowInLibrary");
    QTest::newRow("the program's thread, without ThreadStacks")
        << plain << QStringLiteral("thread-overflow") << QString();
    QTest::newRow("a loaded library's thread, without ThreadStacks")
        << plain << QStringLiteral("loaded-library-thread-overflow") << QString();
    QTest::newRow("the program's thread") << threadStacks << QStringLiteral("thread-overflow")
                                          << QStringLiteral("overflowStack");
    QTest::newRow("a thread of a library linked at start-up")
        << threadStacks << QStringLiteral("library-thread-overflow") << library;
    QTest::newRow("a thread of a library loaded with dlopen")
        << threadStacks << QStringLiteral("loaded-library-thread-overflow") << library;
}

// A stack overflow on a thread that nobody equipped with a ThreadGuard, made
// with a plain pthread_create by the program or by a library of someone
// else's: reported once the program links PelnoraClient::ThreadStacks.
void tst_CrashClient::unguardedThreadOverflow()
{
    QFETCH(Program, program);
    QFETCH(QString, mode);
    QFETCH(QString, function);
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        QSKIP("alternate signal stacks: Linux");
    NativeTarget target;
    QVERIFY(target.writeLog(originalLog) && target.start());

    const QString remarks = uniqueRemarks(QTest::currentDataTag());
    const CrashingProcess::Result run =
        target.runProgram(program, {QStringLiteral("--remarks"), remarks, mode}, waitMs);
    QVERIFY2(run.finished && run.signaled, run.output.constData());
    QCOMPARE(run.code, int(SIGSEGV));
    if (!function.isEmpty()) {
        verifyReport(target, run, remarks, QStringLiteral("fault: SIGSEGV (signal 11)"), function, 1);
        return;
    }
    // Reports are stored in the order the daemon took them: once a later
    // one is there, the crash's would be too.
    QVERIFY(target.sendFollowUp(uniqueRemarks("follow-up"), waitMs));
    QCOMPARE(target.reportCount(), 1);
    QCOMPARE(target.readLog(), originalLog);
}

void tst_CrashClient::threadAltStack_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("stack"); // the thread's alternate stack: its size, or none

    const QString plain = QStringLiteral(PELNORA_CRASH_EXAMPLE);
    const QString threadStacks = QStringLiteral(PELNORA_CRASH_EXAMPLE_THREADS);
    const QString ours = QStringLiteral("65536 bytes");
    QTest::newRow("without ThreadStacks") << plain << QStringLiteral("return") << QStringList()
                                          << QStringLiteral("none");
    // Any program that links the library: a thread ends through unwinding.
    QTest::newRow("ends with pthread_exit, without ThreadStacks")
        << plain << QStringLiteral("exit") << QStringList() << QStringLiteral("none");
    QTest::newRow("returns") << threadStacks << QStringLiteral("return") << QStringList() << ours;
    QTest::newRow("ends with pthread_exit") << threadStacks << QStringLiteral("exit") << QStringList() << ours;
    QTest::newRow("is cancelled") << threadStacks << QStringLiteral("cancel") << QStringList() << ours;
    QTest::newRow("a ThreadGuard of its own keeps ours") << threadStacks << QStringLiteral("guard") << QStringList()
                                                         << ours;
    // Another layer started the thread with a smaller stack of its own
    // before ours ran: that stack stays.
    QTest::newRow("another layer's stack is kept")
        << threadStacks << QStringLiteral("return")
        << QStringList{QStringLiteral("LD_PRELOAD=" PELNORA_ALTSTACK_PRELOAD)} << QStringLiteral("40960 bytes");
}

// The alternate stack that a new thread of the program has, and that it is
// gone once the thread ended, however it ended.
void tst_CrashClient::threadAltStack()
{
    QFETCH(QString, program);
    QFETCH(QString, end);
    QFETCH(QStringList, environment);
    QFETCH(QString, stack);
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        QSKIP("alternate signal stacks: Linux");
    TestEnvironment env;
    QVERIFY(env.isValid());

    const QStringList args{QStringLiteral("--log"), env.path() + QStringLiteral("/log.txt"),
                           QStringLiteral("thread-alt-stack-") + end};
    const CrashingProcess::Result run = CrashingProcess::run(program, args, env.path(), waitMs, environment);
    const QString output = QString::fromLocal8Bit(run.output);
    QVERIFY2(run.finished && !run.signaled && run.code == 0, qPrintable(output));
    // The example says so when a cancellation failed.
    QVERIFY2(!output.contains(QLatin1String("cancelled")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("alternate stack of the thread: %1\n").arg(stack)), qPrintable(output));
    if (stack != QLatin1String("none"))
        QVERIFY2(output.contains(QStringLiteral("that stack after the thread ended: unmapped\n")), qPrintable(output));
}

QTEST_GUILESS_MAIN(tst_CrashClient)
#include "tst_crashclient.moc"
