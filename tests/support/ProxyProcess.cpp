/*
 * Starts a proxy program on a port chosen beforehand and reports success once that port takes
 * connections. Both start methods turn their options into a configuration file or arguments and
 * hand over to startAndWait(), which does the launching and the waiting.
 */
#include "support/ProxyProcess.h"

#include "support/ProcessWait.h"
#include "support/TestEnvironment.h"

#include <QTest>
#include <QDir>
#include <QHostAddress>
#include <QTcpSocket>

namespace {

const int startTimeoutMs = 10000;

} // namespace

ProxyProcess::ProxyProcess()
    : mDir(QDir::tempPath() + QStringLiteral("/proxy-XXXXXX"))
{
}

ProxyProcess::~ProxyProcess()
{
    // Ends the child before mDir removes the directory with its configuration.
    stop();
}

bool ProxyProcess::startTinyproxy(const QString &user, const QString &password,
                                  quint16 upstreamHttpPort)
{
    mPort = TestEnvironment::freeLoopbackPort();
    QByteArray config = "Port " + QByteArray::number(mPort) + "\n"
                        "Listen 127.0.0.1\n"
                        "Allow 127.0.0.1\n"
                        "Timeout 600\n"
                        "LogLevel Info\n";
    // An empty user means no authentication, and the password is then ignored.
    if (!user.isEmpty())
        config += "BasicAuth " + user.toUtf8() + ' ' + password.toUtf8() + '\n';
    if (upstreamHttpPort != 0)
        config += "Upstream http 127.0.0.1:" + QByteArray::number(upstreamHttpPort) + '\n';
    const QString configPath = mDir.filePath(QStringLiteral("tinyproxy.conf"));
    if (!mDir.isValid() || !TestEnvironment::writeFile(configPath, config))
        return false;
    // -d keeps it in the foreground, where it can be stopped.
    return startAndWait(QStringLiteral("tinyproxy"),
                        QStringList{QStringLiteral("-d"), QStringLiteral("-c"), configPath});
}

bool ProxyProcess::startMicrosocks(const QString &user, const QString &password)
{
    mPort = TestEnvironment::freeLoopbackPort();
    QStringList args{QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(mPort)};
    if (!user.isEmpty())
        args << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
    return startAndWait(QStringLiteral("microsocks"), args);
}

QString ProxyProcess::log()
{
    // readAll() empties the process's buffer, so the text is gathered in mLog for each call to
    // return the whole log.
    mLog += mProcess.readAll();
    return QString::fromLocal8Bit(mLog);
}

void ProxyProcess::stop()
{
    ProcessWait::stop(mProcess);
}

bool ProxyProcess::startAndWait(const QString &program, const QStringList &args)
{
    // Port 0 is taken as a failure to find a free one.
    if (mPort == 0)
        return false;
    // Must be set before the start for error output to reach log() as well.
    mProcess.setProcessChannelMode(QProcess::MergedChannels);
    mProcess.start(program, args);
    if (!mProcess.waitForStarted(startTimeoutMs))
        return false;
    // An early exit, for instance because the port was taken meanwhile, ends the wait at once, and
    // the second state check turns it into false.
    return QTest::qWaitFor([&] { return mProcess.state() != QProcess::Running || acceptsConnections(); },
                           startTimeoutMs)
           && mProcess.state() == QProcess::Running;
}

// Opens a real connection to the proxy, waits at most 500 ms for it, and drops it on return.
bool ProxyProcess::acceptsConnections() const
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, mPort);
    return probe.waitForConnected(500);
}
