#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

// The part every hand-written HTTP server of the tests shares: a listener on
// 127.0.0.1 at a port the system picks, which owns the connections it takes
// and drops whatever is still open when it goes.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    ~LoopbackHttpServer() override;

    bool listen();
    quint16 port() const { return mServer.serverPort(); }

protected:
    explicit LoopbackHttpServer(QObject *parent = nullptr);

    // A new connection; it is deleted after closed() once the peer has gone.
    virtual void accepted(QTcpSocket *socket) = 0;
    virtual void closed(QTcpSocket *socket) = 0;

    // Answers with a JSON body, after any further header lines (each ended
    // with CR LF), and closes the connection.
    static void respond(QTcpSocket *socket, int status, const QByteArray &body,
                        const QByteArray &extraHeaders = QByteArray());

private:
    void onNewConnection();

    QTcpServer mServer;
    QList<QPointer<QTcpSocket>> mSockets;
};
