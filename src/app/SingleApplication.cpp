#include "app/SingleApplication.h"

#include "app/ListeningSignal.h"
#include "app/LocalServerState.h"
#include "app/WaitingConnections.h"
#include "message/ClientConnection.h"
#include "message/ClientMessage.h"
#include "outbox/Outbox.h"
#include "outbox/OutboxLocation.h"
#include "outbox/OutboxSender.h"
#include "outbox/OutboxService.h"
#include "report/CrashUpload.h"
#include "report/LogAppend.h"
#include "report/UploadQueue.h"
#include "util/HttpRequest.h"
#include "util/LockOwner.h"
#include "watch/PeerProcess.h"
#include "watch/ProcessWatcher.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMainWindow>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// How long a start waits for the holder of the lock to answer the probe or to
// let the lock go (it is starting up or shutting down) before it gives up,
// and the pause between two looks.
const int lockWaitMs = 5000;
const int lockRetryMs = 100;
// The probe: how long it waits for a running daemon to accept, and for its
// (empty) message to be written.
const int probeConnectMs = 500;
const int probeWriteMs = 30000;
// How long a client has to write its message.
const int messageReadMs = 1000;
// A quit lets the uploads in flight, and the reports waiting for one, end
// first, for at most this long; once every report in hand is on disk, for
// this long at most, so that an upload about to end is not sent twice.
const int quitGraceMs = 60000;
const int quitKeptGraceMs = 2000;
const int quitPollMs = 100;
// A quit takes the connections that wait for the daemon for this long (the
// last one taken may then be read for messageReadMs): well within the time
// a new daemon waits for the lock.
const int quitTakeMs = 2000;
// Between two tries to listen again after the server stopped listening.
const int relistenRetryMs = 1000;

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    serverName = QStringLiteral("PelnoraDaemon");
    initLocalConnection();
    httpRequest = HttpRequest::getInstance();
    connect(this, &QCoreApplication::aboutToQuit, this, &SingleApplication::finishUploadsBeforeExit);
}

SingleApplication::~SingleApplication()
{
    stopServing();
    // Its reports hold on to the outbox, which goes with the members.
    delete uploads;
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
    bool ownLockRemoved = false;
    while (!instanceLock->tryLock(pauseMs)) {
        if (instanceLock->error() != QLockFile::LockFailedError) {
            // Not another daemon but the file system: better a daemon than none.
            qDebug() << "cannot take the lock" << lockPath << "- going on without it" << Qt::endl;
            instanceLock.reset();
            break;
        }
        if (!ownLockRemoved && lockNamesThisProcess(lockPath)) {
            qDebug() << "the lock" << lockPath << "names this process: left by a daemon that died" << Qt::endl;
            ownLockRemoved = instanceLock->removeStaleLockFile();
            pauseMs = 0;
            continue;
        }
        if (probeAnswered()) {
            running = true;
            return;
        }
        if (deadline.hasExpired()) {
            qDebug() << "the daemon that holds the lock" << lockPath << "did not answer in time" << Qt::endl;
            gaveUp = true;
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

bool SingleApplication::lockNamesThisProcess(const QString &lockPath) const
{
    return LockOwner::namesThisProcess(*instanceLock, lockPath + QStringLiteral(".host"));
}

// The probe: a daemon that is already listening answers the connection.
// It is sent nothing, so the running daemon sees an empty message.
bool SingleApplication::probeAnswered()
{
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::ReadWrite);
    if (!socket.waitForConnected(probeConnectMs))
        return false;

    qDebug() << "连接成功" << Qt::endl;
    {
        QTextStream stream(&socket);
        stream << QString();
        stream.flush();
    }
    socket.waitForBytesWritten(probeWriteMs);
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
    const QString logPath = CrashUpload::defaultLogPath();
    outbox = std::make_unique<OutboxService>(OutboxLocation::folderFor(logPath), CrashUpload::defaultUrl());
    resender = &outbox->sender();
    uploads = new UploadQueue(logPath, CrashUpload::defaultUrl(), this);
    connect(uploads, &UploadQueue::uploadEnded, this, &SingleApplication::onUploadEnded);
    outbox->attach(*uploads);
    // What an earlier daemon kept goes once the event loop runs.
    QTimer::singleShot(0, resender, [this, olderFolder = OutboxLocation::olderFolderFor(logPath)] {
        if (!olderFolder.isEmpty())
            outbox->outbox().takeOver(olderFolder);
        resender->sendKept();
    });
    // Beside the outbox: in the user's own profile on Windows.
    watcher = new ProcessWatcher(QFileInfo(OutboxLocation::folderFor(logPath)).absolutePath() + QStringLiteral("/watched"),
                                 this);
    connect(watcher, &ProcessWatcher::crashedUnseen, this, &SingleApplication::reportUnseenCrash);
    connect(watcher, &ProcessWatcher::requestTaken, this, &SingleApplication::onWatchRequest);
    QTimer::singleShot(0, watcher, &ProcessWatcher::restore);

    // Only the user who runs the daemon (and so the main application) may connect.
    localServer->setSocketOptions(QLocalServer::UserAccessOption);
    listenOnName();
    if (localServer->isListening())
        ListeningSignal::send();
    else
        ListeningSignal::drop();
}

void SingleApplication::listenOnName()
{
    if (!localServer->listen(serverName)
        && localServer->serverError() == QAbstractSocket::AddressInUseError) {
        // Nobody answered the probe, so the entry is left over from a daemon that died.
        QLocalServer::removeServer(serverName);
        localServer->listen(serverName);
    }
}

// Qt's local server closes for good when it fails to accept a connection
// (the process is out of file descriptors, say). Whatever freed them, a
// connection handled or an upload ended, is the moment to listen again; while
// that fails, it is tried again a little later.
void SingleApplication::keepListening()
{
    if (!localServer || LocalServerState::accepts(*localServer) || quitting || relistenScheduled)
        return;
    qDebug() << "the local server stopped listening:" << localServer->errorString() << "- listening again"
             << Qt::endl;
    localServer->close();
    listenOnName();
    if (localServer->isListening())
        return;
    relistenScheduled = true;
    QTimer::singleShot(relistenRetryMs, this, [this] {
        relistenScheduled = false;
        keepListening();
    });
}

void SingleApplication::newLocalConnection()
{
    qDebug() << "SingleApplication::newLocalConnection()" << Qt::endl;
    std::unique_ptr<QLocalSocket> socket(localServer->nextPendingConnection());
    if (!socket)
        return;
    handleConnection(std::move(socket));
    // From the event loop, not from here: Qt on Windows hands out a
    // connection from within its own listen(), before the server counts as
    // listening, and from within its loop over the pipe instances. A server
    // closed and made anew there is left half made.
    QMetaObject::invokeMethod(this, [this] { keepListening(); }, Qt::QueuedConnection);
}

// Reads the message, closes the connection, then acts on the text.
void SingleApplication::handleConnection(std::unique_ptr<QLocalSocket> socket)
{
    const ClientConnection::Message received =
        ClientConnection::read(*socket, QDeadlineTimer(messageReadMs));
    if (received.end == ClientConnection::End::TooLong) {
        // Not traced: the text may hold the proxy password anywhere in it.
        qDebug() << "message longer than" << ClientConnection::maxMessageBytes << "bytes dropped" << Qt::endl;
        return;
    }
    const QString text = ClientMessage::decode(received.bytes);
    qDebug() << "data:" << ClientMessage::maskedForTrace(text) << Qt::endl;
    const qint64 peerId = PeerProcess::idOf(*socket);
    // A process that asks to be watched still waits for the close: it is
    // opened before it could end.
    const bool watchRequest = watcher->take(text, peerId);
    socket.reset();
    if (!watchRequest)
        dispatch(text, peerId);
}

void SingleApplication::dispatch(const QString &text, qint64 peerId)
{
    using Request = ClientMessage::Request;
    switch (ClientMessage::requestFor(text)) {
    case Request::CrashReport: {
        ClientMessage message;
        if (!parseClientMessage(text, message))
            return;
        // Only the crash path names its own process: a report sent from a
        // normal context leaves the process watched.
        if (ClientMessage::namesProcess(text, peerId))
            watcher->crashReported(peerId);
        resender->setProxySettings(message);
        uploads->add(message);
        return;
    }
    case Request::Quit:
        // One that comes while quitting would only cut the wait for the uploads short.
        if (!quitting)
            quitOnceLoopRuns();
        return;
    case Request::Ignore:
        return;
    }
}

// A watched process ended with a crash code and no handler inside it
// reported: the log gets the line a trace would have, and goes up as for a
// crash message.
void SingleApplication::reportUnseenCrash(const ClientMessage &fields, const QString &logLine)
{
    if (quitting)
        return;
    LogAppend::line(CrashUpload::defaultLogPath(), logLine);
    uploads->add(fields);
}

// The application runs again, perhaps with other proxy settings, and the
// network may be back: a moment to send what was kept.
void SingleApplication::onWatchRequest(const ClientMessage &fields)
{
    resender->setProxySettings(fields);
    resender->sendKept();
}

bool SingleApplication::parseClientMessage(QString text, ClientMessage &message)
{
    return ClientMessage::parse(text, message);
}

void SingleApplication::setMainWindow(QMainWindow *window)
{
    mainWindow = window;
    if (noticeDue && mainWindow) {
        noticeDue = false;
        showNotice();
    }
}

void SingleApplication::onUploadEnded()
{
    keepListening();
    if (!quitting)
        showNotice();
}

// Raised, restored and activated, also when it is already shown.
void SingleApplication::showNotice()
{
    if (!mainWindow) {
        noticeDue = true;
        return;
    }
    mainWindow->raise();
    mainWindow->activateWindow();
    mainWindow->setWindowState((mainWindow->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    mainWindow->show();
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

// Whatever asked to quit (a quit message, the window's Quit button), the
// user wants the daemon gone, not the reports it has taken: the window goes,
// the connections that reached the server are still handled, and the server
// name and the lock are given up at once, so that a new daemon can start and
// take reports meanwhile. Every report in hand is in the outbox, or about
// to be: once all are on disk, the next daemon sends what is left, and the
// uploads in flight get a moment more to end; a report that could not be
// written waits for its upload, within a bound.
void SingleApplication::finishUploadsBeforeExit()
{
    quitting = true;
    if (watcher)
        watcher->stop();
    if (resender)
        resender->stop();
    if (mainWindow)
        mainWindow->hide();
    takeWaitingConnections();
    stopServing();
    if (!uploads || uploads->isIdle())
        return;
    qDebug() << "quitting once" << uploads->inFlight() + uploads->waiting() << "reports are sent or kept"
             << Qt::endl;
    QDeadlineTimer deadline(quitGraceMs);
    bool kept = false;
    QEventLoop wait;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &wait, [&] {
        if (!kept && uploads->allSafe()) {
            kept = true;
            deadline = QDeadlineTimer(std::min<qint64>(deadline.remainingTime(), quitKeptGraceMs));
        }
        if (uploads->isIdle() || deadline.hasExpired())
            wait.quit();
    });
    poll.start(quitPollMs);
    wait.exec();
    if (uploads->isIdle())
        return;
    if (kept)
        qDebug() << "quitting:" << uploads->inFlight() + uploads->waiting()
                 << "reports stay in the outbox for the next daemon" << Qt::endl;
    else
        qDebug() << "quitting with" << uploads->inFlight() + uploads->waiting() << "reports not sent" << Qt::endl;
}

// Closing the server would drop the connections that reached it before the
// quit and were not taken yet, while their clients see them closed as if
// read: a crash report among them would be lost unseen. So they are handled
// first, each read within its usual bound, and all of them within one more.
void SingleApplication::takeWaitingConnections()
{
    // A server that Qt closed after a failed accept has no queue left, and
    // on Unix no socket to look at.
    if (!localServer || !LocalServerState::accepts(*localServer))
        return;
    // From here on this loop takes the connections, not the slot.
    disconnect(localServer, SIGNAL(newConnection()), this, SLOT(newLocalConnection()));
    WaitingConnections waiting(*localServer);
    const QDeadlineTimer deadline(quitTakeMs);
    while (!deadline.hasExpired()) {
        std::unique_ptr<QLocalSocket> socket = waiting.next();
        if (!socket)
            return;
        handleConnection(std::move(socket));
    }
    qDebug() << "quitting: any connections still waiting after" << quitTakeMs << "ms are dropped" << Qt::endl;
}
