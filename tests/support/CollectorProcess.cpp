/*
 * Runs the collector as a child and gives tests its upload address and the report folders it
 * writes. start() must succeed before uploadUrl() is useful, because the port is known only from
 * the child's first output line. Reports are read from disk at each call, while printed text
 * gathers in mOutput, which start() and output() both fill.
 */
#include "support/CollectorProcess.h"

#include "support/ProcessWait.h"
#include "support/TestEnvironment.h"

#include <QTest>
#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

CollectorProcess::CollectorProcess(const QStringList &extraArgs)
    : mDir(QDir::tempPath() + QStringLiteral("/collector-XXXXXX"))
    , mExtraArgs(extraArgs)
{
}

CollectorProcess::~CollectorProcess()
{
    stop();
}

bool CollectorProcess::start(int timeoutMs)
{
    if (!mDir.isValid())
        return false;
    const QString reportDir = mDir.filePath(QStringLiteral("reports"));
    mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mProcess.start(QStringLiteral(PELNORA_BIN_DIR "/pelnora-collector"),
                   QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                               QStringLiteral("--dir"), reportDir}
                       + mExtraArgs);
    if (!mProcess.waitForStarted(timeoutMs))
        return false;

    static const QRegularExpression listening(
        QStringLiteral("^pelnora-collector listening on http://[^:]+:(\\d+)$"));
    QDeadlineTimer deadline(timeoutMs);
    // Output may arrive in pieces, so it is gathered until a whole line is there. The deadline
    // starts after waitForStarted(), which has a timeout of its own, so start() can take longer
    // than timeoutMs.
    while (!mOutput.contains('\n')) {
        if (!ProcessWait::forOutput(mProcess, deadline))
            return false;
        mOutput += mProcess.readAllStandardOutput();
    }
    const QString firstLine = QString::fromUtf8(mOutput.left(mOutput.indexOf('\n')));
    const QRegularExpressionMatch match = listening.match(firstLine);
    if (!match.hasMatch())
        return false;
    // toUShort() gives 0 for a number out of range, such as 70000, and start() then fails.
    mPort = match.captured(1).toUShort();
    return mPort != 0;
}

QUrl CollectorProcess::uploadUrl() const
{
    return TestEnvironment::uploadUrl(mPort);
}

QStringList CollectorProcess::reports() const
{
    const QDir reportDir(mDir.filePath(QStringLiteral("reports")));
    QStringList paths;
    // A folder that does not exist yet gives an empty list, so polling may begin before the first
    // report.
    const QStringList names = reportDir.entryList(QStringList{QStringLiteral("report-*")},
                                                  QDir::Dirs, QDir::Name);
    for (const QString &name : names)
        paths << reportDir.filePath(name);
    return paths;
}

bool CollectorProcess::waitForReports(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return reports().size() >= count; }, timeoutMs);
}

QString CollectorProcess::output()
{
    mOutput += mProcess.readAllStandardOutput();
    return QString::fromUtf8(mOutput);
}

void CollectorProcess::stop()
{
    ProcessWait::stop(mProcess);
}

StoredReport CollectorProcess::reportWithRemarks(const QString &remarks) const
{
    const QStringList folders = reports();
    // With several matches, the first in name order is returned.
    for (const QString &folder : folders) {
        StoredReport report(folder);
        if (report.field(QStringLiteral("remarks")) == remarks)
            return report;
    }
    return StoredReport(QString());
}
