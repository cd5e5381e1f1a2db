#pragma once

#include "support/LoopbackHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QTimer>

// An HTTP server on 127.0.0.1 that misbehaves on purpose: it resets the
// connection part-way through a request body, closes without answering,
// answers with an error status, or stops reading until told to go on. Bodies
// are counted, not kept, so uploads of any size fit.
class FaultHttpServer : public LoopbackHttpServer
{
    Q_OBJECT

public:
    enum class Fault {
        Answer,        // read the whole request, answer with status()
        ResetMidBody,  // send a TCP reset once faultAfter() body bytes are in
        CloseUnanswered, // read the whole request, close without a word
        StallMidBody,  // stop reading at faultAfter() body bytes until resume()
        NeverAnswer,   // read the whole request, keep the connection, say nothing
        SlowReader,    // read faultAfter() body bytes every slowTickMs, then answer
    };
    static constexpr int slowTickMs = 250;

    explicit FaultHttpServer(Fault fault, QObject *parent = nullptr);

    void setStatus(int status) { mStatus = status; }
    void setFaultAfter(qint64 bodyBytes) { mFaultAfter = bodyBytes; }
    // After resume(), a connection that brings no byte for this long is
    // closed unanswered, as a real server gives up on a client that stalls.
    void setIdleTimeout(int ms) { mIdleTimeoutMs = ms; }
    // Reads on, and answers with status() when a request is complete.
    void resume();

    int connections() const { return mConnections; }
    // Requests read to their last body byte.
    int completeRequests() const { return mComplete; }
    // Content-Length of the latest request.
    qint64 announcedLength() const { return mAnnounced; }
    // The last bytes of the latest request body, and bytes that came after
    // a complete body on the same connection.
    QByteArray bodyTail() const { return mTail; }
    qint64 bytesPastBody() const { return mPastBody; }

signals:
    void stalledMidBody();

private:
    struct Connection
    {
        QByteArray head;
        bool inBody = false;
        qint64 length = 0;
        qint64 received = 0;
        QTimer *idle = nullptr;
        // What a slow reader may still take before its next tick.
        qint64 budget = 0;
    };

    void accepted(QTcpSocket *socket) override;
    void closed(QTcpSocket *socket) override;
    void onReadyRead(QTcpSocket *socket);
    bool readHead(Connection &connection, QByteArray &bytes);
    void takeBody(QTcpSocket *socket, Connection &connection, QByteArray &bytes);
    void requestComplete(QTcpSocket *socket, Connection &connection);
    void reset(QTcpSocket *socket);
    void watchIdle(QTcpSocket *socket);
    void readSlowly(QTcpSocket *socket);

    Fault mFault;
    QHash<QTcpSocket *, Connection> mConnectionsBySocket;
    int mStatus = 200;
    qint64 mFaultAfter = 64 * 1024;
    int mIdleTimeoutMs = 0;
    int mConnections = 0;
    int mComplete = 0;
    bool mStalled = false;
    qint64 mAnnounced = 0;
    QByteArray mTail;
    qint64 mPastBody = 0;
};
