#include "report/CrashUpload.h"

#include "message/ClientMessage.h"
#include "report/LogFileDevice.h"
#include "report/UploadOutcome.h"

#include <QDebug>
#include <QHttpMultiPart>
#include <QHttpPart>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace CrashUpload {

namespace {

const QString textPlain = QStringLiteral("text/plain");

// Ordered by name, which is the order of the text parts on the wire.
QMap<QString, QString> formFields(const ClientMessage &message)
{
    QMap<QString, QString> fields;
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (field.uploaded)
            fields.insert(field.key, message.*field.member);
    }
    return fields;
}

// The log file is the body device: it is read from disk while the request
// is sent, never loaded whole.
QHttpMultiPart *buildBody(QIODevice *logFile, const QString &logName, const QMap<QString, QString> &fields)
{
    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);

    QHttpPart filePart;
    filePart.setBodyDevice(logFile);
    logFile->setParent(body);
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, textPlain);
    filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QString(QStringLiteral("form-data; name=\"log\"; filename=\"") + logName
                               + QLatin1Char('"')));
    body->append(filePart);

    for (auto field = fields.cbegin(); field != fields.cend(); ++field) {
        QHttpPart textPart;
        textPart.setHeader(QNetworkRequest::ContentTypeHeader, textPlain);
        textPart.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QString(QStringLiteral("form-data; name=\"") + field.key() + QLatin1Char('"')));
        textPart.setBody(field.value().toUtf8());
        body->append(textPart);
    }
    return body;
}

// Qt sends proxy credentials only in answer to a 407. An authenticating proxy
// may close the connection with that answer before it has read the body
// (tinyproxy does), which ends the upload with an error; so Basic credentials
// go with the first request. The proxy strips the header before forwarding.
void authorizeForProxy(QNetworkRequest &request, const QNetworkProxy &proxy)
{
    if (proxy.type() != QNetworkProxy::HttpProxy || proxy.user().isEmpty())
        return;
    const QByteArray credentials = QString(proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8();
    request.setRawHeader("Proxy-Authorization", "Basic " + credentials.toBase64());
}

const char timedOutProperty[] = "pelnoraTimedOut";
const qint64 bufferedStepBytes = 1024 * 1024;
const qint64 bufferedMaxBytes = 4 * bufferedStepBytes;

int answerWaitMs(qint64 sent, qint64 total, int timeoutMs)
{
    if (total <= 0 || sent < total)
        return timeoutMs;
    return int(timeoutMs + timeoutMs * std::min(total, bufferedMaxBytes) / bufferedStepBytes);
}

// Qt's own transfer time-out counts from the last byte it handed to the
// socket, which on a slow link can be long before the last one arrives.
void watchTransfer(QNetworkReply *reply, int timeoutMs)
{
    if (timeoutMs <= 0)
        return;
    auto *idle = new QTimer(reply);
    idle->setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::uploadProgress, idle, [idle, timeoutMs](qint64 sent, qint64 total) {
        idle->start(answerWaitMs(sent, total, timeoutMs));
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, idle, [idle, timeoutMs] { idle->start(timeoutMs); });
    QObject::connect(idle, &QTimer::timeout, reply, [reply] {
        reply->setProperty(timedOutProperty, true);
        reply->abort();
    });
    idle->start(timeoutMs);
}

} // namespace

QUrl defaultUrl()
{
    return QUrl(QStringLiteral("http://" PELNORA_CRASH_HOST "/DorvikPelnoraV2/clientCrash/upload"));
}

QString defaultLogPath()
{
    return QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt");
}

std::optional<QNetworkProxy> proxyFor(const ClientMessage &message)
{
    using Kind = ClientMessage::ProxyKind;
    const Kind kind = message.proxyKind();
    if (kind == Kind::None)
        return std::nullopt;

    QNetworkProxy proxy;
    if (kind == Kind::ApplicationWide) {
        proxy.setType(QNetworkProxy::DefaultProxy);
        return proxy;
    }
    proxy.setHostName(message.host);
    proxy.setPort(message.port.toUShort());
    proxy.setUser(message.userName);
    proxy.setPassword(message.passWord);
    if (kind == Kind::Http)
        proxy.setType(QNetworkProxy::HttpProxy);
    else if (kind == Kind::Socks5)
        proxy.setType(QNetworkProxy::Socks5Proxy);
    return proxy;
}

QNetworkAccessManager *post(const ClientMessage &message, const QString &logPath, const QUrl &url,
                            const EndedHandler &onEnded, int timeoutMs)
{
    auto log = std::make_unique<LogFileDevice>(logPath);
    if (!log->open()) {
        qDebug() << "report dropped: the log file" << log->fileName() << "does not open:" << log->errorString()
                 << Qt::endl;
        return nullptr;
    }
    return post(message, std::move(log), logPath, url, onEnded, timeoutMs);
}

QNetworkAccessManager *post(const ClientMessage &message, std::unique_ptr<QIODevice> log, const QString &logName,
                            const QUrl &url, const EndedHandler &onEnded, int timeoutMs)
{
    QIODevice *logFile = log.release();
    QHttpMultiPart *body = buildBody(logFile, logName, formFields(message));

    QNetworkRequest request(url);
    auto *manager = new QNetworkAccessManager;
    if (const std::optional<QNetworkProxy> proxy = proxyFor(message)) {
        manager->setProxy(*proxy);
        authorizeForProxy(request, *proxy);
    }

    QNetworkReply *reply = manager->post(request, body);
    body->setParent(manager);
    watchTransfer(reply, timeoutMs);

    QObject::connect(reply, &QNetworkReply::finished, [reply] {
        if (reply->error() == QNetworkReply::NoError)
            qDebug() << reply->readAll() << Qt::endl;
    });
    // The manager owns the reply and the body, and the body the log device:
    // releasing the manager releases everything made for the report.
    QObject::connect(manager, &QNetworkAccessManager::finished,
                     [manager, logFile, onEnded](QNetworkReply *finished) {
                         UploadOutcome outcome = UploadOutcome::of(*finished);
                         outcome.timedOut = !outcome.httpStatus && finished->property(timedOutProperty).toBool();
                         // Windows removes no file that is still open.
                         logFile->close();
                         onEnded(outcome);
                         manager->deleteLater();
                     });
    return manager;
}

} // namespace CrashUpload
