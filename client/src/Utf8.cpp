/*
 * Turns text of unknown quality into well-formed UTF-8 within fixed buffers, without allocating.
 * unit() handles one character at a time, as an escape, a replacement or the original bytes, and
 * relies on sequenceLength() to tell valid sequences from stray bytes. toLine() runs over the text
 * with it twice, to measure and then to write. wholePrefix() and fromUtf16() work on their own,
 * the first only choosing where to cut.
 */
#include "Utf8.h"

namespace pelnora {

namespace {

const char hexDigits[] = "0123456789abcdef";
const char replacement[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

const char Utf8::cutMark[] = "\xE2\x80\xA6[cut]";
const size_t Utf8::cutMarkSize = sizeof cutMark - 1;

size_t Utf8::sequenceLength(const unsigned char *text, size_t left)
{
    const unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out as leads: they could only begin overlong forms of ASCII
    // characters.
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && isContinuation(text[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !isContinuation(text[1]) || !isContinuation(text[2]))
            return 0;
        // No overlong forms, no UTF-16 surrogates.
        if ((lead == 0xE0 && text[1] < 0xA0) || (lead == 0xED && text[1] >= 0xA0))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !isContinuation(text[1]) || !isContinuation(text[2]) || !isContinuation(text[3]))
            return 0;
        // Below 0x90 after 0xF0 would be an overlong form; from 0x90 on after 0xF4 the value would
        // pass U+10FFFF.
        if ((lead == 0xF0 && text[1] < 0x90) || (lead == 0xF4 && text[1] >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

// Returns the input bytes taken, at least 1 even for a malformed byte, so a loop over the text
// moves on. `bytes` points into `escape`, the replacement or the text itself, so it must be used
// before the next call reuses `escape`. At least one byte must be left.
size_t Utf8::unit(const char *text, size_t left, bool quoted, char escape[6], const char **bytes, size_t *size)
{
    const unsigned char c = static_cast<unsigned char>(text[0]);
    escape[0] = '\\';
    if (c == '\n' || c == '\r' || c == '\t' || (quoted && (c == '"' || c == '\\'))) {
        escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : char(c);
        *bytes = escape;
        *size = 2;
        return 1;
    }
    if (c < 0x20 || c == 0x7F) {
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = hexDigits[c >> 4];
        escape[5] = hexDigits[c & 0xF];
        *bytes = escape;
        *size = 6;
        return 1;
    }
    const size_t length = sequenceLength(reinterpret_cast<const unsigned char *>(text), left);
    *bytes = length == 0 ? replacement : text;
    *size = length == 0 ? sizeof replacement - 1 : length;
    return length == 0 ? 1 : length;
}

size_t Utf8::toLine(const char *text, char *out, size_t capacity)
{
    if (capacity == 0)
        return 0;
    size_t length = 0;
    while (text[length])
        ++length;
    const size_t limit = capacity - 1;
    char escape[6];
    const char *bytes = nullptr;
    size_t whole = 0;
    // The first pass adds up the escaped size of the whole text, since room for the mark is set
    // aside only when the text doesn't fit.
    for (size_t at = 0, size = 0; at < length; whole += size)
        at += unit(text + at, length - at, false, escape, &bytes, &size);
    const bool cut = whole > limit;
    // With a capacity of 21, the limit is 20: 30 plain letters are cut to 12, and the 8 bytes of
    // the mark fill the rest.
    const size_t budget = !cut ? limit : limit > cutMarkSize ? limit - cutMarkSize : 0;
    size_t used = 0;
    for (size_t at = 0; at < length;) {
        size_t size = 0;
        const size_t taken = unit(text + at, length - at, false, escape, &bytes, &size);
        // Stops before a unit that doesn't fit whole, so neither an escape nor a character is
        // split.
        if (used + size > budget)
            break;
        for (size_t i = 0; i < size; ++i)
            out[used++] = bytes[i];
        at += taken;
    }
    for (size_t i = 0; cut && i < cutMarkSize && used < limit; ++i)
        out[used++] = cutMark[i];
    out[used] = '\0';
    return used;
}

size_t Utf8::wholePrefix(const char *text, size_t size, size_t limit)
{
    if (size <= limit)
        return size;
    // The byte after the cut continues a character: that character goes
    // too (a sequence is at most 4 bytes long).
    size_t cut = limit;
    // Reading text[cut] is within bounds, as size is above limit here. For the bytes 61 E2 82 AC
    // and a limit of 3, the cut goes back from AC over 82 to E2, and 1 is returned.
    for (int back = 0; back < 3 && cut > 0 && isContinuation(static_cast<unsigned char>(text[cut])); ++back)
        --cut;
    // Still a continuation byte after the steps back: no character start was found, so the plain
    // limit stands.
    return isContinuation(static_cast<unsigned char>(text[cut])) ? limit : cut;
}

size_t Utf8::fromUtf16(const uint16_t *text, size_t length, char *out, size_t capacity)
{
    if (capacity == 0)
        return 0;
    size_t used = 0;
    for (size_t at = 0; at < length;) {
        uint32_t code = text[at++];
        // A high and a low surrogate join into one character: D83D DE00 gives U+1F600. One without
        // its partner becomes U+FFFD.
        if (code >= 0xD800 && code <= 0xDBFF && at < length && text[at] >= 0xDC00 && text[at] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (text[at++] - 0xDC00);
        else if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD;
        char bytes[4];
        size_t size;
        if (code < 0x80) {
            bytes[0] = char(code);
            size = 1;
        } else if (code < 0x800) {
            bytes[0] = char(0xC0 | (code >> 6));
            bytes[1] = char(0x80 | (code & 0x3F));
            size = 2;
        } else if (code < 0x10000) {
            bytes[0] = char(0xE0 | (code >> 12));
            bytes[1] = char(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = char(0x80 | (code & 0x3F));
            size = 3;
        } else {
            bytes[0] = char(0xF0 | (code >> 18));
            bytes[1] = char(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = char(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = char(0x80 | (code & 0x3F));
            size = 4;
        }
        // One byte stays reserved for the terminating zero; the first character that doesn't fit
        // whole ends the output.
        if (used + size > capacity - 1)
            break;
        for (size_t i = 0; i < size; ++i)
            out[used++] = bytes[i];
    }
    out[used] = '\0';
    return used;
}

} // namespace pelnora
