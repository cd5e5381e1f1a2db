#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real proxy (tinyproxy for HTTP, microsocks for SOCKS5) as a child process
// on a free loopback port, optionally asking for a user and password.
// Stopped when the object goes.
class ProxyProcess
{
public:
    ProxyProcess();
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess &) = delete;
    ProxyProcess &operator=(const ProxyProcess &) = delete;

    // upstreamHttpPort: forward every request to the HTTP proxy on that
    // loopback port (a pelnora-collector, say) instead of to its target.
    bool startTinyproxy(const QString &user = QString(), const QString &password = QString(),
                        quint16 upstreamHttpPort = 0);
    bool startMicrosocks(const QString &user = QString(), const QString &password = QString());
    quint16 port() const { return mPort; }
    // What the proxy has logged so far (both output channels).
    QString log();
    void stop();

private:
    bool startAndWait(const QString &program, const QStringList &args);
    bool acceptsConnections() const;

    QTemporaryDir mDir;
    QProcess mProcess;
    QByteArray mLog;
    quint16 mPort = 0;
};
