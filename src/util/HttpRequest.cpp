#include "util/HttpRequest.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace {
std::atomic<HttpRequest *> sharedInstance{nullptr};
}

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
