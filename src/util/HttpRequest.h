#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <functional>

// A small HTTP client on Qt Network: asynchronous and synchronous GET and
// POST, and file downloads that signalCancelDownload() aborts. One shared
// instance per process, reached through getInstance().
// Nothing in the daemon sends through it (each crash upload has a network
// manager of its own); it is a complete client for code that needs one.
class HttpRequest : public QObject
{
    Q_OBJECT

public:
    using SuccessHandler = std::function<void(const QByteArray &body)>;
    using TimeoutHandler = std::function<void(const QString &url)>;
    using ErrorHandler = std::function<void(const QString &url, QNetworkReply::NetworkError code)>;
    using ProgressHandler = std::function<void(int total, int received)>;
    using FinishedHandler = std::function<void(bool ok, const QString &fileName)>;

    static HttpRequest *getInstance();

    HttpRequest();
    ~HttpRequest() override;

    void setProxy(bool useProxy, const QNetworkProxy &proxy);

    void get(const QString &url, SuccessHandler onSuccess, int timeoutMs,
             TimeoutHandler onTimeout, ErrorHandler onError);
    void post(const QString &url, const QByteArray &body, SuccessHandler onSuccess,
              int timeoutMs, TimeoutHandler onTimeout, ErrorHandler onError);
    bool syncGet(const QString &url, QByteArray &result);
    bool syncPost(const QString &url, const QByteArray &params, QByteArray &result);
    void downloadFile(const QString &url, const QString &filePath, ProgressHandler onProgress,
                      FinishedHandler onFinished, ErrorHandler onError);
    void cancelDownload();

signals:
    void signalCancelDownload();

private:
    void applyProxy(QNetworkAccessManager &manager);
    static bool waitForReply(QNetworkAccessManager *manager, QNetworkReply *reply, QByteArray &body);

    QNetworkAccessManager mManager;
    QNetworkRequest mRequest;
    bool mUseProxy = false;
    QNetworkProxy mProxy;
};
