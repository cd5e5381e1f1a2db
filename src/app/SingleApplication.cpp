#include "app/SingleApplication.h"

#include "report/ClientMessage.h"
#include "report/CrashUpload.h"
#include "util/HttpRequest.h"

#include <QDebug>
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
    const QString text = ClientMessage::decode(socket->readAll());
    qDebug() << "data:" << ClientMessage::maskedForTrace(text) << Qt::endl;
    socket.reset();

    using Request = ClientMessage::Request;
    switch (ClientMessage::requestFor(text)) {
    case Request::CrashReport: {
        ClientMessage message;
        if (!parseClientMessage(text, message))
            return;
        CrashUpload::post(message, CrashUpload::defaultLogPath(), CrashUpload::defaultUrl(), mainWindow);
        return;
    }
    case Request::Quit:
        QCoreApplication::quit();
        return;
    case Request::Ignore:
        return;
    }
}

bool SingleApplication::parseClientMessage(QString text, ClientMessage &message)
{
    return ClientMessage::parse(text, message);
}
