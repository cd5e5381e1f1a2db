#pragma once

#include <cstddef>
#include <string>

namespace pelnora {

// UTF-8 text as Windows' wide strings, and copied into the fixed buffers
// that the crash path reads without allocating.
class WideText
{
public:
    static std::wstring fromUtf8(const std::string &utf8);
    // False, leaving `out` as it was, when the text and its terminating zero
    // do not fit.
    static bool copy(wchar_t *out, size_t capacity, const std::wstring &text);
};

} // namespace pelnora
