#include "app/SingleApplication.h"

#include "app/ClientConnection.h"
#include "report/ClientMessage.h"
#include "report/CrashUpload.h"
#include "util/HttpRequest.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMainWindow>
#include <QTextStream>
#include <QThread>

#include <memory>

namespace {

// How long a start waits for the holder of the lock to answer the probe or to
// let the lock go (it is starting up or shutting down) before it leaves as a
// second instance, and the pause between two looks.
const int lockWaitMs = 5000;
const int lockRetryMs = 100;

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    serverName = QStringLiteral("PelnoraDaemon");
    initLocalConnection();
    httpRequest = HttpRequest::getInstance();
    connect(this, &QCoreApplication::aboutToQuit, this, &SingleApplication::stopServing);
}

SingleApplication::~SingleApplication()
{
    stopServing();
}

bool SingleApplication::isRunning() const
{
    return running;
}

// Only the holder of a per-user lock may listen, so two daemons started at
// the same moment cannot both take the name, whatever the timing. A holder
// that does not answer the probe is starting up or shutting down: it gets a
// few seconds to do either.
void SingleApplication::initLocalConnection()
{
    qDebug() << "SingleApplication::initLocalConnection()" << Qt::endl;
    running = false;

    const QString lockPath = QDir::temp().absoluteFilePath(serverName + QStringLiteral(".lock"));
    instanceLock = std::make_unique<QLockFile>(lockPath);
    // A live daemon's lock never ages out; a dead one's is known by its PID.
    instanceLock->setStaleLockTime(0);
    const QDeadlineTimer deadline(lockWaitMs);
    int pauseMs = 0;
    bool waitTraced = false;
    while (!instanceLock->tryLock(pauseMs)) {
        if (instanceLock->error() != QLockFile::LockFailedError) {
            // Not another daemon but the file system: better a daemon than none.
            qDebug() << "cannot take the lock" << lockPath << "- going on without it" << Qt::endl;
            instanceLock.reset();
            break;
        }
        if (probeAnswered()) {
            running = true;
            return;
        }
        if (deadline.hasExpired()) {
            qDebug() << "the daemon that holds the lock did not answer in time" << Qt::endl;
            running = true;
            return;
        }
        if (!waitTraced) {
            qDebug() << "another daemon holds the lock and does not answer yet" << Qt::endl;
            waitTraced = true;
        }
        pauseMs = lockRetryMs;
    }

    // Still asked: a daemon of an older build listens without the lock.
    if (probeAnswered()) {
        running = true;
        return;
    }
    newLocalServer();
}

// The probe: a daemon that is already listening answers the connection.
// It is sent nothing, so the running daemon sees an empty message.
bool SingleApplication::probeAnswered()
{
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::ReadWrite);
    if (!socket.waitForConnected(500))
        return false;

    qDebug() << "连接成功" << Qt::endl;
    {
        QTextStream stream(&socket);
        stream << QString();
        stream.flush();
    }
    socket.waitForBytesWritten(30000);
    return true;
}

// Stops listening first and lets the lock go after: a daemon that starts
// meanwhile never finds a server that is about to vanish, and the name that
// Qt removes on closing cannot be a successor's.
void SingleApplication::stopServing()
{
    if (localServer)
        localServer->close();
    instanceLock.reset();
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

    const ClientConnection::Message received = ClientConnection::read(*socket, QDeadlineTimer(1000));
    if (received.end == ClientConnection::End::TooLong) {
        // Not traced: the text may hold the proxy password anywhere in it.
        qDebug() << "message longer than" << ClientConnection::maxMessageBytes << "bytes dropped" << Qt::endl;
        return;
    }
    const QString text = ClientMessage::decode(received.bytes);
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
        quitOnceLoopRuns();
        return;
    case Request::Ignore:
        return;
    }
}

bool SingleApplication::parseClientMessage(QString text, ClientMessage &message)
{
    return ClientMessage::parse(text, message);
}

// Start-up handles events before the event loop runs (making the window
// does, on Windows). QCoreApplication::quit() then reaches no loop and is
// forgotten, so until a loop runs the request is passed on to the next
// round of event handling.
void SingleApplication::quitOnceLoopRuns()
{
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::quit();
    else
        QMetaObject::invokeMethod(qApp, &SingleApplication::quitOnceLoopRuns, Qt::QueuedConnection);
}
