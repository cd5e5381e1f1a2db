/*
 * Builds the text that stands before the log in a report file, and checks it again when the file
 * is read back. A message first goes through of(), which leaves the credentials behind; header()
 * then writes the magic line and one line of JSON. read() follows the same layout and accepts a
 * file only when its length matches the log size that the header gives. The attempt count is kept
 * in the file name alone, so fileName() and parseName() must stay in step.
 */
#include "outbox/KeptReport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

const QByteArray KeptReport::magic("PelnoraKeptReport 1\n");
const QString KeptReport::suffix = QStringLiteral(".report");

namespace {

const QLatin1String keptAtKey("keptAt");
const QLatin1String logNameKey("logName");
const QLatin1String logSizeKey("logSize");
const QLatin1String fieldsKey("fields");
const QLatin1String proxyLoginKey("proxyLogin");
const QLatin1String proxyTypeKey("proxyType");
const QLatin1String hostKey("host");
const QLatin1String portKey("port");

const QRegularExpression namePattern(QStringLiteral("^(\\d{8}T\\d{9}Z-\\d+-\\d+)(?:-a(\\d{1,6}))?\\.report$"));

// What a kept report carries of a message besides the form fields: the
// proxy's kind, host and port. Older files have no host nor port.
bool isKept(const ClientMessage::Field &field)
{
    return field.uploaded || field.key == proxyTypeKey || field.key == hostKey || field.key == portKey;
}

bool isRequired(const ClientMessage::Field &field)
{
    return field.uploaded || field.key == proxyTypeKey;
}

QJsonObject fieldsObject(const ClientMessage &message)
{
    QJsonObject fields;
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (isKept(field))
            fields.insert(field.key, message.*field.member);
    }
    return fields;
}

// The user name and password are never read from a file, whatever it holds.
bool readFields(const QJsonObject &object, ClientMessage &message)
{
    // A missing host or port leaves its field as it was, but one that is present and not a string
    // fails the read. On failure message may be partly filled, so read() passes a local report.
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (!isKept(field))
            continue;
        const QJsonValue value = object.value(field.key);
        if (value.isString())
            message.*field.member = value.toString();
        else if (isRequired(field) || !value.isUndefined())
            return false;
    }
    return true;
}

} // namespace

QString KeptReport::name() const
{
    return path.isEmpty() ? QStringLiteral("%1 (in memory)").arg(stem) : QFileInfo(path).fileName();
}

// Proxy type "1" with a host and no user name is complete and gives false; an empty host gives
// true even without a login.
bool KeptReport::needsProxySettings() const
{
    const ClientMessage::ProxyKind kind = fields.proxyKind();
    return (kind == ClientMessage::ProxyKind::Http || kind == ClientMessage::ProxyKind::Socks5)
           && (proxyLogin || fields.host.isEmpty());
}

KeptReport KeptReport::of(const ClientMessage &message)
{
    KeptReport report;
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (isKept(field))
            report.fields.*field.member = message.*field.member;
    }
    // Taken from message, because userName is not among the fields copied above.
    report.proxyLogin = !message.userName.isEmpty();
    return report;
}

QByteArray KeptReport::header() const
{
    QJsonObject object{{keptAtKey, keptAt.toUTC().toString(Qt::ISODateWithMs)},
                       {logNameKey, logName},
                       {logSizeKey, QString::number(logSize)},
                       {fieldsKey, fieldsObject(fields)}};
    // Left out when false: read() gets an empty string for a missing key, which is not "1".
    if (proxyLogin)
        object.insert(proxyLoginKey, QStringLiteral("1"));
    // Compact JSON escapes line breaks inside strings, so this newline is the line's only one and
    // read() can find the header's end by it.
    return magic + QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

bool KeptReport::read(const QString &path, KeptReport &report, QString *why, bool *cutShort)
{
    if (cutShort)
        *cutShort = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    const QByteArray start = file.read(magic.size());
    if (start != magic) {
        *why = QStringLiteral("not a kept report");
        // An empty file counts too, since magic starts with zero bytes of itself.
        if (cutShort)
            *cutShort = magic.startsWith(start);
        return false;
    }
    const QByteArray line = file.readLine(maxHeaderBytes);
    if (!line.endsWith('\n')) {
        *why = QStringLiteral("its header is cut short");
        // readLine() also stops at maxHeaderBytes; an overlong line with more file behind it is
        // refused without the flag.
        if (cutShort)
            *cutShort = file.atEnd();
        return false;
    }
    // Malformed JSON gives an empty object here, which the keptAt check below then refuses.
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    KeptReport parsed;
    parsed.path = path;
    parseName(QFileInfo(path).fileName(), &parsed.stem, &parsed.attempts);
    parsed.keptAt = QDateTime::fromString(object.value(keptAtKey).toString(), Qt::ISODateWithMs);
    parsed.fileTime = QFileInfo(file).lastModified().toUTC();
    parsed.logName = object.value(logNameKey).toString();
    parsed.proxyLogin = object.value(proxyLoginKey).toString() == QLatin1String("1");
    bool sizeOk = false;
    parsed.logSize = object.value(logSizeKey).toString().toLongLong(&sizeOk);
    // The position is now just past the header's newline, where the log begins.
    parsed.logOffset = file.pos();
    if (!parsed.keptAt.isValid() || parsed.logName.isEmpty() || !sizeOk || parsed.logSize < 0
        || !readFields(object.value(fieldsKey).toObject(), parsed.fields)) {
        *why = QStringLiteral("its header is not one of a kept report");
        return false;
    }
    // With logOffset 300 and logSize 1000 the file must hold 1300 bytes: 900 sets cutShort, 1400
    // is refused without it.
    if (file.size() != parsed.bytes()) {
        *why = QStringLiteral("it holds %1 bytes of log, not %2")
                   .arg(file.size() - parsed.logOffset)
                   .arg(parsed.logSize);
        if (cutShort)
            *cutShort = file.size() < parsed.bytes();
        return false;
    }
    // The caller's report stays untouched until every check has passed.
    report = parsed;
    return true;
}

QString KeptReport::fileName(const QString &stem, int attempts)
{
    if (attempts <= 0)
        return stem + suffix;
    return stem + QStringLiteral("-a") + QString::number(attempts) + suffix;
}

// Writes its results only on a match. A name with "-a2" gives 2 attempts; without that part the
// second group is empty and toInt() gives 0.
bool KeptReport::parseName(const QString &fileName, QString *stem, int *attempts)
{
    const QRegularExpressionMatch match = namePattern.match(fileName);
    if (!match.hasMatch())
        return false;
    *stem = match.captured(1);
    *attempts = match.captured(2).toInt();
    return true;
}

QString KeptReport::claimName(const QString &stem)
{
    return stem + QStringLiteral(".claim");
}
