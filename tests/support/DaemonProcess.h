#pragma once

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

// The real daemon binary as a child process: its TMPDIR (where its local
// server's socket file goes) given by the test, a working directory of its
// own (where its relative log path lands), widgets offscreen, and its trace
// (standard error) captured. Two objects may share one TMPDIR. Stopped when
// the object goes.
class DaemonProcess
{
public:
    explicit DaemonProcess(const QString &tmpDir = QDir::tempPath());
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Before start(): the daemon's working directory, where its log and
    // outbox are; by default a folder of its own.
    void setWorkingDirectory(const QString &path) { mWorkPath = path; }
    QString workingDirectory() const { return mWorkPath.isEmpty() ? mWorkDir.path() : mWorkPath; }
    // Before start(): one more variable in the daemon's environment.
    void setEnvironmentValue(const QString &name, const QString &value);
    // Before start(): shell commands that run in the daemon's own process,
    // in its working directory, just before it becomes the daemon (the shell
    // execs it, so "$$" is the daemon's PID).
    void setLaunchPrelude(const QString &shellCommands);
    bool start();

    QString socketPath() const;
    // The per-user lock file of the daemon that owns the server name.
    QString lockPath() const;
    // Where the daemon finds the main application's log.
    QString logPath() const;
    bool writeLog(const QByteArray &bytes) const;

    // Waits until this daemon's own server socket file is there; false at the
    // deadline or when the process ends first.
    bool waitForListening(int timeoutMs);
    // A socket file at the name that was not there, or not the same file,
    // when this daemon started: one left behind by an earlier process does
    // not count.
    bool socketIsNew() const;
    bool waitForExit(int timeoutMs);
    bool isRunning() const;
    qint64 processId() const;
    // The lowest file descriptor number the running daemon does not use:
    // with its open-file limit set there, it can open nothing more.
    int lowestUnusedFileDescriptor() const;
    // Sets the running daemon's soft open-file limit (up to its hard limit).
    bool setOpenFileLimit(int limit) const;
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    // Stops the running daemon where it stands (SIGSTOP), as if busy with
    // something else: clients still connect and write, and their connections
    // wait for it. resume() lets it go on; stop() does too.
    bool suspend();
    bool resume();

    // Everything written to standard error so far.
    QString trace();
    // Waits until the trace holds the text (at least `count` times).
    bool waitForTrace(const QString &text, int timeoutMs, int count = 1);
    void stop();
    // Ends it at once, as a crash would: nothing of its own clean-up runs.
    void kill();

private:
    struct FileStamp
    {
        bool exists = false;
        ino_t inode = 0;
        qint64 changedNs = 0;
    };
    FileStamp socketStamp() const;

    QString mTmpDir;
    QTemporaryDir mWorkDir;
    QString mWorkPath;
    QProcessEnvironment mExtraEnvironment;
    QString mPrelude;
    QProcess mProcess;
    QByteArray mTrace;
    FileStamp mStampAtStart;
    bool mSuspended = false;
};
