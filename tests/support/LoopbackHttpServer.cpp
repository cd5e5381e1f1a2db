#include "support/LoopbackHttpServer.h"

#include <QHostAddress>
#include <QTcpSocket>

LoopbackHttpServer::LoopbackHttpServer(QObject *parent)
    : QObject(parent)
{
    connect(&mServer, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

// The subclass is gone by now: no socket may call back into it.
LoopbackHttpServer::~LoopbackHttpServer()
{
    mServer.close();
    for (const QPointer<QTcpSocket> &socket : qAsConst(mSockets)) {
        if (!socket)
            continue;
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

bool LoopbackHttpServer::listen()
{
    return mServer.listen(QHostAddress::LocalHost, 0);
}

void LoopbackHttpServer::onNewConnection()
{
    mSockets.removeAll(nullptr);
    while (QTcpSocket *socket = mServer.nextPendingConnection()) {
        // Owned here rather than by mServer, so that the destructor above
        // silences each one before it goes.
        socket->setParent(nullptr);
        mSockets.append(socket);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            closed(socket);
            socket->deleteLater();
        });
        accepted(socket);
    }
}

void LoopbackHttpServer::respond(QTcpSocket *socket, int status, const QByteArray &body,
                                 const QByteArray &extraHeaders)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
                  + extraHeaders + "Connection: close\r\n\r\n" + body);
    // The answer goes out now, not when this thread next handles events: a
    // test may block next, on a daemon that waits for it. The close comes
    // later, so that no caller sees its socket go while it still reads.
    socket->flush();
    QMetaObject::invokeMethod(socket, &QTcpSocket::disconnectFromHost, Qt::QueuedConnection);
}
