/*
 * Launches the daemon binary as a child process and judges its state from three things: the
 * QProcess state, the socket file under the TMPDIR and the text on standard error. start() stamps
 * whatever lies at the socket path before launching, and waitForListening() and stop() rely on
 * that stamp to tell this daemon's socket from an earlier one. Standard error gathers in mTrace,
 * which the methods that wait for an exit also top up, so the text outlives the process.
 */
#include "support/DaemonProcess.h"

#include "support/ProcessWait.h"
#include "support/SendTool.h"
#include "support/TestEnvironment.h"

#include <QTest>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>

#include <csignal>

#include <sys/stat.h>

namespace {

const int startTimeoutMs = 10000;

} // namespace

DaemonProcess::DaemonProcess(const QString &tmpDir)
    : mTmpDir(tmpDir)
    , mWorkDir(tmpDir + QStringLiteral("/daemon-XXXXXX"))
{
}

DaemonProcess::~DaemonProcess()
{
    stop();
}

void DaemonProcess::setEnvironmentValue(const QString &name, const QString &value)
{
    mExtraEnvironment.insert(name, value);
}

void DaemonProcess::setLaunchPrelude(const QString &shellCommands)
{
    mPrelude = shellCommands;
}

bool DaemonProcess::start()
{
    if (!mWorkDir.isValid())
        return false;
    // Has to come before the launch: taken later, the stamp could already be of this daemon's own
    // socket, and socketIsNew() would then stay false.
    mStampAtStart = socketStamp();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), mTmpDir);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Plain trace lines on standard error, whatever the caller's settings.
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Uploads go where the message says, never through the caller's proxy.
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QLatin1String(name));
    // Goes in last, so a test's value wins over the ones set above and can put back a variable
    // just removed, such as a proxy.
    environment.insert(mExtraEnvironment);
    mProcess.setProcessEnvironment(environment);
    mProcess.setWorkingDirectory(workingDirectory());
    mProcess.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    // waitForReadyRead() watches the current read channel only; on the forwarded standard output,
    // the loop in trace() would get nothing.
    mProcess.setReadChannel(QProcess::StandardError);
    // After "sh -c" and its script, the next argument becomes $0, so the binary's path needs no
    // quoting within the script. The newline keeps a last prelude line without a terminator apart
    // from exec.
    if (mPrelude.isEmpty())
        mProcess.start(QStringLiteral(PELNORA_DAEMON_BIN), QStringList());
    else
        mProcess.start(QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"), mPrelude + QStringLiteral("\nexec \"$0\""),
                        QStringLiteral(PELNORA_DAEMON_BIN)});
    return mProcess.waitForStarted(startTimeoutMs);
}

QString DaemonProcess::socketPath() const
{
    return mTmpDir + QStringLiteral("/PelnoraDaemon");
}

QString DaemonProcess::lockPath() const
{
    return mTmpDir + QStringLiteral("/PelnoraDaemon.lock");
}

QString DaemonProcess::logPath() const
{
    // On a Unix system "C:/..." is a relative path, so this gives a folder named "C:" inside the
    // working directory.
    return QDir(workingDirectory()).filePath(QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt"));
}

bool DaemonProcess::writeLog(const QByteArray &bytes) const
{
    return TestEnvironment::writeFile(logPath(), bytes);
}

bool DaemonProcess::waitForListening(int timeoutMs)
{
    // The wait also ends when the process does, so both conditions are tested again: a daemon that
    // made its socket and then died gives false.
    return QTest::qWaitFor([this] { return socketIsNew() || !isRunning(); }, timeoutMs) && socketIsNew()
           && isRunning();
}

bool DaemonProcess::waitForExit(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, so that case is
    // answered first.
    if (mProcess.state() == QProcess::NotRunning)
        return true;
    const bool finished = mProcess.waitForFinished(timeoutMs);
    trace();
    return finished;
}

bool DaemonProcess::isRunning() const
{
    return mProcess.state() != QProcess::NotRunning;
}

qint64 DaemonProcess::processId() const
{
    return mProcess.processId();
}

int DaemonProcess::lowestUnusedFileDescriptor() const
{
    // Entries are links, to sockets and pipes too: list them, not follow them.
    const QStringList used = QDir(QStringLiteral("/proc/%1/fd").arg(processId()))
                                 .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // With 0, 1, 2 and 4 in use this gives 3. As a limit, 3 allows only descriptors 0 to 2, which
    // are all taken.
    int fd = 0;
    while (used.contains(QString::number(fd)))
        ++fd;
    return fd;
}

bool DaemonProcess::setOpenFileLimit(int limit) const
{
    // The colon after the number makes prlimit set the soft limit alone, as in "--nofile=3:". A
    // tool that can't be started gives a negative result, hence false.
    return QProcess::execute(QStringLiteral("prlimit"),
                             {QStringLiteral("--pid"), QString::number(processId()),
                              QStringLiteral("--nofile=") + QString::number(limit) + QLatin1Char(':')})
           == 0;
}

int DaemonProcess::exitCode() const
{
    return mProcess.exitCode();
}

QProcess::ExitStatus DaemonProcess::exitStatus() const
{
    return mProcess.exitStatus();
}

// A process id of 0 would signal this test's whole process group.
bool DaemonProcess::suspend()
{
    mSuspended = isRunning() && processId() > 0 && ::kill(pid_t(processId()), SIGSTOP) == 0;
    return mSuspended;
}

bool DaemonProcess::resume()
{
    // The flag is cleared whatever kill() returns, so a second resume() sends no signal and gives
    // false.
    const bool wasSuspended = mSuspended;
    mSuspended = false;
    return wasSuspended && isRunning() && processId() > 0 && ::kill(pid_t(processId()), SIGCONT) == 0;
}

QString DaemonProcess::trace()
{
    if (mProcess.state() == QProcess::Running) {
        while (mProcess.waitForReadyRead(0)) {
        }
    }
    // Reading takes the bytes out of QProcess, so they are appended here; decoding the whole
    // buffer each time keeps a character split between two reads intact.
    mTrace += mProcess.readAllStandardError();
    return QString::fromLocal8Bit(mTrace);
}

bool DaemonProcess::waitForTrace(const QString &text, int timeoutMs, int count)
{
    // Counts over the whole trace, including text from before this call: to wait for a second
    // occurrence, pass 2.
    return QTest::qWaitFor([&] { return trace().count(text) >= count; }, timeoutMs);
}

void DaemonProcess::stop()
{
    // Comes first because a stopped process could not answer the quit message below.
    resume();
    // A quit message lets a daemon that listens end normally, so that checks
    // at exit (a leak check in a sanitizer build) run; a signal then ends
    // whatever is left.
    if (isRunning() && socketIsNew()
        && SendTool::send(mTmpDir, {QStringLiteral("quit")}, QByteArray(), 5000).exitCode == 0)
        mProcess.waitForFinished(5000);
    ProcessWait::stop(mProcess);
    trace();
}

void DaemonProcess::kill()
{
    if (!isRunning())
        return;
    mProcess.kill();
    mProcess.waitForFinished(startTimeoutMs);
    trace();
}

DaemonProcess::FileStamp DaemonProcess::socketStamp() const
{
    FileStamp stamp;
    struct stat info;
    if (::lstat(QFile::encodeName(socketPath()).constData(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        stamp.exists = true;
        stamp.inode = info.st_ino;
        // Whole nanoseconds: 5 s and 7 ns give 5000000007. Widening before the multiplication
        // keeps the product in 64 bits.
        stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    }
    return stamp;
}

bool DaemonProcess::socketIsNew() const
{
    const FileStamp now = socketStamp();
    if (!now.exists)
        return false;
    // An inode number can be used again once its file is removed, so the change time is compared
    // too: same inode, 100 before and 250 now, counts as new.
    return !mStampAtStart.exists || now.inode != mStampAtStart.inode
           || now.changedNs != mStampAtStart.changedNs;
}
