// Feeds a client's bytes through what the daemon does with them: the decoding
// of the connection handler, the masked trace, the crash/quit decision and
// the parser. Aborts when a proxy password could reach the trace, or when
// the decision or the parser break their contract.
//
// The password rule. The harness finds every "passWord" value on its own,
// twice over:
// - a lexical scan of the text, which also sees earlier duplicates and text
//   that is not valid JSON. A string literal opens at a quote outside any
//   string and runs to the next unescaped quote (or the end of the text).
//   One that decodes (as a JSON string on its own) to passWord and is
//   followed, after JSON white space, by a colon is a password key. Its value
//   starts after the colon and JSON white space: a string (the region is its
//   content), an array or object (up to the bracket that brings the nesting
//   back to zero, whatever its kind, strings skipped whole; or the end), or
//   a run of number and literal characters [A-Za-z0-9+.-].
// - a walk of the parsed document: every string under a "passWord" key of
//   any object at any depth. Each must be the decoded content of a string
//   inside a lexical region, so the scan misses nothing the parser sees.
// The masked text must then show nothing of those regions: it must be
// obtainable from the reference (the text with each region replaced by
// ***) by masking more. Short values that stand elsewhere in the text, or
// inside *** itself, raise no false alarm that way, and a value that
// survives is caught wherever it lands. So that every * in the masked text
// comes from a mask, the check runs on the text with * spelled +, which
// means nothing to JSON. Last, the password the upload would use appears in
// the masked text neither as it stands nor JSON-escaped (unless it holds a *,
// which the masks themselves may spell).

#include "app/SingleApplication.h"
#include "message/ClientMessage.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const QLatin1String passwordKey("passWord");

void require(bool condition, const char *what, const QString &text, const QString &masked,
             const QString &detail = QString())
{
    if (condition)
        return;
    // Escaped, so that a zero or control character does not hide the rest.
    auto shown = [](const QString &value) {
        QString escaped;
        for (const QChar c : value) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                escaped += c;
        }
        return escaped.toUtf8();
    };
    std::fprintf(stderr, "broken: %s\ntext:   %s\nmasked: %s\n%s\n", what, shown(text).constData(),
                 shown(masked).constData(), shown(detail).constData());
    std::abort();
}

bool allEmpty(const ClientMessage &message)
{
    for (const ClientMessage::Field &field : ClientMessage::fields) {
        if (!(message.*field.member).isEmpty())
            return false;
    }
    return true;
}

void checkRequest(const QString &text, const QString &masked)
{
    const bool crash = text.contains(QLatin1String("crash"));
    const bool quit = text.contains(QLatin1String("quit"));
    switch (ClientMessage::requestFor(text)) {
    case ClientMessage::Request::CrashReport:
        require(crash, "crash report without the word crash", text, masked);
        break;
    case ClientMessage::Request::Quit:
        require(quit && !crash, "quit for a text that is not a plain quit", text, masked);
        break;
    case ClientMessage::Request::Ignore:
        require(!crash && !quit, "a crash or quit text ignored", text, masked);
        break;
    }
}

bool isJsonSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
           || c == QLatin1Char('\r');
}

bool isLiteralChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+'
           || u == '.' || u == '-';
}

// The lexical view of the text: which characters belong to a password value,
// and the strings found inside those values.
class LexicalScan
{
public:
    explicit LexicalScan(const QString &text)
        : mText(text), mHidden(text.size(), false)
    {
        for (int i = 0; i < text.size(); ++i) {
            if (text.at(i) == QLatin1Char('"')) {
                const Literal literal = literalAt(i);
                hideValueOf(literal);
                i = literal.end - 1;
            }
        }
    }

    // The text's visible stretches, where the reference shows *** between.
    QStringList visibleParts() const
    {
        QStringList parts{QString()};
        for (int i = 0; i < mText.size(); ++i) {
            if (!mHidden.at(i))
                parts.last() += mText.at(i);
            else if (!parts.last().isEmpty())
                parts.append(QString());
        }
        return parts;
    }

    // Decoded content of every well-formed string literal within a password
    // value (keys of objects in there included).
    const QStringList &hiddenStrings() const { return mHiddenStrings; }

private:
    struct Literal
    {
        int begin = 0;       // the opening quote
        int end = 0;         // past the closing quote, or the end of the text
        bool closed = false; // false when the text ends first
    };

    Literal literalAt(int open) const
    {
        Literal literal;
        literal.begin = open;
        for (int i = open + 1; i < mText.size(); ++i) {
            if (mText.at(i) == QLatin1Char('\\')) {
                ++i;
            } else if (mText.at(i) == QLatin1Char('"')) {
                literal.end = i + 1;
                literal.closed = true;
                return literal;
            }
        }
        literal.end = mText.size();
        return literal;
    }

    // Qt's own reading of one literal; null for a malformed one.
    QString decoded(const Literal &literal) const
    {
        if (!literal.closed)
            return QString();
        const QString json = QLatin1Char('[') + mText.mid(literal.begin, literal.end - literal.begin)
                             + QLatin1Char(']');
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        return document.isArray() ? document.array().at(0).toString() : QString();
    }

    // A key as a lookup compares it. Qt's reading of a string drops a
    // leading raw U+FEFF, but the key it stores keeps it, so that
    // "\uFEFF(raw)passWord" is not the key the parser finds.
    QString decodedKey(const Literal &literal) const
    {
        const QString key = decoded(literal);
        const bool leadingMark = literal.begin + 1 < mText.size()
                                 && mText.at(literal.begin + 1) == QChar(0xFEFF);
        return leadingMark ? QChar(0xFEFF) + key : key;
    }

    int skipJsonSpace(int i) const
    {
        while (i < mText.size() && isJsonSpace(mText.at(i)))
            ++i;
        return i;
    }

    void hide(int begin, int end)
    {
        for (int i = begin; i < end; ++i)
            mHidden[i] = true;
    }

    void hideValueOf(const Literal &key)
    {
        // Eight characters take 8 to 48 in a literal (\uXXXX each at most).
        const int length = key.end - key.begin - 2;
        if (length < 8 || length > 48 || decodedKey(key) != passwordKey)
            return;
        int value = skipJsonSpace(key.end);
        if (value >= mText.size() || mText.at(value) != QLatin1Char(':'))
            return;
        value = skipJsonSpace(value + 1);
        if (value >= mText.size())
            return;

        const QChar first = mText.at(value);
        if (first == QLatin1Char('"')) {
            const Literal secret = literalAt(value);
            hide(value + 1, secret.closed ? secret.end - 1 : secret.end);
            mHiddenStrings.append(decoded(secret));
        } else if (first == QLatin1Char('[') || first == QLatin1Char('{')) {
            int depth = 0;
            int end = value;
            while (end < mText.size()) {
                const QChar c = mText.at(end);
                if (c == QLatin1Char('"')) {
                    const Literal inner = literalAt(end);
                    mHiddenStrings.append(decoded(inner));
                    end = inner.end;
                    continue;
                }
                ++end;
                if (c == QLatin1Char('[') || c == QLatin1Char('{'))
                    ++depth;
                else if ((c == QLatin1Char(']') || c == QLatin1Char('}')) && --depth == 0)
                    break;
            }
            hide(value, end);
        } else {
            int end = value;
            while (end < mText.size() && isLiteralChar(mText.at(end)))
                ++end;
            hide(value, end);
        }
    }

    const QString &mText;
    QVector<bool> mHidden;
    QStringList mHiddenStrings;
};

// Every string under a "passWord" key, at any depth.
void collectStrings(const QJsonValue &value, QStringList &strings)
{
    if (value.isString()) {
        strings.append(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            collectStrings(item, strings);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            collectStrings(it.value(), strings);
    }
}

void collectPasswords(const QJsonValue &value, QStringList &passwords)
{
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            collectPasswords(item, passwords);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // The entry a lookup of "passWord" finds, as the parser's: it.key()
        // also names "\uFEFF(raw)passWord" so, which no lookup finds.
        const auto password = object.constFind(passwordKey);
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it == password)
                collectStrings(it.value(), passwords);
            collectPasswords(it.value(), passwords);
        }
    }
}

// True when the masked parts fit, in order, into the visible parts of the
// reference: each within one part, after the one before. Taking the leftmost
// fit each time finds a fit whenever there is one.
bool showsNoMoreThan(const QStringList &masked, const QStringList &reference)
{
    int part = 0;
    int from = 0;
    for (const QString &piece : masked) {
        if (piece.isEmpty())
            continue;
        for (;;) {
            if (part >= reference.size())
                return false;
            const int at = reference.at(part).indexOf(piece, from);
            if (at >= 0) {
                from = at + piece.size();
                break;
            }
            ++part;
            from = 0;
        }
    }
    return true;
}

QString jsonEscaped(const QString &value)
{
    const QString array = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    return array.mid(2, array.size() - 4);
}

void checkPasswordsHidden(const QString &text)
{
    const QString masked = ClientMessage::maskedForTrace(text);
    const LexicalScan scan(text);

    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    QStringList parsed;
    collectPasswords(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()),
                     parsed);
    for (const QString &password : qAsConst(parsed)) {
        require(password.isEmpty() || scan.hiddenStrings().contains(password),
                "the lexical scan missed a password", text, masked, password);
    }

    const QStringList maskedParts = masked.split(QLatin1Char('*'), Qt::SkipEmptyParts);
    require(showsNoMoreThan(maskedParts, scan.visibleParts()), "a password value survives the mask",
            text, masked, scan.visibleParts().join(QLatin1String("***")));

    ClientMessage message;
    if (!ClientMessage::parse(text, message) || message.passWord.isEmpty()
        || message.passWord.contains(QLatin1Char('*')))
        return;
    require(!masked.contains(message.passWord), "the password in use is in the trace", text, masked);
    require(!masked.contains(jsonEscaped(message.passWord)), "the password in use is in the trace, escaped",
            text, masked);
}

// How deep arrays and objects nest, brackets inside strings left out.
int nestingDepth(const QString &text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inString) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('"'))
                inString = false;
        } else if (c == QLatin1Char('"')) {
            inString = true;
        } else if (c == QLatin1Char('[') || c == QLatin1Char('{')) {
            deepest = qMax(deepest, ++depth);
        } else if (c == QLatin1Char(']') || c == QLatin1Char('}')) {
            --depth;
        }
    }
    return deepest;
}

// Qt's parser recurses with each level; past this depth the stack of its
// known leak (see tests/sanitizer/lsan.supp) no longer reaches the frame that
// the suppression names, even with run.sh's malloc_context_size. Deeper
// texts are tst_robustness's business.
const int deepestParsed = 100;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString text = ClientMessage::decode(bytes);
    if (nestingDepth(text) > deepestParsed) {
        checkRequest(text, QString());
        return 0;
    }
    const QString masked = ClientMessage::maskedForTrace(text);

    checkRequest(text, masked);

    // Text with no key spelled out and no escape that could spell one.
    if (!text.contains(QLatin1String("passWord")) && !text.contains(QLatin1Char('\\')))
        require(masked == text, "text without a password changed", text, masked);

    ClientMessage message;
    if (!SingleApplication::parseClientMessage(text, message))
        require(allEmpty(message), "failed parse wrote fields", text, masked);

    checkPasswordsHidden(QString(text).replace(QLatin1Char('*'), QLatin1Char('+')));
    return 0;
}
