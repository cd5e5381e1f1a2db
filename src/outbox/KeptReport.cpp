#include "outbox/KeptReport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

const QByteArray KeptReport::magic("PelnoraKeptReport 1\n");

namespace {

const QLatin1String keptAtKey("keptAt");
const QLatin1String logNameKey("logName");
const QLatin1String logSizeKey("logSize");
const QLatin1String fieldsKey("fields");
const QLatin1String proxyTypeKey("proxyType");

QJsonObject fieldsObject(const ClientMessage &message)
{
    QJsonObject fields;
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (field.uploaded)
            fields.insert(field.key, message.*field.member);
    }
    fields.insert(proxyTypeKey, message.proxyType);
    return fields;
}

bool readFields(const QJsonObject &object, ClientMessage &message)
{
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (!field.uploaded && field.key != proxyTypeKey)
            continue;
        const QJsonValue value = object.value(field.key);
        if (!value.isString())
            return false;
        message.*field.member = value.toString();
    }
    return true;
}

} // namespace

bool KeptReport::needsProxySettings() const
{
    const ClientMessage::ProxyKind kind = fields.proxyKind();
    return kind == ClientMessage::ProxyKind::Http || kind == ClientMessage::ProxyKind::Socks5;
}

QByteArray KeptReport::header() const
{
    const QJsonObject object{{keptAtKey, keptAt.toUTC().toString(Qt::ISODateWithMs)},
                             {logNameKey, logName},
                             {logSizeKey, QString::number(logSize)},
                             {fieldsKey, fieldsObject(fields)}};
    return magic + QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

bool KeptReport::read(const QString &path, KeptReport &report, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    if (file.read(magic.size()) != magic) {
        *why = QStringLiteral("not a kept report");
        return false;
    }
    const QByteArray line = file.readLine(maxHeaderBytes);
    if (!line.endsWith('\n')) {
        *why = QStringLiteral("its header is cut short");
        return false;
    }
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    KeptReport parsed;
    parsed.path = path;
    parsed.keptAt = QDateTime::fromString(object.value(keptAtKey).toString(), Qt::ISODateWithMs);
    parsed.logName = object.value(logNameKey).toString();
    bool sizeOk = false;
    parsed.logSize = object.value(logSizeKey).toString().toLongLong(&sizeOk);
    parsed.logOffset = file.pos();
    if (!parsed.keptAt.isValid() || parsed.logName.isEmpty() || !sizeOk || parsed.logSize < 0
        || !readFields(object.value(fieldsKey).toObject(), parsed.fields)) {
        *why = QStringLiteral("its header is not one of a kept report");
        return false;
    }
    if (file.size() != parsed.logOffset + parsed.logSize) {
        *why = QStringLiteral("it holds %1 bytes of log, not %2")
                   .arg(file.size() - parsed.logOffset)
                   .arg(parsed.logSize);
        return false;
    }
    report = parsed;
    return true;
}
