#include "app/SingleApplication.h"

#include "app/TraceMask.h"
#include "report/ClientMessage.h"
#include "report/CrashUpload.h"
#include "util/HttpRequest.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QTextStream>

#include <memory>

SingleApplication::SingleApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    serverName = QStringLiteral("PelnoraDaemon");
    initLocalConnection();
    httpRequest = HttpRequest::getInstance();
}

SingleApplication::~SingleApplication() = default;

bool SingleApplication::isRunning() const
{
    return running;
}

// The probe: a daemon that is already listening answers the connection.
// It is sent nothing, so the running daemon sees an empty message.
void SingleApplication::initLocalConnection()
{
    qDebug() << "SingleApplication::initLocalConnection()" << Qt::endl;
    running = false;

    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::ReadWrite);
    if (!socket.waitForConnected(500)) {
        newLocalServer();
        return;
    }

    qDebug() << "连接成功" << Qt::endl;
    running = true;
    {
        QTextStream stream(&socket);
        stream << QString();
        stream.flush();
    }
    socket.waitForBytesWritten(30000);
}

void SingleApplication::newLocalServer()
{
    qDebug() << "SingleApplication::newLocalServer()" << Qt::endl;
    localServer = new QLocalServer(this);
    connect(localServer, SIGNAL(newConnection()), this, SLOT(newLocalConnection()));

    // Only the user who runs the daemon (and so the main application) may connect.
    localServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!localServer->listen(serverName)
        && localServer->serverError() == QAbstractSocket::AddressInUseError) {
        // Nobody answered the probe, so the entry is left over from a daemon that died.
        QLocalServer::removeServer(serverName);
        localServer->listen(serverName);
    }
}

void SingleApplication::newLocalConnection()
{
    qDebug() << "SingleApplication::newLocalConnection()" << Qt::endl;
    std::unique_ptr<QLocalSocket> socket(localServer->nextPendingConnection());
    if (!socket)
        return;

    socket->waitForReadyRead(1000);
    QString text;
    {
        // Locale code page, unless a byte-order mark names another encoding.
        QTextStream stream(socket.get());
        text = stream.readAll();
    }
    qDebug() << "data:" << TraceMask::maskPassword(text) << Qt::endl;
    socket.reset();

    switch (requestFor(text)) {
    case Request::CrashReport: {
        ClientMessage message;
        if (!parseClientMessage(text, message))
            return;
        CrashUpload::post(message, CrashUpload::defaultLogPath(), CrashUpload::defaultUrl(), mainWindow);
        return;
    }
    case Request::Quit:
        // Queued: a quit that start-up takes while it still handles events,
        // before the event loop runs, would otherwise be lost.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        return;
    case Request::Ignore:
        return;
    }
}

SingleApplication::Request SingleApplication::requestFor(const QString &text)
{
    if (text.contains(QLatin1String("crash")))
        return Request::CrashReport;
    if (text.contains(QLatin1String("quit")))
        return Request::Quit;
    return Request::Ignore;
}

bool SingleApplication::parseClientMessage(QString text, ClientMessage &message)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    if (!document.isObject())
        return true;

    static const std::pair<QLatin1String, QString ClientMessage::*> fields[] = {
        {QLatin1String("type"), &ClientMessage::type},
        {QLatin1String("osVersion"), &ClientMessage::osVersion},
        {QLatin1String("clientVersion"), &ClientMessage::clientVersion},
        {QLatin1String("proxyType"), &ClientMessage::proxyType},
        {QLatin1String("host"), &ClientMessage::host},
        {QLatin1String("port"), &ClientMessage::port},
        {QLatin1String("userName"), &ClientMessage::userName},
        {QLatin1String("passWord"), &ClientMessage::passWord},
        {QLatin1String("realm"), &ClientMessage::realm},
        {QLatin1String("dongleID"), &ClientMessage::dongleID},
        {QLatin1String("remoteID"), &ClientMessage::remoteID},
        {QLatin1String("customerCode"), &ClientMessage::customerCode},
        {QLatin1String("remarks"), &ClientMessage::remarks},
    };
    const QJsonObject object = document.object();
    for (const auto &[key, field] : fields) {
        const auto value = object.constFind(key);
        if (value != object.constEnd())
            message.*field = value->toString();
    }
    return true;
}
