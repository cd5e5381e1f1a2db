#pragma once

#include "CrashTarget.h"

#include "support/CollectorProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestEnvironment.h"

// The Linux build: the real daemon in a TMPDIR of the test's own, uploading
// through the collector used as its HTTP proxy.
class NativeTarget : public CrashTarget
{
public:
    NativeTarget();

    // A copy of the example in the folder, beside a link to the daemon (as
    // Pelnora lies beside PelnoraDaemon); its path, empty on failure.
    static QString placeBesideDaemon(const QString &folder);

    bool isWindows() const override { return false; }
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
    QString localPath(const QString &name) const override { return mEnv.path() + QLatin1Char('/') + name; }
    QString programsPath(const QString &localPath) const override { return localPath; }
    bool quitDaemon(int timeoutMs) override;
    bool sendFollowUp(const QString &remarks, int timeoutMs) override;
    QString daemonTrace() override;

protected:
    QStringList reports() const override;

private:
    TestEnvironment mEnv;
    CollectorProcess mCollector;
    DaemonProcess mDaemon;
};
