// The floor of a Qt 5 local server: take each connection, wait for its data,
// read it, drop the connection. No parsing, no trace.
// Usage: bare-localserver [--gui] NAME-OR-PATH
//   --gui  run under QApplication (as the daemon must), not QCoreApplication

#include <QApplication>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> application;
    if (argc == 3 && std::strcmp(argv[1], "--gui") == 0)
        application = std::make_unique<QApplication>(argc, argv);
    else if (argc == 2)
        application = std::make_unique<QCoreApplication>(argc, argv);
    if (!application) {
        std::fputs("usage: bare-localserver [--gui] NAME\n", stderr);
        return 2;
    }
    const QString name = application->arguments().constLast();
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
    QLocalServer::removeServer(name);
    if (!server.listen(name))
        return 1;
    return application->exec();
}
