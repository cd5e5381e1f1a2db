/*
 * Tells a daemon, through environment variables, which call to hold, then talks to the held
 * process through two marker files in a temporary folder. The folder exists before arm() names it,
 * "held" reports arrival and "open" grants release.
 */
#include "support/CallGate.h"

#include "support/DaemonProcess.h"
#include "support/TestEnvironment.h"

#include <QTest>
#include <QDeadlineTimer>
#include <QFile>

CallGate::CallGate(Call call)
    : mCall(call)
{
}

CallGate::~CallGate()
{
    // Runs before mDir is destroyed, so the folder still exists when the marker is written.
    open();
}

void CallGate::arm(DaemonProcess &daemon) const
{
    QString preload = QStringLiteral(PELNORA_CALLGATE_LIB);
    const QString inherited = qEnvironmentVariable("LD_PRELOAD");
    // LD_PRELOAD takes a colon-separated list, so an inherited library stays loaded behind this
    // one.
    if (!inherited.isEmpty())
        preload += QLatin1Char(':') + inherited;
    daemon.setEnvironmentValue(QStringLiteral("LD_PRELOAD"), preload);
    daemon.setEnvironmentValue(QStringLiteral("PELNORA_GATE_DIR"), mDir.path());
    daemon.setEnvironmentValue(QStringLiteral("PELNORA_GATE_CALL"),
                               mCall == Call::Rename ? QStringLiteral("rename") : QStringLiteral("unlink"));
}

bool CallGate::isHeld() const
{
    return QFile::exists(mDir.filePath(QStringLiteral("held")));
}

bool CallGate::waitUntilHeld(int timeoutMs) const
{
    return QTest::qWaitFor([this] { return isHeld(); }, timeoutMs);
}

void CallGate::open()
{
    if (mDir.isValid())
        TestEnvironment::writeFile(mDir.filePath(QStringLiteral("open")), QByteArray());
}
