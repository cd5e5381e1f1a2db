/*
 * Collects incoming bytes per socket, cuts complete requests off the front of each buffer, records
 * them and answers them in turn. onReadyRead drives this: takeRequest does the cutting, and answer
 * picks a queued response before the set one. While mHang is on, the socket goes to mUnanswered
 * instead, where answerOldest takes it from the front.
 */
#include "support/HttpCaptureServer.h"

#include <QTcpSocket>

QByteArray HttpCaptureServer::Request::header(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

bool HttpCaptureServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

HttpCaptureServer::HttpCaptureServer(QObject *parent)
    : LoopbackHttpServer(parent)
{
}

void HttpCaptureServer::setResponse(int status, const QByteArray &body)
{
    mStatus = status;
    mBody = body;
}

void HttpCaptureServer::queueResponse(int status, const QByteArray &extraHeaders)
{
    mQueued.append({status, extraHeaders});
}

void HttpCaptureServer::answer(QTcpSocket *socket)
{
    if (mQueued.isEmpty()) {
        respond(socket, mStatus, mBody);
        return;
    }
    const Answer next = mQueued.takeFirst();
    respond(socket, next.status, "{\"code\":1}", next.headers);
}

void HttpCaptureServer::accepted(QTcpSocket *socket)
{
    mBuffers.insert(socket, QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
}

void HttpCaptureServer::closed(QTcpSocket *socket)
{
    mBuffers.remove(socket);
    // A socket stands here once per unanswered request, so all its entries must go, or
    // answerOldest would write to a deleted socket.
    mUnanswered.removeAll(socket);
}

void HttpCaptureServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = mBuffers[socket];
    buffer += socket->readAll();
    Request request;
    while (takeRequest(buffer, request)) {
        mRequests.append(request);
        // Sent before mHang and the queue are looked at, so a directly connected slot can still
        // choose this request's answer.
        emit requestReceived();
        if (mHang)
            mUnanswered.append(socket);
        else
            answer(socket);
    }
}

// Takes one complete request off the front of the buffer. Bodies are framed
// by Content-Length, which is what a multipart upload of known size sends.
bool HttpCaptureServer::takeRequest(QByteArray &buffer, Request &request) const
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request = Request();
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    // A missing header gives an empty value and so 0: the request then ends at its blank line.
    const int length = request.header("Content-Length").toInt();
    const int bodyStart = headerEnd + 4;
    // Nothing is removed until the whole body is in. With the blank line found at 100 and a length
    // of 50, 154 bytes are needed.
    if (buffer.size() < bodyStart + length)
        return false;
    request.body = buffer.mid(bodyStart, length);
    buffer.remove(0, bodyStart + length);
    return true;
}

bool HttpCaptureServer::answerOldest()
{
    if (mUnanswered.isEmpty())
        return false;
    // The answer is chosen now, so a response set since the request arrived applies.
    answer(mUnanswered.takeFirst());
    return true;
}
