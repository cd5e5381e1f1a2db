#include "NativeTarget.h"

#include "support/ProcessWait.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"

#include <QFileInfo>

NativeTarget::NativeTarget()
    : mDaemon(mEnv.path())
{
}

bool NativeTarget::start()
{
    return mEnv.isValid() && mCollector.start() && mDaemon.start() && mDaemon.waitForListening(15000);
}

void NativeTarget::stopDaemon()
{
    mDaemon.stop();
}

bool NativeTarget::writeLog(const QByteArray &bytes)
{
    return mDaemon.writeLog(bytes);
}

QByteArray NativeTarget::readLog() const
{
    return TestEnvironment::readFile(mDaemon.logPath());
}

CrashingProcess::Result NativeTarget::runExample(const QStringList &args, int timeoutMs)
{
    const QStringList own{QStringLiteral("--log"), mDaemon.logPath(), QStringLiteral("--proxy-port"),
                          QString::number(mCollector.port())};
    return CrashingProcess::run(QStringLiteral(PELNORA_CRASH_EXAMPLE), own + args, mEnv.path(), timeoutMs);
}

QString NativeTarget::waitForReport(const QString &remarks, int timeoutMs)
{
    QString folder;
    ProcessWait::poll(QDeadlineTimer(timeoutMs), [&] {
        for (const QString &report : mCollector.reports()) {
            if (StoredReport(report).field(QStringLiteral("remarks")) == remarks)
                folder = report;
        }
        return !folder.isEmpty();
    });
    return folder;
}

bool NativeTarget::sendFollowUp(const QString &remarks, int timeoutMs)
{
    const SendTool::Result sent = SendTool::send(
        mEnv.path(),
        {QStringLiteral("crash"), QStringLiteral("remarks=") + remarks, QStringLiteral("proxyType=1"),
         QStringLiteral("host=127.0.0.1"), QStringLiteral("port=") + QString::number(mCollector.port())});
    return sent.exitCode == 0 && !waitForReport(remarks, timeoutMs).isEmpty();
}

QString NativeTarget::daemonTrace()
{
    return mDaemon.trace();
}

int NativeTarget::reportCount() const
{
    return mCollector.reports().size();
}

QString NativeTarget::modulesDir() const
{
    return QFileInfo(QStringLiteral(PELNORA_CRASH_EXAMPLE)).absolutePath();
}
