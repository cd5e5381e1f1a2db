#pragma once

#include <QApplication>
#include <QString>

#include <memory>

class HttpRequest;
class OutboxSender;
class OutboxService;
class ProcessWatcher;
class QLocalServer;
class QLocalSocket;
class QLockFile;
class QMainWindow;
class UploadQueue;
struct ClientMessage;

// The daemon's application object. At construction it takes the per-user
// lock and probes the local server "PelnoraDaemon": if another daemon holds
// the lock or answers, isRunning() is true; otherwise it becomes that server
// and handles each client connection.
class SingleApplication : public QApplication
{
    Q_OBJECT

public:
    SingleApplication(int &argc, char **argv);
    ~SingleApplication() override;

    bool isRunning() const;
    // Another process held the lock and neither answered nor let go in time:
    // this one is not the daemon, and no daemon answered either.
    bool gaveUpWaiting() const { return gaveUp; }
    // The process's shared HttpRequest, obtained at construction in every
    // role; the crash uploads do not use it, they make their own managers.
    HttpRequest *sharedHttpRequest() const { return httpRequest; }

    // ClientMessage::parse under the name that callers know.
    static bool parseClientMessage(QString text, ClientMessage &message);

    // The notice window, set by main(); not owned. A report that ended
    // before it was set shows it now.
    void setMainWindow(QMainWindow *window);

private slots:
    void newLocalConnection();

private:
    void initLocalConnection();
    bool probeAnswered();
    bool lockNamesThisProcess(const QString &lockPath) const;
    static void quitOnceLoopRuns();
    void newLocalServer();
    void listenOnName();
    void keepListening();
    void stopServing();
    void handleConnection(std::unique_ptr<QLocalSocket> socket);
    // peerId: the client's process as the system names it, -1 when unknown.
    void dispatch(const QString &text, qint64 peerId);
    void reportUnseenCrash(const ClientMessage &fields, const QString &logLine);
    void onWatchRequest(const ClientMessage &fields);
    void showNotice();
    void onUploadEnded();
    void finishUploadsBeforeExit();
    void takeWaitingConnections();

    QMainWindow *mainWindow = nullptr;
    bool running = false;
    bool gaveUp = false;
    QLocalServer *localServer = nullptr;
    QString serverName;
    HttpRequest *httpRequest = nullptr;
    // Held from before the probe until the server has stopped listening.
    std::unique_ptr<QLockFile> instanceLock;
    UploadQueue *uploads = nullptr;
    // Every report from its arrival until its final answer, and the resends.
    std::unique_ptr<OutboxService> outbox;
    OutboxSender *resender = nullptr;
    ProcessWatcher *watcher = nullptr;
    // A report ended while there was no window to show.
    bool noticeDue = false;
    bool quitting = false;
    bool relistenScheduled = false;
};
