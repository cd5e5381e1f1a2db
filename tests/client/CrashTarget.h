#pragma once

#include "CrashingProcess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Where the crash tests run the example, the daemon and the collector: on
// Linux itself, or the Windows builds under wine against a collector on the
// Linux side. Each test makes one and starts it.
class CrashTarget
{
public:
    // The example programs: the C++ one (the static library), the C one (on
    // Windows PelnoraClient.dll), the C one built for Microsoft's ABI and C
    // runtime (Windows only), the Qt application, and the C++ one linked
    // with PelnoraClient::ThreadStacks (Linux).
    enum class Program { Cpp, C, Msvc, Qt, CppThreads };

    virtual ~CrashTarget() = default;

    // The wine target when PELNORA_WINE_EXAMPLE is set, else the native one.
    static std::unique_ptr<CrashTarget> make();

    virtual bool isWindows() const = 0;
    // The collector (when the target has its own) and the daemon.
    virtual bool start() = 0;
    virtual void stopDaemon() = 0;
    // The daemon again, after stopDaemon(): the same log, collector and outbox.
    virtual bool startDaemon() = 0;
    // Where a crash that no daemon took leaves its report for the next daemon.
    virtual QString outboxPath() const = 0;
    // The log's path as the example names it (its kept report's log name).
    virtual QString exampleLogPath() const = 0;
    // The log the example appends to and the daemon uploads.
    virtual bool writeLog(const QByteArray &bytes) = 0;
    virtual QByteArray readLog() const = 0;
    // A file the example can read (for --field-file): the path as the
    // example names it, empty when it could not be written.
    virtual QString writeExampleFile(const QString &name, const QByteArray &bytes) = 0;
    // The program's path, empty where this target has none.
    virtual QString programPath(Program program) const = 0;
    // The symbol store that the programs' builds file themselves into.
    virtual QString symbolStore() const = 0;
    // Runs the program with the target's own options (log, server, proxy)
    // before the given ones.
    virtual CrashingProcess::Result runProgram(Program program, const QStringList &args, int timeoutMs) = 0;
    CrashingProcess::Result runExample(const QStringList &args, int timeoutMs)
    {
        return runProgram(Program::Cpp, args, timeoutMs);
    }
    // Runs a copy of the example from a folder that also holds the daemon,
    // as Pelnora.exe lies beside PelnoraDaemon.exe, and the same log.
    virtual CrashingProcess::Result runExampleBesideDaemon(const QStringList &args, int timeoutMs) = 0;
    // The same for any of the programs, with the target's own options, in
    // an environment with these "NAME=value" entries; `daemon`: another
    // program in the daemon's place (Linux), empty for the daemon.
    virtual CrashingProcess::Result runProgramBesideDaemon(Program program, const QStringList &args, int timeoutMs,
                                                           const QStringList &environment = QStringList(),
                                                           const QString &daemon = QString()) = 0;
    // A path in the target's own folder, and the same as the programs name it.
    virtual QString localPath(const QString &name) const = 0;
    virtual QString programsPath(const QString &localPath) const = 0;
    // Sends the daemon a quit: true when it ended by itself, with 0, within
    // the time.
    virtual bool quitDaemon(int timeoutMs) = 0;
    // The folder of the stored report with these remarks, once it is there.
    QString waitForReport(const QString &remarks, int timeoutMs);
    QString waitForReportWhere(const std::function<bool(const QString &remarks)> &match, int timeoutMs);
    int reportCount() const { return reports().size(); }
    // Sends a report in a normal way (pelnora-send) and waits for it: every
    // report the daemon took before it is stored by then.
    virtual bool sendFollowUp(const QString &remarks, int timeoutMs) = 0;
    // What the daemon traced so far (each message it read, as "data: ...").
    virtual QString daemonTrace() = 0;
    // The folder of the program's unstripped build (and its PDB), for the symbolizer.
    QString modulesDir(Program program = Program::Cpp) const;

protected:
    // The report folders stored since the target started, in order.
    virtual QStringList reports() const = 0;
};
