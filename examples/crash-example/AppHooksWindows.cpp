#include "AppHooks.h"

#include <windows.h>

namespace {

LONG WINAPI ownFilter(EXCEPTION_POINTERS *)
{
    static const char line[] = "crash-example: the application's own handler ran\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
    return EXCEPTION_CONTINUE_SEARCH;
}

std::wstring wide(const std::string &utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(length > 0 ? size_t(length) : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0], length);
    return text;
}

} // namespace

namespace AppHooks {

bool installOwnHandler(const std::string &kind)
{
    if (kind != "default")
        return false;
    SetUnhandledExceptionFilter(&ownFilter);
    return true;
}

bool makeRecoveredFault()
{
    return false;
}

bool faultInVforkChild()
{
    return false;
}

bool crashOnPlatform(const std::string &)
{
    return false;
}

bool holdLog(const std::string &path, bool exclusive)
{
    // Kept open on purpose until the process ends.
    const HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                                    exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
}

long long wallClockMicros()
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const unsigned long long ticks = (unsigned long long)now.dwHighDateTime << 32 | now.dwLowDateTime;
    // 100 ns ticks since 1601 to microseconds since 1970.
    return (long long)(ticks / 10 - 11644473600000000ULL);
}

} // namespace AppHooks
