#include "util/HttpRequest.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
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

// What the two handlers of one get() or post() share. Whichever runs first
// ends the request, and the other then leaves it alone. A callback may run
// an event loop that releases the reply or the timer, hence the guards.
struct AsyncRequest
{
    QPointer<QNetworkReply> reply;
    QPointer<QTimer> timer;
    bool ended = false;
};

void releaseTimer(AsyncRequest &request)
{
    if (request.timer) {
        request.timer->stop();
        request.timer->deleteLater();
    }
}

// Hands a finished reply's outcome to the caller. The reply may be gone once
// the callback returns.
void reportReply(QNetworkReply *reply, const HttpRequest::SuccessHandler &onSuccess,
                 const HttpRequest::ErrorHandler &onError)
{
    const QNetworkReply::NetworkError code = reply->error();
    if (code != QNetworkReply::NoError)
        onError(reply->url().toString(), code);
    else
        onSuccess(reply->readAll());
}

enum class TimerRelease { BeforeCallback, AfterCallback };

// The completion handler of a get() or post(), unless the time-out has ended
// the request first. The timer is stopped before the callback either way, so
// that an event loop run by the callback cannot time out a request that has
// already ended.
void finishRequest(AsyncRequest &request, QNetworkReply *reply,
                   const HttpRequest::SuccessHandler &onSuccess,
                   const HttpRequest::ErrorHandler &onError, TimerRelease release)
{
    if (request.ended)
        return;
    request.ended = true;
    if (release == TimerRelease::BeforeCallback)
        releaseTimer(request);
    else if (request.timer)
        request.timer->stop();
    reportReply(reply, onSuccess, onError);
    if (release == TimerRelease::AfterCallback)
        releaseTimer(request);
    if (request.reply)
        request.reply->deleteLater();
}

// Makes the time-out timer of a get() or post(), not yet started. When it
// fires first, the request ends there: onTimeout, then the reply is aborted
// and released, then onError with OperationCanceledError. The abort finishes
// the reply, but its completion handler finds the request ended and keeps
// quiet, also when the reply finished on its own while onTimeout ran.
std::shared_ptr<AsyncRequest> watchTimeout(QNetworkReply *reply, int timeoutMs,
                                           const HttpRequest::TimeoutHandler &onTimeout,
                                           const HttpRequest::ErrorHandler &onError)
{
    auto request = std::make_shared<AsyncRequest>();
    request->reply = reply;
    request->timer = new QTimer;
    request->timer->setSingleShot(true);
    request->timer->setInterval(timeoutMs);
    QObject::connect(request->timer, &QTimer::timeout, [request, onTimeout, onError]() {
        if (request->ended)
            return;
        request->ended = true;
        releaseTimer(*request);
        const QString url = request->reply->url().toString();
        onTimeout(url);
        if (request->reply) {
            request->reply->abort();
            request->reply->deleteLater();
        }
        onError(url, QNetworkReply::OperationCanceledError);
    });
    return request;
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
        // It may be asked for first on a worker thread that ends later; its
        // requests then report on the application's thread, which stays.
        if (QCoreApplication *app = QCoreApplication::instance())
            instance->moveToThread(app->thread());
        sharedInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

HttpRequest::HttpRequest()
{
    // A child moves with its parent to another thread; the member is
    // destroyed before QObject's destructor would delete it.
    mManager.setParent(this);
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
    const auto request = watchTimeout(reply, timeoutMs, onTimeout, onError);

    connect(reply, &QNetworkReply::finished, [reply, request, onSuccess, onError]() {
        finishRequest(*request, reply, onSuccess, onError, TimerRelease::BeforeCallback);
    });
    connect(manager, &QNetworkAccessManager::finished, manager, &QObject::deleteLater);
    request->timer->start();
}

void HttpRequest::post(const QString &url, const QByteArray &body, SuccessHandler onSuccess,
                       int timeoutMs, TimeoutHandler onTimeout, ErrorHandler onError)
{
    const QUrl requestUrl = QUrl::fromUserInput(url);

    auto *manager = new QNetworkAccessManager;
    applyProxy(*manager);

    mRequest.setUrl(requestUrl);
    QNetworkReply *reply = manager->post(mRequest, body);
    const auto request = watchTimeout(reply, timeoutMs, onTimeout, onError);

    // Unlike get(), the timer is released only after the callback.
    connect(reply, &QNetworkReply::finished, [reply, request, onSuccess, onError]() {
        finishRequest(*request, reply, onSuccess, onError, TimerRelease::AfterCallback);
    });
    connect(manager, &QNetworkAccessManager::finished, manager, &QObject::deleteLater);
    request->timer->start();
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

    // The loop also ends when the application is asked to quit; only a
    // finished reply within the time allowed is an answer.
    const bool answered = timer.isActive() && reply->isFinished();
    bool ok = false;
    if (answered) {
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
