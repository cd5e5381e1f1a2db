#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class DaemonProcess;
class StoredReport;
class TestEnvironment;

// What the tests of the real daemon's outbox do again and again.
class DaemonSteps
{
public:
    static constexpr int waitMs = 15000;

    static QByteArray compact(const QJsonObject &object);
    // A crash report whose upload goes through the HTTP proxy on that port
    // (a collector, or a test's own server, takes proxy requests).
    static QJsonObject proxiedCrash(quint16 proxyPort, const QString &remarks);
    static QJsonObject withCredentials(QJsonObject message, const QString &user, const QString &password);
    // This process's own request to be watched, with those proxy settings.
    static bool sendWatchRequest(const DaemonProcess &daemon, QJsonObject proxy);
    static bool sendCrash(const TestEnvironment &env, const QJsonObject &message);
    // A quit message, and the daemon's end with 0 within the bound.
    static bool quit(const TestEnvironment &env, DaemonProcess &daemon, int timeoutMs = waitMs);

    static QString outboxOf(const DaemonProcess &daemon);
    static QStringList keptFiles(const DaemonProcess &daemon);
    // The report as the server stored it is the one that was sent: its log
    // byte for byte under the log's own name, and its fields.
    static bool isStoredAsSent(const StoredReport &report, const QByteArray &log, const QJsonObject &message,
                               QString *why);
};
