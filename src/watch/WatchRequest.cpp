/*
 * Converts a watch request between its JSON text and the struct. parse() fills a local request and
 * copies it out only at the end, so a refused text leaves the caller's as it was. What keptText()
 * writes, parse() reads back, without the proxy credentials and the "ending" mark.
 */
#include "watch/WatchRequest.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The shortest and longest hang a request may ask for.
const int shortestHangMs = 1000;
const int longestHangMs = 600000;

// Numbers are expected as JSON strings: "42" gives 42. A missing key, a bare JSON number, zero, a
// negative or an overflowing value gives -1.
qint64 number(const QJsonObject &object, const char *key)
{
    bool ok = false;
    const qint64 value = object.value(QLatin1String(key)).toString().toLongLong(&ok);
    return ok && value > 0 ? value : -1;
}

bool isSecret(const ClientMessage::Field &field)
{
    return field.member == &ClientMessage::userName || field.member == &ClientMessage::passWord;
}

} // namespace

bool WatchRequest::parse(const QString &text, WatchRequest &request)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    if (object.value(QLatin1String("type")).toString() != QLatin1String("watch"))
        return false;
    WatchRequest parsed;
    parsed.processId = number(object, "pid");
    if (parsed.processId < 0 || !ClientMessage::parse(text, parsed.fields))
        return false;
    // A missing thread does not refuse the request; the id just stays -1.
    parsed.mainThreadId = number(object, "thread");
    const qint64 hangMs = number(object, "hangMs");
    // "200" becomes 1000 and "900000" becomes 600000; without a usable value the default stays.
    if (hangMs > 0)
        parsed.hangMs = int(qBound(qint64(shortestHangMs), hangMs, qint64(longestHangMs)));
    parsed.endingOnItsOwn = object.value(QLatin1String("ending")).toString() == QLatin1String("1");
    // The -1 of a missing start becomes 0, the mark for unknown.
    parsed.startTime = quint64(qMax<qint64>(number(object, "started"), 0));
    request = parsed;
    return true;
}

QByteArray WatchRequest::keptText() const
{
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("watch")},
                       {QStringLiteral("pid"), QString::number(processId)},
                       {QStringLiteral("thread"), QString::number(mainThreadId)},
                       {QStringLiteral("hangMs"), QString::number(hangMs)},
                       {QStringLiteral("started"), QString::number(startTime)}};
    // The type is already set above, so it is skipped here along with the credentials.
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (!isSecret(field) && field.member != &ClientMessage::type)
            object.insert(field.key, fields.*field.member);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
