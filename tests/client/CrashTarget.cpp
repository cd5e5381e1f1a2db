/*
 * Waits for a stored report by polling the derived class's reports() and matching the remarks
 * field, and picks the wine or the native target from the environment.
 */
#include "CrashTarget.h"

#include "NativeTarget.h"
#include "WineTarget.h"

#include "support/StoredReport.h"

#include <QFileInfo>
#include <QTest>

QString CrashTarget::waitForReport(const QString &remarks, int timeoutMs)
{
    return waitForReportWhere([&remarks](const QString &stored) { return stored == remarks; }, timeoutMs);
}

QString CrashTarget::waitForReportWhere(const std::function<bool(const QString &)> &match, int timeoutMs)
{
    QString folder;
    const bool found = QTest::qWaitFor([&] {
        // The loop goes on after a match, so if several reports match in one pass, the last in the
        // list wins.
        for (const QString &report : reports()) {
            if (match(StoredReport(report).field(QStringLiteral("remarks"))))
                folder = report;
        }
        return !folder.isEmpty();
    }, timeoutMs);
    return found ? folder : QString();
}

QString CrashTarget::modulesDir(Program program) const
{
    return QFileInfo(programPath(program)).absolutePath();
}

std::unique_ptr<CrashTarget> CrashTarget::make()
{
    // Only presence counts: the variable set to an empty value still selects wine.
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        return std::make_unique<WineTarget>();
    return std::make_unique<NativeTarget>();
}
