#pragma once

#include <cstddef>
#include <cstdint>

namespace pelnora {

// Text as the daemon's messages and the crash trace carry it: well-formed
// UTF-8, control characters escaped as JSON escapes them, and a text too
// long cut after a whole character, followed by cutMark. Neither
// allocation nor locale, so that the crash path can use it.
class Utf8
{
public:
    // "…[cut]". It starts with a lead byte, so a sequence cut short before it
    // stays one invalid byte (U+FFFD) and never takes in the mark's bytes.
    static const char cutMark[];
    static const size_t cutMarkSize;

    // One character of `text` (with `left` bytes from there on) as written:
    // \n, \r, \t and the other control characters escaped (\u00XX), quotes
    // and backslashes too when `quoted`, a byte that is not part of
    // well-formed UTF-8 as U+FFFD. Sets `bytes` and `size` to what is
    // written (in `escape` or in the text) and returns the bytes taken.
    static size_t unit(const char *text, size_t left, bool quoted, char escape[6], const char **bytes,
                       size_t *size);
    // The NUL-terminated text as one line in `out`, NUL-terminated, of at
    // most capacity - 1 bytes; returns its length.
    static size_t toLine(const char *text, char *out, size_t capacity);
    // How many of the `size` bytes fit into `limit` without cutting a
    // character apart: `size` when all fit.
    static size_t wholePrefix(const char *text, size_t size, size_t limit);
    // UTF-16 (`length` units) as UTF-8 in `out`, NUL-terminated, of whole
    // characters only (an unpaired surrogate as U+FFFD); returns its length.
    static size_t fromUtf16(const uint16_t *text, size_t length, char *out, size_t capacity);

private:
    // The length of the well-formed sequence at text[0], 0 if none.
    static size_t sequenceLength(const unsigned char *text, size_t left);
};

} // namespace pelnora
