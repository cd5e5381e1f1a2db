#pragma once

#include <QDir>
#include <QProcess>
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

    bool start();

    QString socketPath() const;
    // Where the daemon finds the main application's log.
    QString logPath() const;
    bool writeLog(const QByteArray &bytes) const;

    // Waits until this daemon's own server socket file is there; false at the
    // deadline or when the process ends first.
    bool waitForListening(int timeoutMs);
    bool waitForExit(int timeoutMs);
    bool isRunning() const;
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;

    // Everything written to standard error so far.
    QString trace();
    // Waits until the trace holds the text (at least `count` times).
    bool waitForTrace(const QString &text, int timeoutMs, int count = 1);
    void stop();

private:
    struct FileStamp
    {
        bool exists = false;
        ino_t inode = 0;
        qint64 changedNs = 0;
    };
    FileStamp socketStamp() const;
    bool socketIsNew() const;

    QString mTmpDir;
    QTemporaryDir mWorkDir;
    QProcess mProcess;
    QByteArray mTrace;
    FileStamp mStampAtStart;
};
