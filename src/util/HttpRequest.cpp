#include "util/HttpRequest.h"

#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

namespace {
std::atomic<HttpRequest *> sharedInstance{nullptr};

// How long syncGet() and syncPost() wait for an answer.
constexpr int syncTimeoutMs = 5000;

// Reported for a download whose bytes cannot be stored: the target file did
// not open, or a write or flush to it failed.
constexpr QNetworkReply::NetworkError fileWriteError = QNetworkReply::UnknownContentError;

// Qt counts bytes in 64 bits; the progress callback gets the low 32 of them.
int low32(qint64 value)
{
    return static_cast<int>(static_cast<quint32>(value));
}
} // namespace

HttpRequest *HttpRequest::getInstance()
{
    HttpRequest *instance = sharedInstance.load(std::memory_order_acquire);
    if (instance)
        return instance;
    static QMutex creationMutex;
    QMutexLocker lock(&creationMutex);
    instance = sharedInstance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new HttpRequest;
        sharedInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

HttpRequest::HttpRequest()
{
    mRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
}

HttpRequest::~HttpRequest() = default;

void HttpRequest::setProxy(bool useProxy, const QNetworkProxy &proxy)
{
    mUseProxy = useProxy;
    mProxy = proxy;
}

// Without an explicit proxy the stored one is turned into "no proxy", so that
// neither the system's nor the application-wide proxy applies.
void HttpRequest::applyProxy(QNetworkAccessManager &manager)
{
    if (!mUseProxy)
        mProxy.setType(QNetworkProxy::NoProxy);
    manager.setProxy(mProxy);
}

QTimer *HttpRequest::startTimeoutTimer(QNetworkReply *reply, int timeoutMs, TimeoutHandler onTimeout)
{
    auto *timer = new QTimer;
    timer->setSingleShot(true);
    timer->setInterval(timeoutMs);
    // The abort finishes the reply at once, so the completion handler reports
    // OperationCanceledError while this handler is still running.
    connect(timer, &QTimer::timeout, [reply, timer, onTimeout]() {
        timer->stop();
        timer->deleteLater();
        onTimeout(reply->url().toString());
        reply->abort();
        reply->deleteLater();
    });
    return timer;
}

void HttpRequest::get(const QString &url, SuccessHandler onSuccess, int timeoutMs,
                      TimeoutHandler onTimeout, ErrorHandler onError)
{
    qDebug() << "get  url:" << url;
    const QUrl requestUrl = QUrl::fromUserInput(url);

    auto *manager = new QNetworkAccessManager;
    applyProxy(*manager);
    qDebug() << "manager get proxy: " << manager->proxy();

    mRequest.setUrl(requestUrl);
    QNetworkReply *reply = manager->get(mRequest);
    QTimer *timer = startTimeoutTimer(reply, timeoutMs, onTimeout);

    connect(reply, &QNetworkReply::finished, [reply, onSuccess, onError, timer]() {
        timer->stop();
        timer->deleteLater();
        if (reply->error() != QNetworkReply::NoError)
            onError(reply->url().toString(), reply->error());
        else
            onSuccess(reply->readAll());
        reply->deleteLater();
    });
    connect(manager, &QNetworkAccessManager::finished, manager, &QObject::deleteLater);
    timer->start();
}

void HttpRequest::post(const QString &url, const QByteArray &body, SuccessHandler onSuccess,
                       int timeoutMs, TimeoutHandler onTimeout, ErrorHandler onError)
{
    const QUrl requestUrl = QUrl::fromUserInput(url);

    auto *manager = new QNetworkAccessManager;
    applyProxy(*manager);

    mRequest.setUrl(requestUrl);
    QNetworkReply *reply = manager->post(mRequest, body);
    QTimer *timer = startTimeoutTimer(reply, timeoutMs, onTimeout);

    // Unlike get(), the callback runs before the timer is stopped.
    connect(reply, &QNetworkReply::finished, [reply, onSuccess, onError, timer]() {
        if (reply->error() != QNetworkReply::NoError)
            onError(reply->url().toString(), reply->error());
        else
            onSuccess(reply->readAll());
        timer->stop();
        timer->deleteLater();
        reply->deleteLater();
    });
    connect(manager, &QNetworkAccessManager::finished, manager, &QObject::deleteLater);
    timer->start();
}

bool HttpRequest::syncGet(const QString &url, QByteArray &result)
{
    const QUrl requestUrl = QUrl::fromUserInput(url);
    qDebug() << "HttpRequest::syncGet  url: " << requestUrl;

    auto *manager = new QNetworkAccessManager;
    applyProxy(*manager);
    qDebug() << "manager syncGet proxy: " << manager->proxy();

    QNetworkRequest request;
    request.setUrl(requestUrl);
    QNetworkReply *reply = manager->get(request);

    QByteArray body;
    if (!waitForReply(manager, reply, body))
        return false;
    result.append(body);
    qDebug() << "HttpRequest::syncGet END " << body.length();
    return true;
}

bool HttpRequest::syncPost(const QString &url, const QByteArray &params, QByteArray &result)
{
    const QUrl requestUrl = QUrl::fromUserInput(url);
    qDebug() << "HttpRequest::syncPost  url: " << requestUrl << ", params:"
             << QString::fromUtf8(params.constData());

    auto *manager = new QNetworkAccessManager;
    applyProxy(*manager);
    qDebug() << "manager syncPost proxy: " << manager->proxy();

    QNetworkRequest request;
    request.setUrl(requestUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = manager->post(request, params);

    QByteArray body;
    if (!waitForReply(manager, reply, body))
        return false;
    result.append(body);
    qDebug() << "HttpRequest::syncPost END " << body.length();
    return true;
}

// Runs a nested event loop until the reply ends or syncTimeoutMs pass, then
// releases the reply and its manager. True with the body on success.
bool HttpRequest::waitForReply(QNetworkAccessManager *manager, QNetworkReply *reply, QByteArray &body)
{
    qDebug() << "reply->error:" << reply->error();

    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(syncTimeoutMs);
    loop.exec();

    const bool timedOut = !timer.isActive();
    bool ok = false;
    if (!timedOut) {
        timer.stop();
        if (reply->error() != QNetworkReply::NoError) {
            qDebug() << "error:" << reply->error();
        } else {
            body = reply->readAll();
            qDebug() << "data.length:" << body.length();
            ok = true;
        }
    }
    reply->deleteLater();
    manager->deleteLater();
    return ok;
}

void HttpRequest::downloadFile(const QString &url, const QString &filePath, ProgressHandler onProgress,
                               FinishedHandler onFinished, ErrorHandler onError)
{
    qDebug() << "downloadFile  url:" << url;
    const QUrl requestUrl = QUrl::fromUserInput(url);

    applyProxy(mManager);
    qDebug() << "manager downloadFile proxy: " << mManager.proxy();

    auto *file = new QFile(filePath);
    // Set once the bytes can no longer be stored; the transfer is then aborted
    // and reported as fileWriteError instead of a success or a cancellation.
    auto storeFailed = std::make_shared<bool>(!file->open(QIODevice::WriteOnly));

    mRequest.setUrl(requestUrl);
    QNetworkReply *reply = mManager.get(mRequest);

    connect(this, &HttpRequest::signalCancelDownload, reply, &QNetworkReply::abort);
    connect(reply, &QIODevice::readyRead, [reply, file, storeFailed]() {
        if (*storeFailed)
            return;
        const QByteArray chunk = reply->readAll();
        // Flushed at once: a full disk shows here and not only at the end.
        if (file->write(chunk) != chunk.size() || !file->flush()) {
            *storeFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, [onProgress](qint64 received, qint64 total) {
        onProgress(low32(total), low32(received));
    });
    connect(reply, &QNetworkReply::finished, this, [reply, file, storeFailed, onFinished, onError]() {
        if (file->isOpen() && !file->flush())
            *storeFailed = true;
        file->close();
        if (*storeFailed)
            onError(reply->url().toString(), fileWriteError);
        else if (reply->error() != QNetworkReply::NoError)
            onError(reply->url().toString(), reply->error());
        else
            onFinished(true, file->fileName());
        file->deleteLater();
        reply->deleteLater();
    });

    // Not from inside this call: the caller hears of it from the event loop,
    // as of any other failure.
    if (*storeFailed)
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

void HttpRequest::cancelDownload()
{
    emit signalCancelDownload();
}
