/*
 * Launches the command-line tool with a chosen TMPDIR; send() feeds it input and gathers its
 * output and exit code, and sendRaw() reduces that to success or failure.
 */
#include "support/SendTool.h"

#include "support/ProcessWait.h"

#include <QProcessEnvironment>

void SendTool::start(QProcess &process, const QString &tmpDir, const QStringList &args)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tmpDir);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PELNORA_BIN_DIR "/pelnora-send"), args);
}

SendTool::Result SendTool::send(const QString &tmpDir, const QStringList &args,
                                const QByteArray &input, int timeoutMs)
{
    QProcess process;
    start(process, tmpDir, args);
    Result result;
    if (!process.waitForStarted(timeoutMs))
        return result;
    process.write(input);
    // The tool sees the end of its input only once this channel is closed.
    process.closeWriteChannel();
    result.finished = process.waitForFinished(timeoutMs);
    // Stopping it first lets the reads below collect what it printed before the timeout.
    if (!result.finished)
        ProcessWait::stop(process);
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // After a crash the exit code stays -1 although finished is true, which tells it apart from a
    // timeout.
    if (result.finished && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

bool SendTool::sendRaw(const QString &tmpDir, const QByteArray &bytes)
{
    const Result result = send(tmpDir, {QStringLiteral("--raw")}, bytes);
    if (result.exitCode != 0)
        qWarning("pelnora-send --raw: exit %d: %s", result.exitCode, result.err.constData());
    return result.exitCode == 0;
}
