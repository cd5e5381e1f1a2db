// Under wine (or Windows): starts a program ROUNDS times and measures each
// time from CreateProcess until its named pipe accepts a connection, then
// ends it with a "quit" message. Programs are taken in turn, round by round, so that they
// share the machine's noise. Prints the median per program.
// Usage: win-startup-probe ROUNDS PIPE-NAME PROGRAM [PROGRAM...]
//   PROGRAM is started with PIPE-NAME as its one argument when it ends in
//   "bare-startup.exe" (the bare reference), with none otherwise.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

double now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return double(counter.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

// Milliseconds from CreateProcess until the program's pipe accepts a
// connection; negative on failure. The connection then carries the quit
// message and, as the main application's does, stays open until the
// program has ended.
double startOnce(const std::wstring &program, const std::wstring &name)
{
    const std::wstring pipe = L"\\\\.\\pipe\\" + name;
    const bool bare = program.size() >= 16
                      && program.compare(program.size() - 16, 16, L"bare-startup.exe") == 0;
    std::wstring command = L"\"" + program + L"\"" + (bare ? L" " + name : L"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const double start = now();
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    double elapsed = -1;
    HANDLE connection = INVALID_HANDLE_VALUE;
    while (now() - start < 20000 && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        connection = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (connection != INVALID_HANDLE_VALUE) {
            elapsed = now() - start;
            break;
        }
        Sleep(0);
    }
    DWORD written = 0;
    const bool ended = connection != INVALID_HANDLE_VALUE
                       && WriteFile(connection, "{\"type\":\"quit\"}", 15, &written, nullptr)
                       && WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    if (connection != INVALID_HANDLE_VALUE)
        CloseHandle(connection);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended ? elapsed : -1;
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    if (argc < 4) {
        std::fputs("usage: win-startup-probe ROUNDS PIPE-NAME PROGRAM [PROGRAM...]\n", stderr);
        return 2;
    }
    const int rounds = _wtoi(argv[1]);
    const std::wstring name = argv[2];
    std::vector<std::vector<double>> times(argc - 3);
    for (int round = 0; round < rounds; ++round) {
        for (int p = 3; p < argc; ++p) {
            const double ms = startOnce(argv[p], name);
            if (ms < 0) {
                std::fwprintf(stderr, L"%ls did not come up or did not quit\n", argv[p]);
                return 1;
            }
            times[p - 3].push_back(ms);
        }
    }
    for (int p = 3; p < argc; ++p) {
        std::vector<double> &t = times[p - 3];
        std::sort(t.begin(), t.end());
        std::wprintf(L"%ls: median %.1f ms, min %.1f ms, max %.1f ms over %d starts\n", argv[p],
                     t[t.size() / 2], t.front(), t.back(), int(t.size()));
    }
    return 0;
}
