/*
 * Writes JSON objects of strings and measures text in its escaped form. Both go through
 * escapeOne(), which handles one character at a time, so the sizes that escapedSize() and
 * prefixWithin() count match what appendString() writes. Callers that cut text to a byte limit
 * depend on that match.
 */
#include "JsonWriter.h"

namespace pelnora {

namespace {

const char hexDigits[] = "0123456789abcdef";
const char replacement[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

// `at` must lie inside the text, as the lead byte is read before any length check.
size_t JsonWriter::sequenceLength(const std::string &text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    const size_t left = text.size() - at;
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && isContinuation(byte(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !isContinuation(byte(1)) || !isContinuation(byte(2)))
            return 0;
        // No overlong forms, no UTF-16 surrogates.
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !isContinuation(byte(1)) || !isContinuation(byte(2)) || !isContinuation(byte(3)))
            return 0;
        // The second byte rules out overlong forms after 0xF0 and, after 0xF4, code points above
        // U+10FFFF.
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

size_t JsonWriter::escapeOne(const std::string &text, size_t at, std::string *out, size_t *size)
{
    const unsigned char c = static_cast<unsigned char>(text[at]);
    char escaped[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
    const char *bytes = escaped;
    size_t taken = 1;
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') {
        escaped[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : char(c);
        *size = 2;
    } else if (c < 0x20 || c == 0x7F) {
        *size = 6;
    } else if (c < 0x80) {
        bytes = text.data() + at;
        *size = 1;
    } else {
        const size_t length = sequenceLength(text, at);
        bytes = length == 0 ? replacement : text.data() + at;
        // A malformed sequence is passed one byte at a time, so the next character is not lost: E2
        // 80 followed by '[' gives two U+FFFD, six bytes, and then the '['.
        taken = length == 0 ? 1 : length;
        *size = length == 0 ? sizeof replacement - 1 : length;
    }
    if (out)
        out->append(bytes, *size);
    return taken;
}

void JsonWriter::appendString(std::string &out, const std::string &utf8)
{
    out += '"';
    size_t size = 0;
    for (size_t at = 0; at < utf8.size();)
        at += escapeOne(utf8, at, &out, &size);
    out += '"';
}

size_t JsonWriter::escapedSize(const std::string &utf8)
{
    size_t total = 0;
    for (size_t at = 0; at < utf8.size();) {
        size_t size = 0;
        at += escapeOne(utf8, at, nullptr, &size);
        total += size;
    }
    return total;
}

size_t JsonWriter::prefixWithin(const std::string &utf8, size_t budget)
{
    size_t total = 0;
    size_t at = 0;
    while (at < utf8.size()) {
        size_t size = 0;
        const size_t taken = escapeOne(utf8, at, nullptr, &size);
        // Stops before a character that would not fit whole: for "a", a line break and "b" with a
        // budget of 2, the break needs two bytes after the one for "a", so the result is 1. The
        // result counts input bytes, the budget escaped ones.
        if (total + size > budget)
            break;
        total += size;
        at += taken;
    }
    return at;
}

std::string JsonWriter::object(const Pairs &pairs, bool byteOrderMark)
{
    Pairs unique;
    for (const auto &pair : pairs) {
        bool replaced = false;
        // Keys in `unique` are distinct, so at most one matches. The search is linear, which suits
        // short lists.
        for (auto &kept : unique) {
            if (kept.first == pair.first) {
                kept.second = pair.second;
                replaced = true;
            }
        }
        if (!replaced)
            unique.push_back(pair);
    }
    // The brace is no hexadecimal digit and so ends the \xBF escape before it.
    std::string out = byteOrderMark ? "\xEF\xBB\xBF{" : "{";
    for (size_t i = 0; i < unique.size(); ++i) {
        if (i > 0)
            out += ',';
        appendString(out, unique[i].first);
        out += ':';
        appendString(out, unique[i].second);
    }
    out += '}';
    return out;
}

} // namespace pelnora
