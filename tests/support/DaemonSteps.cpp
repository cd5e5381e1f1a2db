/*
 * Builds the JSON messages that tests send to a daemon, delivers them, and checks the outcome in
 * the stored report, the outbox or the daemon's exit. The steps keep no state between calls: what
 * they need comes from the daemon, environment or report passed in.
 */
#include "support/DaemonSteps.h"

#include "support/DaemonProcess.h"
#include "support/KeptFiles.h"
#include "support/RawLocalClient.h"
#include "support/SendTool.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include "outbox/Outbox.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

QByteArray DaemonSteps::compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject DaemonSteps::proxiedCrash(quint16 proxyPort, const QString &remarks)
{
    QJsonObject message = TestData::proxiedCrash(proxyPort, remarks);
    // Text outside ASCII, which isStoredAsSent() compares again, so a wrong encoding on the way
    // shows up.
    message.insert(QStringLiteral("customerCode"), QStringLiteral("崩溃"));
    return message;
}

QJsonObject DaemonSteps::withCredentials(QJsonObject message, const QString &user, const QString &password)
{
    message.insert(QStringLiteral("userName"), user);
    message.insert(QStringLiteral("passWord"), password);
    return message;
}

bool DaemonSteps::sendWatchRequest(const DaemonProcess &daemon, QJsonObject proxy)
{
    // Both inserts replace entries of the same name in the caller's object; the process ID is this
    // test's own, sent as a string.
    proxy.insert(QStringLiteral("type"), QStringLiteral("watch"));
    proxy.insert(QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid()));
    RawLocalClient client(QFile::encodeName(daemon.socketPath()), waitMs);
    return client.isConnected() && client.write(compact(proxy)) && client.waitForHangUp();
}

bool DaemonSteps::sendCrash(const TestEnvironment &env, const QJsonObject &message)
{
    return SendTool::sendRaw(env.path(), compact(message));
}

bool DaemonSteps::quit(const TestEnvironment &env, DaemonProcess &daemon, int timeoutMs)
{
    // The order matters: exit status and code are read only once the daemon has ended, and the
    // code means something only after a normal exit.
    return SendTool::send(env.path(), {QStringLiteral("quit")}).exitCode == 0 && daemon.waitForExit(timeoutMs)
           && daemon.exitStatus() == QProcess::NormalExit && daemon.exitCode() == 0;
}

QString DaemonSteps::outboxOf(const DaemonProcess &daemon)
{
    // Derived from the log path, so it follows setWorkingDirectory().
    return Outbox::folderFor(daemon.logPath());
}

QStringList DaemonSteps::keptFiles(const DaemonProcess &daemon)
{
    return KeptFiles::list(outboxOf(daemon));
}

bool DaemonSteps::isStoredAsSent(const StoredReport &report, const QByteArray &log, const QJsonObject &message,
                                 QString *why)
{
    if (!report.isValid()) {
        *why = QStringLiteral("no such report");
        return false;
    }
    // The contents are compared, not just the sizes, so the message can show the same number
    // twice.
    if (report.log() != log) {
        *why = QStringLiteral("its log differs (%1 bytes, not %2)").arg(report.log().size()).arg(log.size());
        return false;
    }
    // An extra or missing part fails here, even one whose name is not in the list below.
    if (report.logFileName() != QLatin1String("C:/Pelnora/Log/PelnoraLog.txt") || report.parts().size() != 7) {
        *why = QStringLiteral("its parts differ");
        return false;
    }
    for (const QString &key : {QStringLiteral("clientVersion"), QStringLiteral("osVersion"), QStringLiteral("dongleID"),
                               QStringLiteral("remoteID"), QStringLiteral("customerCode"), QStringLiteral("remarks")}) {
        // A key the message lacks, or whose value is not a string, reads as empty, so the report's
        // field must then be empty as well.
        if (report.field(key) != message.value(key).toString()) {
            *why = QStringLiteral("its %1 differs").arg(key);
            return false;
        }
    }
    return true;
}
