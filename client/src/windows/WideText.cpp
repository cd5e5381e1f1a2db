/*
 * Turns UTF-8 into UTF-16 by measuring first, then converting, and copies wide text whole or not
 * at all.
 */
#include "WideText.h"

#include <windows.h>

namespace pelnora {

std::wstring WideText::fromUtf8(const std::string &utf8)
{
    if (utf8.empty())
        return std::wstring();
    // The explicit size leaves the terminating zero uncounted; failure gives 0, hence empty text.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &text[0], length);
    return text;
}

bool WideText::copy(wchar_t *out, size_t capacity, const std::wstring &text)
{
    // Capacity 4 takes three units plus the zero.
    if (text.size() >= capacity)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = text[i];
    out[text.size()] = L'\0';
    return true;
}

} // namespace pelnora
