// The floor of a Qt 5 local server: take each connection, wait for its data,
// read it, drop the connection. No parsing, no trace.
// Usage: bare-localserver NAME-OR-PATH

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        std::fputs("usage: bare-localserver NAME\n", stderr);
        return 2;
    }
    QLocalServer server;
    QObject::connect(&server, &QLocalServer::newConnection, [&server] {
        QLocalSocket *socket = server.nextPendingConnection();
        if (!socket)
            return;
        socket->waitForReadyRead(1000);
        const QByteArray bytes = socket->readAll();
        if (bytes == "quit")
            QCoreApplication::quit();
        delete socket;
    });
    QLocalServer::removeServer(app.arguments().at(1));
    if (!server.listen(app.arguments().at(1)))
        return 1;
    return app.exec();
}
