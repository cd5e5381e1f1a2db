#include "report/CrashUpload.h"

#include "message/ClientMessage.h"
#include "report/LogFileDevice.h"

#include <QDebug>
#include <QHttpMultiPart>
#include <QHttpPart>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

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
QHttpMultiPart *buildBody(LogFileDevice *logFile, const QString &logName, const QMap<QString, QString> &fields)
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

int answerStatus(const QNetworkReply &reply)
{
    const QNetworkReply::NetworkError error = reply.error();
    if (error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::UnknownProxyError)
        return 0;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return 0;
    const int code = status.toInt();
    // A proxy's refusal comes with a status too, yet the crash server has not
    // seen the report: its 407, or the 401 that tinyproxy gives for wrong
    // credentials. The crash server asks for no login of its own, so a 401
    // to a request that carried proxy credentials is the proxy's.
    if (code == 407 || (code == 401 && reply.request().hasRawHeader("Proxy-Authorization")))
        return 0;
    return code;
}

QNetworkAccessManager *post(const ClientMessage &message, const QString &logPath, const QUrl &url,
                            const EndedHandler &onEnded)
{
    return post(message, std::make_unique<LogFileDevice>(logPath), logPath, url, onEnded);
}

QNetworkAccessManager *post(const ClientMessage &message, std::unique_ptr<LogFileDevice> log,
                            const QString &logName, const QUrl &url, const EndedHandler &onEnded)
{
    const QMap<QString, QString> fields = formFields(message);

    if (!log->open()) {
        qDebug() << "report dropped: the log file" << log->fileName() << "does not open:" << log->errorString()
                 << Qt::endl;
        return nullptr;
    }
    LogFileDevice *logFile = log.release();
    QHttpMultiPart *body = buildBody(logFile, logName, fields);

    QNetworkRequest request(url);
    auto *manager = new QNetworkAccessManager;
    if (const std::optional<QNetworkProxy> proxy = proxyFor(message)) {
        manager->setProxy(*proxy);
        authorizeForProxy(request, *proxy);
    }

    QNetworkReply *reply = manager->post(request, body);
    body->setParent(manager);

    QObject::connect(reply, &QNetworkReply::finished, [reply] {
        if (reply->error() == QNetworkReply::NoError)
            qDebug() << reply->readAll() << Qt::endl;
    });
    // The manager owns the reply and the body, and the body the log file:
    // releasing the manager releases everything made for the report.
    QObject::connect(manager, &QNetworkAccessManager::finished,
                     [manager, logFile, onEnded](QNetworkReply *finished) {
                         onEnded(Ended{answerStatus(*finished), *logFile});
                         logFile->close();
                         manager->deleteLater();
                     });
    return manager;
}

} // namespace CrashUpload
