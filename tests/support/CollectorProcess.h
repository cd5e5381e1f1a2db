#pragma once

#include "support/StoredReport.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// pelnora-collector as a child process, storing into a folder of its own
// under the current TMPDIR. Stopped when the object goes.
class CollectorProcess
{
public:
    explicit CollectorProcess(const QStringList &extraArgs = QStringList());
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;

    // Starts it and reads the port from its first line.
    bool start(int timeoutMs = 10000);
    quint16 port() const { return mPort; }
    QUrl uploadUrl() const;

    // Finished report folders (full paths), in report order.
    QStringList reports() const;
    // The stored report whose "remarks" field is the given text, or an invalid one.
    StoredReport reportWithRemarks(const QString &remarks) const;
    bool waitForReports(int count, int timeoutMs);
    // Everything it printed on standard output so far.
    QString output();
    void stop();
    // After stop(): how it ended (0 when a stop signal ended it cleanly).
    int exitCode() const { return mProcess.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return mProcess.exitStatus(); }

private:
    QTemporaryDir mDir;
    QStringList mExtraArgs;
    QProcess mProcess;
    QByteArray mOutput;
    quint16 mPort = 0;
};
