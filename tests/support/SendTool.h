#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// Runs pelnora-send with the given TMPDIR, so that it finds the daemon that
// was started with the same one.
class SendTool
{
public:
    struct Result
    {
        int exitCode = -1;
        bool finished = false; // false: it did not start or did not end in time
        QByteArray out;
        QByteArray err;
    };

    // Starts it without waiting, for callers that must keep their own event
    // loop running meanwhile (a local server in the same process).
    static void start(QProcess &process, const QString &tmpDir, const QStringList &args);

    static Result send(const QString &tmpDir, const QStringList &args,
                       const QByteArray &input = QByteArray(), int timeoutMs = 30000);

    // Writes the bytes as they stand (--raw); true once the daemon has read
    // them. A failure is printed with what the tool said.
    static bool sendRaw(const QString &tmpDir, const QByteArray &bytes);
};
