// What the daemon's start-up cannot do without: a QApplication, a hidden
// QMainWindow and a listening QLocalServer.
// Usage: bare-startup NAME-OR-PATH

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (app.arguments().size() != 2)
        return 2;
    QLocalServer server;
    QObject::connect(&server, &QLocalServer::newConnection, [&server] {
        QLocalSocket *socket = server.nextPendingConnection();
        if (!socket)
            return;
        socket->waitForReadyRead(1000);
        // Queued, as in the daemon: a quit taken while the window is still
        // being made, before the event loop runs, would be lost.
        if (socket->readAll().contains("quit"))
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        delete socket;
    });
    QLocalServer::removeServer(app.arguments().at(1));
    if (!server.listen(app.arguments().at(1)))
        return 1;
    QMainWindow window;
    window.hide();
    return app.exec();
}
