#pragma once

#include <QApplication>
#include <QString>

#include <memory>

class HttpRequest;
class QLocalServer;
class QLockFile;
class QMainWindow;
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
    // The process's shared HttpRequest, obtained at construction in every role.
    HttpRequest *sharedHttpRequest() const { return httpRequest; }

    // ClientMessage::parse under the name that callers know.
    static bool parseClientMessage(QString text, ClientMessage &message);

    // The notice window, set by main(); not owned.
    QMainWindow *mainWindow = nullptr;

private slots:
    void newLocalConnection();

private:
    void initLocalConnection();
    bool probeAnswered();
    static void quitOnceLoopRuns();
    void newLocalServer();
    void stopServing();

    bool running = false;
    QLocalServer *localServer = nullptr;
    QString serverName;
    HttpRequest *httpRequest = nullptr;
    // Held from before the probe until the server has stopped listening.
    std::unique_ptr<QLockFile> instanceLock;
};
