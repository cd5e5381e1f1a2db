/*
 * Serves HTTP on loopback sockets and breaks off, stalls or slows the exchange at a point counted
 * in body bytes. readyRead, the slow reader's tick and resume() all lead into onReadyRead, which
 * decides how much to take, lets readHead find the Content-Length and hands body bytes to
 * takeBody. Progress is kept per socket in mConnectionsBySocket, while the fault, the stall flag
 * and the counters are shared by all connections. An entry can vanish during a call, so code that
 * goes on afterwards looks the socket up again.
 */
#include "support/FaultHttpServer.h"

#include <QTcpSocket>

#include <sys/socket.h>

namespace {

// Small enough that the sender is held up by the kernel's buffers soon after
// the server stops reading.
const qint64 stallReadBuffer = 16 * 1024;
const int tailSize = 512;

} // namespace

FaultHttpServer::FaultHttpServer(Fault fault, QObject *parent)
    : LoopbackHttpServer(parent)
    , mFault(fault)
{
}

void FaultHttpServer::resume()
{
    mStalled = false;
    mFault = Fault::Answer;
    const auto sockets = mConnectionsBySocket.keys();
    for (QTcpSocket *socket : sockets) {
        socket->setReadBufferSize(0);
        watchIdle(socket);
        // Whatever already waits in the buffer, then the rest as it comes.
        QMetaObject::invokeMethod(this, [this, socket] {
            if (mConnectionsBySocket.contains(socket))
                onReadyRead(socket);
        }, Qt::QueuedConnection);
    }
}

void FaultHttpServer::accepted(QTcpSocket *socket)
{
    ++mConnections;
    if (mFault == Fault::StallMidBody || mFault == Fault::SlowReader)
        socket->setReadBufferSize(stallReadBuffer);
    if (mFault == Fault::SlowReader)
        readSlowly(socket);
    mConnectionsBySocket.insert(socket, Connection());
    if (mFault == Fault::Answer)
        watchIdle(socket);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
}

void FaultHttpServer::closed(QTcpSocket *socket)
{
    mConnectionsBySocket.remove(socket);
}

// A new allowance every tick, and the bytes that waited for it.
void FaultHttpServer::readSlowly(QTcpSocket *socket)
{
    auto *tick = new QTimer(socket);
    connect(tick, &QTimer::timeout, this, [this, socket] {
        if (!mConnectionsBySocket.contains(socket))
            return;
        // Set, not added: an unused allowance does not pile up. With the default 64 KiB and a 250
        // ms tick, the ticks grant at most 256 KiB a second.
        mConnectionsBySocket[socket].budget = mFaultAfter;
        onReadyRead(socket);
    });
    tick->start(slowTickMs);
}

void FaultHttpServer::watchIdle(QTcpSocket *socket)
{
    if (mIdleTimeoutMs <= 0 || !mConnectionsBySocket.contains(socket))
        return;
    Connection &connection = mConnectionsBySocket[socket];
    // One timer per connection, made on first use and restarted later; as the socket's child it
    // goes when the socket does.
    if (!connection.idle) {
        connection.idle = new QTimer(socket);
        connection.idle->setSingleShot(true);
        connect(connection.idle, &QTimer::timeout, socket, &QTcpSocket::disconnectFromHost);
    }
    connection.idle->start(mIdleTimeoutMs);
}

void FaultHttpServer::onReadyRead(QTcpSocket *socket)
{
    if (mConnectionsBySocket.contains(socket) && mConnectionsBySocket[socket].idle)
        mConnectionsBySocket[socket].idle->start(mIdleTimeoutMs);
    while (mConnectionsBySocket.contains(socket) && !mStalled) {
        Connection &connection = mConnectionsBySocket[socket];
        qint64 want = socket->bytesAvailable();
        // Body bytes that came with the head are taken without this limit, so received can already
        // be past mFaultAfter; qMax keeps the difference from going negative. At 65536 with 60000
        // received, 5536 more may be read.
        if (mFault == Fault::StallMidBody && connection.inBody)
            want = qMin(want, qMax<qint64>(0, mFaultAfter - connection.received));
        if (mFault == Fault::SlowReader && connection.inBody) {
            want = qMin(want, connection.budget);
            if (want <= 0)
                return;
            connection.budget -= want;
        }
        if (want <= 0 && !(mFault == Fault::StallMidBody && connection.inBody))
            return;
        if (want <= 0) {
            mStalled = true;
            emit stalledMidBody();
            return;
        }
        QByteArray bytes = socket->read(want);
        // A finished head goes on to takeBody even with no bytes left, or a request without a body
        // would never complete.
        if (!connection.inBody && !readHead(connection, bytes))
            continue;
        takeBody(socket, connection, bytes);
    }
}

// Collects header bytes; true once the blank line is in, with bytes left
// holding what follows it.
bool FaultHttpServer::readHead(Connection &connection, QByteArray &bytes)
{
    connection.head += bytes;
    bytes.clear();
    const int end = connection.head.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    bytes = connection.head.mid(end + 4);
    connection.head.truncate(end);
    connection.inBody = true;
    connection.length = 0;
    connection.received = 0;
    for (const QByteArray &line : connection.head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            connection.length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    mAnnounced = connection.length;
    mTail.clear();
    return true;
}

void FaultHttpServer::takeBody(QTcpSocket *socket, Connection &connection, QByteArray &bytes)
{
    // Bytes past the body belong to a next request on the same connection.
    const qint64 inBody = qMin<qint64>(bytes.size(), connection.length - connection.received);
    // With a length of 10, 8 received and 5 new bytes, 2 count here and the other 3 become rest.
    connection.received += inBody;
    mTail = QByteArray(mTail + bytes.left(int(inBody))).right(tailSize);
    const QByteArray rest = bytes.mid(int(inBody));
    if (connection.received == connection.length)
        mPastBody += rest.size();

    // Checked before completion, so a request that is reset does not count as complete, even when
    // its last byte is in.
    if (mFault == Fault::ResetMidBody && connection.received >= mFaultAfter) {
        reset(socket);
        return;
    }
    if (connection.received < connection.length)
        return;
    requestComplete(socket, connection);
    // A fresh lookup, since closing in requestComplete may have removed the entry that connection
    // refers to.
    if (!rest.isEmpty() && mConnectionsBySocket.contains(socket))
        mConnectionsBySocket[socket].head = rest;
}

void FaultHttpServer::requestComplete(QTcpSocket *socket, Connection &connection)
{
    ++mComplete;
    // The timer outlives the request: losing the pointer would leave the old one running while
    // watchIdle makes another.
    QTimer *idle = connection.idle;
    connection = Connection();
    connection.idle = idle;
    if (mFault == Fault::CloseUnanswered) {
        socket->disconnectFromHost();
        return;
    }
    if (mFault == Fault::NeverAnswer)
        return;
    respond(socket, mStatus, "{\"code\":" + QByteArray::number(mStatus) + "}");
}

// A linger time of zero makes close() send RST instead of FIN.
void FaultHttpServer::reset(QTcpSocket *socket)
{
    const struct linger noLinger = {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    mConnectionsBySocket.remove(socket);
    // Cutting the signals keeps abort() from running the base class's disconnected handler, so the
    // entry is removed and the deletion scheduled by hand.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}
