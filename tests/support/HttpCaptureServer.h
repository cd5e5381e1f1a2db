#pragma once

#include "support/LoopbackHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

// A small HTTP/1.1 origin server on 127.0.0.1 that keeps every request it
// receives exactly as it came, body included, so tests can look at the bytes
// on the wire. It answers with a set status and body, or never answers.
class HttpCaptureServer : public LoopbackHttpServer
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QList<QPair<QByteArray, QByteArray>> headers; // as received, in order
        QByteArray body;

        // The first header of that name (case-insensitive); empty when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    explicit HttpCaptureServer(QObject *parent = nullptr);

    void setResponse(int status, const QByteArray &body);
    // The next request gets this answer instead (in the order queued), with
    // further header lines, each ended with CR LF.
    void queueResponse(int status, const QByteArray &extraHeaders = QByteArray());
    // While hanging, requests are kept unanswered until answerOldest().
    void setHang(bool hang) { mHang = hang; }
    bool answerOldest();

    const QList<Request> &requests() const { return mRequests; }

signals:
    void requestReceived();

private:
    void accepted(QTcpSocket *socket) override;
    void closed(QTcpSocket *socket) override;
    void onReadyRead(QTcpSocket *socket);
    bool takeRequest(QByteArray &buffer, Request &request) const;

    QHash<QTcpSocket *, QByteArray> mBuffers;
    QList<QTcpSocket *> mUnanswered;
    QList<Request> mRequests;
    struct Answer
    {
        int status;
        QByteArray headers;
    };
    void answer(QTcpSocket *socket);

    QList<Answer> mQueued;
    int mStatus = 200;
    QByteArray mBody = "{\"code\":0}";
    bool mHang = false;
};
