#include "message/ClientMessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTextStream>

const std::array<ClientMessage::Field, 13> ClientMessage::fields = {{
    {QLatin1String("type"), &ClientMessage::type, false},
    {QLatin1String("osVersion"), &ClientMessage::osVersion, true},
    {QLatin1String("clientVersion"), &ClientMessage::clientVersion, true},
    {QLatin1String("proxyType"), &ClientMessage::proxyType, false},
    {QLatin1String("host"), &ClientMessage::host, false},
    {QLatin1String("port"), &ClientMessage::port, false},
    {QLatin1String("userName"), &ClientMessage::userName, false},
    {QLatin1String("passWord"), &ClientMessage::passWord, false},
    {QLatin1String("realm"), &ClientMessage::realm, false},
    {QLatin1String("dongleID"), &ClientMessage::dongleID, true},
    {QLatin1String("remoteID"), &ClientMessage::remoteID, true},
    {QLatin1String("customerCode"), &ClientMessage::customerCode, true},
    {QLatin1String("remarks"), &ClientMessage::remarks, true},
}};

QString ClientMessage::decode(const QByteArray &bytes)
{
    // QTextStream starts from the locale's codec and switches when the first
    // bytes are a byte-order mark.
    QTextStream stream(bytes);
    return stream.readAll();
}

bool ClientMessage::parse(const QString &text, ClientMessage &message)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    if (!document.isObject())
        return true;

    const QJsonObject object = document.object();
    for (const Field &field : fields) {
        const auto value = object.constFind(field.key);
        if (value != object.constEnd())
            message.*field.member = value->toString();
    }
    return true;
}

bool ClientMessage::namesProcess(const QString &text, qint64 processId)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return processId > 0 && document.isObject()
           && document.object().value(QLatin1String("pid")).toString() == QString::number(processId);
}

ClientMessage::ProxyKind ClientMessage::proxyKind() const
{
    switch (proxyType.toInt()) {
    case 0:
        return ProxyKind::None;
    case 1:
        return ProxyKind::Http;
    case 2:
        return ProxyKind::Socks5;
    case 3:
        return ProxyKind::ApplicationWide;
    default:
        return ProxyKind::UnknownNumber;
    }
}

ClientMessage::Request ClientMessage::requestFor(const QString &text)
{
    if (text.contains(QLatin1String("crash")))
        return Request::CrashReport;
    if (text.contains(QLatin1String("quit")))
        return Request::Quit;
    return Request::Ignore;
}

namespace {

const QLatin1String passwordKey("passWord");
const QLatin1String mask("***");

// A JSON string literal that opens at text[open]. The content runs up to the
// closing quote, or to the end of a cut-off text.
struct StringLiteral
{
    int contentBegin = 0;
    int contentEnd = 0;
    int end = 0; // just past the closing quote
};

StringLiteral readString(const QString &text, int open)
{
    StringLiteral literal;
    literal.contentBegin = open + 1;
    const int size = text.size();
    int i = open + 1;
    while (i < size) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            literal.contentEnd = i;
            literal.end = i + 1;
            return literal;
        }
        // Whatever follows a backslash is part of the escape; \u's hex digits
        // are never quotes, so skipping one character is enough.
        i += c == QLatin1Char('\\') ? 2 : 1;
    }
    literal.contentEnd = size;
    literal.end = size;
    return literal;
}

int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

QChar simpleEscape(QChar c)
{
    switch (c.unicode()) {
    case 'b': return QChar(u'\b');
    case 'f': return QChar(u'\f');
    case 'n': return QChar(u'\n');
    case 'r': return QChar(u'\r');
    case 't': return QChar(u'\t');
    default: return c; // \" \\ \/ and anything malformed
    }
}

// The literal's content with its escapes decoded. Malformed escapes decode
// to something; they only need to keep "passWord" from matching by accident.
QString decodedContent(const QString &text, const StringLiteral &literal)
{
    QString decoded;
    int i = literal.contentBegin;
    while (i < literal.contentEnd) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\')) {
            decoded += c;
            ++i;
            continue;
        }
        if (i + 1 >= literal.contentEnd)
            break;
        if (text.at(i + 1) == QLatin1Char('u') && i + 6 <= literal.contentEnd) {
            ushort code = 0;
            bool valid = true;
            for (int k = i + 2; k < i + 6; ++k) {
                const int digit = hexValue(text.at(k));
                if (digit < 0) {
                    valid = false;
                    break;
                }
                code = ushort(code * 16 + digit);
            }
            if (valid) {
                decoded += QChar(code);
                i += 6;
                continue;
            }
        }
        decoded += simpleEscape(text.at(i + 1));
        i += 2;
    }
    return decoded;
}

// A key's spelling can only decode to "passWord" if it is short: each of
// its eight characters takes at most six (\uXXXX).
bool isPasswordKey(const QString &text, const StringLiteral &literal)
{
    const int length = literal.contentEnd - literal.contentBegin;
    return length >= passwordKey.size() && length <= 6 * passwordKey.size()
           && decodedContent(text, literal) == passwordKey;
}

int skipSpace(const QString &text, int i)
{
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    return i;
}

// Past the bracket that brings the nesting back to zero, whatever its kind,
// for the array or object that opens at text[open]. Strings inside are
// skipped whole, so their brackets and quotes do not count. The end of the
// text when it is cut off.
int containerEnd(const QString &text, int open)
{
    int depth = 0;
    int i = open;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            i = readString(text, i).end;
            continue;
        }
        if (c == QLatin1Char('[') || c == QLatin1Char('{')) {
            ++depth;
        } else if (c == QLatin1Char(']') || c == QLatin1Char('}')) {
            if (--depth == 0)
                return i + 1;
        }
        ++i;
    }
    return text.size();
}

// End of a bare value such as a number or a word: the next white space or
// character that JSON gives a meaning to.
int bareValueEnd(const QString &text, int i)
{
    static const QLatin1String delimiters(",:\"[]{}");
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace() || delimiters.contains(c))
            break;
    }
    return i;
}

// First guard: the value after every "passWord" key. The scan moves from one
// string literal to the next and steps over arrays, objects and bare values
// whole, so it never resumes inside a string and keeps reading quotes the
// right way round. A missing colon is tolerated; in valid JSON a string that
// is not a key is followed by , ] } or the end, which mask nothing.
QString maskPasswordValues(const QString &text)
{
    QString masked;
    int copied = 0;
    int i = 0;
    while ((i = text.indexOf(QLatin1Char('"'), i)) >= 0) {
        const StringLiteral key = readString(text, i);
        i = key.end;
        if (!isPasswordKey(text, key))
            continue;

        int value = skipSpace(text, i);
        if (value < text.size() && text.at(value) == QLatin1Char(':'))
            value = skipSpace(text, value + 1);
        if (value >= text.size())
            break;

        int maskBegin = value;
        int maskEnd = value;
        const QChar first = text.at(value);
        if (first == QLatin1Char('"')) {
            const StringLiteral secret = readString(text, value);
            maskBegin = secret.contentBegin;
            maskEnd = secret.contentEnd;
            // In broken text the value may be a key itself ("passWord":"passWord":"x").
            i = value;
        } else if (first == QLatin1Char('[') || first == QLatin1Char('{')) {
            maskEnd = i = containerEnd(text, value);
        } else {
            maskEnd = i = bareValueEnd(text, value);
            if (maskEnd == maskBegin)
                continue;
        }

        masked.append(text.midRef(copied, maskBegin - copied));
        masked.append(mask);
        copied = maskEnd;
    }
    if (copied == 0)
        return text;
    masked.append(text.midRef(copied));
    return masked;
}

// The password as Qt's JSON writer spells it inside a string, which is how a
// Qt client writes it.
QString jsonEscaped(const QString &value)
{
    const QString array =
        QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    return array.mid(2, array.size() - 4); // drop [" and "]
}

// Third guard, for text whose quotes the scan reads the wrong way round (a
// UTF-8 message read in a code page that swallows a quote): the key as it
// is spelled plainly, a colon and a string, whatever comes before it.
QString maskPlainPasswordPairs(const QString &text)
{
    static const QRegularExpression pair(QStringLiteral(R"(passWord"\s*:\s*"((?:[^"\\]|\\.)*))"));
    QString masked;
    int copied = 0;
    QRegularExpressionMatchIterator matches = pair.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.capturedRef(1) == mask)
            continue;
        masked.append(text.midRef(copied, match.capturedStart(1) - copied));
        masked.append(mask);
        copied = match.capturedEnd(1);
    }
    if (copied == 0)
        return text;
    masked.append(text.midRef(copied));
    return masked;
}

} // namespace

QString ClientMessage::maskedForTrace(const QString &text)
{
    QString masked = maskPlainPasswordPairs(maskPasswordValues(text));

    // Second guard, independent of the scan above: the password an upload
    // would hand to the proxy never shows, wherever the scan may have erred.
    ClientMessage message;
    if (parse(text, message) && !message.passWord.isEmpty()) {
        masked.replace(jsonEscaped(message.passWord), mask);
        masked.replace(message.passWord, mask);
    }
    return masked;
}
