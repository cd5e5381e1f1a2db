#include "watch/WatchRequest.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The shortest and longest hang a request may ask for.
const int shortestHangMs = 1000;
const int longestHangMs = 600000;

qint64 number(const QJsonObject &object, const char *key)
{
    bool ok = false;
    const qint64 value = object.value(QLatin1String(key)).toString().toLongLong(&ok);
    return ok && value > 0 ? value : -1;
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
    parsed.mainThreadId = number(object, "thread");
    const qint64 hangMs = number(object, "hangMs");
    if (hangMs > 0)
        parsed.hangMs = int(qBound(qint64(shortestHangMs), hangMs, qint64(longestHangMs)));
    request = parsed;
    return true;
}
