/*
 * Walks the text from one string literal to the next and, where a literal decodes to the password
 * key, swaps the value after it for the mask. readString gives each literal in two forms: the
 * decoded content serves for comparing keys, while the raw offsets say where to cut the original.
 * Whatever lies outside the cuts is copied unchanged, escapes included. No state outlives a call.
 */
#include "app/TraceMask.h"

namespace TraceMask {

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
    QString decoded;
};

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

// Decodes \uXXXX at text[i] (the backslash); returns the index after it, or -1.
int decodeUnicodeEscape(const QString &text, int i, QString &decoded)
{
    // The whole escape takes six characters; on either failure decoded is left untouched.
    if (i + 6 > text.size())
        return -1;
    ushort code = 0;
    for (int k = i + 2; k < i + 6; ++k) {
        const int digit = hexValue(text.at(k));
        if (digit < 0)
            return -1;
        code = ushort(code * 16 + digit);
    }
    decoded += QChar(code);
    return i + 6;
}

QChar decodeSimpleEscape(QChar c)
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
        if (c != QLatin1Char('\\')) {
            literal.decoded += c;
            ++i;
        } else if (i + 1 < size && text.at(i + 1) == QLatin1Char('u')) {
            const int next = decodeUnicodeEscape(text, i, literal.decoded);
            i = next > 0 ? next : i + 2;
        } else {
            if (i + 1 < size)
                literal.decoded += decodeSimpleEscape(text.at(i + 1));
            // Stepping over both characters keeps an escaped quote from closing the literal. A
            // backslash at the very end takes i past size, which just ends the loop.
            i += 2;
        }
    }
    literal.contentEnd = size;
    literal.end = size;
    return literal;
}

int skipSpace(const QString &text, int i)
{
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    return i;
}

// End of a bare (non-string) value such as a number or a word.
int bareValueEnd(const QString &text, int i)
{
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace() || c == QLatin1Char(',') || c == QLatin1Char('}') || c == QLatin1Char(']'))
            break;
    }
    return i;
}

} // namespace

QString maskPassword(const QString &text)
{
    QString masked;
    int copied = 0;
    int i = 0;
    while ((i = text.indexOf(QLatin1Char('"'), i)) >= 0) {
        const StringLiteral key = readString(text, i);
        i = key.end;
        if (key.decoded != passwordKey)
            continue;

        int value = skipSpace(text, i);
        const bool colon = value < text.size() && text.at(value) == QLatin1Char(':');
        if (colon)
            value = skipSpace(text, value + 1);

        int maskBegin = value;
        int maskEnd = value;
        if (value < text.size() && text.at(value) == QLatin1Char('"')) {
            const StringLiteral secret = readString(text, value);
            maskBegin = secret.contentBegin;
            maskEnd = secret.contentEnd;
            // Resuming inside the value would take its closing quote for an opening one.
            i = secret.end;
        } else if (colon) {
            maskEnd = bareValueEnd(text, value);
            i = maskEnd;
            // Nothing stands after the colon, as in "passWord":, so no mask is put in.
            if (maskEnd == maskBegin)
                continue;
        } else {
            continue;
        }

        // In {"passWord":"abc"} the cut is 13 to 16: the first 13 characters are copied, then the
        // mask, and copying resumes at the closing quote.
        masked.append(text.midRef(copied, maskBegin - copied));
        masked.append(mask);
        copied = maskEnd;
    }
    // A cut always ends after its key, so 0 means that nothing was masked.
    if (copied == 0)
        return text;
    masked.append(text.midRef(copied));
    return masked;
}

} // namespace TraceMask
