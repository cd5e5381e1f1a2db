#include "AppHooks.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <stdexcept>

namespace {

int *volatile nullTarget = nullptr;
char *guardPage = nullptr;
const SIZE_T pageSize = 4096;

// Opens the guard page on demand; runs after the crash handler's vectored
// handler, as one the application adds later does.
LONG CALLBACK openGuardPage(EXCEPTION_POINTERS *pointers)
{
    const EXCEPTION_RECORD &record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    // For an access violation, element 1 is the address that was touched; element 0 tells a read
    // from a write.
    char *address = reinterpret_cast<char *>(record.ExceptionInformation[1]);
    if (!guardPage || address < guardPage || address >= guardPage + pageSize)
        return EXCEPTION_CONTINUE_SEARCH;
    DWORD old = 0;
    VirtualProtect(guardPage, pageSize, PAGE_READWRITE, &old);
    // Runs the faulting instruction again, which now finds the page writable.
    return EXCEPTION_CONTINUE_EXECUTION;
}

// A thread that holds the loader lock while it waits for a lock the
// crashing thread holds, as a DllMain that waits for the application does.
CRITICAL_SECTION applicationLock;
volatile LONG loaderLockHeld = 0;

DWORD WINAPI holdLoaderLock(void *)
{
    using LockLoaderLock = LONG(NTAPI *)(ULONG, ULONG *, ULONG_PTR *);
    const auto lockLoaderLock = reinterpret_cast<LockLoaderLock>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
    ULONG_PTR cookie = 0;
    if (!lockLoaderLock || lockLoaderLock(0, nullptr, &cookie) != 0)
        return 1;
    InterlockedExchange(&loaderLockHeld, 1);
    // Blocks here with the loader lock held, since the crashing thread took applicationLock before
    // it started this one and does not release it.
    EnterCriticalSection(&applicationLock);
    return 0;
}

__declspec(noinline) void crashUnderLoaderLock()
{
    *nullTarget = 17;
}

bool crashWhileLoaderLockHeld()
{
    InitializeCriticalSection(&applicationLock);
    // Taken before the thread exists; otherwise the thread could get the lock, return and leave
    // nobody waiting inside the loader lock.
    EnterCriticalSection(&applicationLock);
    const HANDLE holder = CreateThread(nullptr, 0, &holdLoaderLock, nullptr, 0, nullptr);
    if (!holder)
        return false;
    // The exchange of 0 for 0 only reads the flag. The 1 ms wait paces the loop and also notices a
    // thread that ended early because it could not take the loader lock.
    while (InterlockedCompareExchange(&loaderLockHeld, 0, 0) == 0) {
        if (WaitForSingleObject(holder, 1) == WAIT_OBJECT_0)
            return false;
    }
    crashUnderLoaderLock();
    return true;
}

__declspec(noinline) void throwOnWin32Thread()
{
    throw std::runtime_error("a thread of CreateThread throws and nobody catches");
}

// A thread of the system's own making, without the C++ runtime's frame
// around it that std::thread has.
DWORD WINAPI win32ThreadBody(void *)
{
    throwOnWin32Thread();
    return 0;
}

bool throwOnWin32ThreadAndWait()
{
    const HANDLE thread = CreateThread(nullptr, 0, &win32ThreadBody, nullptr, 0, nullptr);
    if (!thread)
        return false;
    WaitForSingleObject(thread, INFINITE);
    return true;
}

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
    // The length counts the terminating null, so "log" gives 4 and the string ends in an extra
    // null. Callers should use c_str(), not size().
    std::wstring text(length > 0 ? size_t(length) : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0], length);
    return text;
}

std::string utf8(const wchar_t *text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(length > 0 ? size_t(length) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], length, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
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
    guardPage = static_cast<char *>(VirtualAlloc(nullptr, pageSize, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
    // The 0 puts the handler last in the vectored chain. It must be registered before the write
    // below, which faults at once.
    if (!guardPage || !AddVectoredExceptionHandler(0, &openGuardPage))
        return false;
    volatile char *touch = guardPage;
    touch[8] = 1;
    return touch[8] == 1;
}

bool faultInVforkChild()
{
    return false;
}

bool crashOnPlatform(const std::string &name)
{
    if (name == "win32-thread-exception")
        return throwOnWin32ThreadAndWait();
    return name == "loader-lock" && crashWhileLoaderLockHeld();
}

std::vector<std::string> utf8Arguments(int argc, char **argv)
{
    int count = 0;
    wchar_t **wideArguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wideArguments && count == argc) {
        for (int i = 0; i < count; ++i)
            arguments.push_back(utf8(wideArguments[i]));
    } else {
        arguments.assign(argv, argv + argc);
    }
    LocalFree(wideArguments);
    return arguments;
}

void *loadPlugin(const std::string &path)
{
    const HMODULE plugin = LoadLibraryW(wide(path).c_str());
    if (!plugin)
        std::fprintf(stderr, "crash-example: %s does not load (error %lu)\n", path.c_str(), GetLastError());
    return plugin;
}

void *pluginFunction(void *plugin, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(plugin), name));
}

// A module's handle is its base.
unsigned long long pluginBase(void *plugin, void *)
{
    return reinterpret_cast<uintptr_t>(plugin);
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
    // The start of 1970 is 116444736000000000 ticks; divided by 10, it equals the constant
    // subtracted below and gives 0.
    const unsigned long long ticks = (unsigned long long)now.dwHighDateTime << 32 | now.dwLowDateTime;
    // 100 ns ticks since 1601 to microseconds since 1970.
    return (long long)(ticks / 10 - 11644473600000000ULL);
}

} // namespace AppHooks
