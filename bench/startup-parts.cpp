// The bare start-up program with the daemon's parts added one at a time, to
// see what each costs in start-up time and resident memory.
// Usage: startup-parts [--http] [--notice] [--single] NAME-OR-PATH
//   --http    also obtain the shared HttpRequest (its QNetworkAccessManager)
//   --notice  build the notice window instead of a plain QMainWindow
//   --single  SingleApplication (probe, server, HttpRequest) instead of
//             QApplication and a QLocalServer; the name is then ignored

#include "app/SingleApplication.h"
#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"
#include "util/HttpRequest.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>

#include <memory>

namespace {

bool hasOption(int argc, char *argv[], const char *option)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

void quitOnQuit(QLocalServer &server)
{
    QObject::connect(&server, &QLocalServer::newConnection, [&server] {
        QLocalSocket *socket = server.nextPendingConnection();
        if (!socket)
            return;
        socket->waitForReadyRead(1000);
        if (socket->readAll().contains("quit"))
            QCoreApplication::quit();
        delete socket;
    });
}

} // namespace

int main(int argc, char *argv[])
{
    const bool single = hasOption(argc, argv, "--single");
    const bool notice = hasOption(argc, argv, "--notice");
    const bool http = hasOption(argc, argv, "--http");

    std::unique_ptr<QApplication> app;
    QLocalServer server;
    if (single) {
        app = std::make_unique<SingleApplication>(argc, argv);
    } else {
        app = std::make_unique<QApplication>(argc, argv);
        quitOnQuit(server);
        const QString name = app->arguments().constLast();
        QLocalServer::removeServer(name);
        if (!server.listen(name))
            return 1;
        if (http)
            HttpRequest::getInstance();
    }

    std::unique_ptr<QMainWindow> window;
    if (notice)
        window = NoticeWindowFactory::create(NoticeWindowFactory::primaryWorkAreaWidth());
    else
        window = std::make_unique<QMainWindow>();
    window->hide();
    if (single)
        static_cast<SingleApplication *>(app.get())->setMainWindow(window.get());
    return app->exec();
}
