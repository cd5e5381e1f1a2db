#include "report/UploadOutcome.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace {

// A proxy that fails to reach the server answers in its own name: squid
// with X-Squid-Error, others with an error in Proxy-Status (RFC 9209). Its
// 407 asks for credentials, and tinyproxy refuses wrong ones with a 401; the
// crash server asks for no login of its own, so a 401 to a request that
// carried proxy credentials is the proxy's.
bool isProxysOwn(const QNetworkReply &reply, int status)
{
    if (status == 407)
        return true;
    if (status == 401 && reply.request().hasRawHeader("Proxy-Authorization"))
        return true;
    return reply.hasRawHeader("X-Squid-Error") || reply.rawHeader("Proxy-Status").contains("error=");
}

UploadOutcome::Kind kindOf(int status)
{
    if (status >= 200 && status < 300)
        return UploadOutcome::Kind::Delivered;
    if (status >= 400 && status < 500 && status != 408 && status != 429)
        return UploadOutcome::Kind::Refused;
    return UploadOutcome::Kind::Later;
}

} // namespace

UploadOutcome UploadOutcome::ofStatus(int httpStatus)
{
    UploadOutcome outcome;
    outcome.httpStatus = httpStatus;
    outcome.kind = httpStatus > 0 ? kindOf(httpStatus) : Kind::NoAnswer;
    return outcome;
}

UploadOutcome UploadOutcome::of(const QNetworkReply &reply, const QDateTime &now)
{
    const QNetworkReply::NetworkError error = reply.error();
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if ((error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::UnknownProxyError)
        || !status.isValid() || status.toInt() <= 0)
        return UploadOutcome();
    UploadOutcome outcome = ofStatus(status.toInt());
    if (isProxysOwn(reply, outcome.httpStatus)) {
        outcome.fromProxy = true;
        outcome.kind = Kind::Later;
    }
    if (outcome.kind == Kind::Later && reply.hasRawHeader("Retry-After"))
        outcome.retryAfterSecs = parseRetryAfter(reply.rawHeader("Retry-After"), now);
    return outcome;
}

qint64 UploadOutcome::parseRetryAfter(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    bool isNumber = false;
    const qint64 seconds = text.toLongLong(&isNumber);
    if (isNumber)
        return seconds >= 0 ? seconds : -1;
    // An HTTP date is the form RFC 2822 writes, in GMT.
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(text), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return std::max<qint64>(now.secsTo(when), 0);
}

QString UploadOutcome::describe() const
{
    if (httpStatus <= 0)
        return timedOut ? QStringLiteral("no answer in time") : QStringLiteral("no answer");
    return (fromProxy ? QStringLiteral("the proxy answered ") : QStringLiteral("the crash server answered "))
           + QString::number(httpStatus);
}
