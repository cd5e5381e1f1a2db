#pragma once

#include "CrashTarget.h"

#include <QProcess>
#include <QTemporaryDir>

// The Windows builds under wine: PelnoraDaemon.exe (built for the crash port
// of the collector that tests/windows/servers.sh runs on the Linux side) and
// the example built with mingw-w64 against the installed package. Named by
// PELNORA_WINE_EXAMPLE, PELNORA_WINE_DAEMON, PELNORA_WINE_SEND and
// PELNORA_WINE_SERVERS (servers.sh's servers.ini); WINEPREFIX is the build's.
class WineTarget : public CrashTarget
{
public:
    WineTarget();
    ~WineTarget() override;

    bool isWindows() const override { return true; }
    bool start() override;
    void stopDaemon() override;
    bool startDaemon() override;
    QString outboxPath() const override;
    QString exampleLogPath() const override;
    bool writeLog(const QByteArray &bytes) override;
    QByteArray readLog() const override;
    QString writeExampleFile(const QString &name, const QByteArray &bytes) override;
    QString programPath(Program program) const override;
    QString symbolStore() const override;
    CrashingProcess::Result runProgram(Program program, const QStringList &args, int timeoutMs) override;
    CrashingProcess::Result runExampleBesideDaemon(const QStringList &args, int timeoutMs) override;
    CrashingProcess::Result runProgramBesideDaemon(Program program, const QStringList &args, int timeoutMs,
                                                   const QStringList &environment, const QString &daemon) override;
    QString localPath(const QString &name) const override { return mDir.filePath(name); }
    // Wine maps the Linux root to drive Z:.
    QString programsPath(const QString &localPath) const override { return QStringLiteral("Z:") + localPath; }
    bool quitDaemon(int timeoutMs) override;
    bool sendFollowUp(const QString &remarks, int timeoutMs) override;
    QString daemonTrace() override;

protected:
    QStringList reports() const override;

private:
    // pelnora-send.exe with these arguments; its exit code, -1 when it hung.
    int send(const QStringList &args, int timeoutMs);
    QString logPath() const;
    QStringList allReports() const;

    QTemporaryDir mDir;
    QString mReports;
    QProcess mDaemon;
    int mReportsAtStart = 0;
};
