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
        if (socket->readAll().contains("quit"))
            QCoreApplication::quit();
        delete socket;
    });
    QLocalServer::removeServer(app.arguments().at(1));
    if (!server.listen(app.arguments().at(1)))
        return 1;
    QMainWindow window;
    window.hide();
    return app.exec();
}
