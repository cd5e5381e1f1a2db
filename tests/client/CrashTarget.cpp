#include "CrashTarget.h"

#include "NativeTarget.h"
#include "WineTarget.h"

#include "support/ProcessWait.h"
#include "support/StoredReport.h"

QString CrashTarget::waitForReport(const QString &remarks, int timeoutMs)
{
    return waitForReportWhere([&remarks](const QString &stored) { return stored == remarks; }, timeoutMs);
}

QString CrashTarget::waitForReportWhere(const std::function<bool(const QString &)> &match, int timeoutMs)
{
    QString folder;
    ProcessWait::poll(QDeadlineTimer(timeoutMs), [&] {
        for (const QString &report : reports()) {
            if (match(StoredReport(report).field(QStringLiteral("remarks"))))
                folder = report;
        }
        return !folder.isEmpty();
    });
    return folder;
}

std::unique_ptr<CrashTarget> CrashTarget::make()
{
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        return std::make_unique<WineTarget>();
    return std::make_unique<NativeTarget>();
}
