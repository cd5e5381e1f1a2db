// pelnora-capture-stack PROGRAM: starts PROGRAM (the daemon), waits until its
// start-up is done and its main thread waits in the event loop, takes that
// thread's stack from outside with the daemon's own capture of a hung
// application (StackCapture), prints it as the daemon's hang trace, and ends
// PROGRAM. The release test resolves the trace from the release's symbols.
#include "watch/StackCapture.h"

#include <QCoreApplication>
#include <QString>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD startMs = 30000;
constexpr unsigned long captureMs = 60000;

void print(const QString &line)
{
    std::printf("[pelnora-hang] %s\n", line.toUtf8().constData());
}

bool pipeListens(ULONGLONG deadline)
{
    // The daemon's local server, once it listens.
    while (GetTickCount64() < deadline) {
        if (WaitNamedPipeW(L"\\\\.\\pipe\\PelnoraDaemon", 100) || GetLastError() == ERROR_SEM_TIMEOUT)
            return true;
        Sleep(100);
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: pelnora-capture-stack PROGRAM\n", stderr);
        return 2;
    }
    const std::wstring program = QString::fromLocal8Bit(argv[1]).toStdWString();
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "pelnora-capture-stack: cannot start %s (error %lu)\n", argv[1], GetLastError());
        return 3;
    }
    int status = 0;
    const ULONGLONG deadline = GetTickCount64() + startMs;
    if (WaitForInputIdle(process.hProcess, startMs) != 0 || !pipeListens(deadline)) {
        std::fputs("pelnora-capture-stack: the program did not get to its event loop\n", stderr);
        status = 4;
    } else if (WaitForSingleObject(process.hProcess, 0) != WAIT_TIMEOUT) {
        std::fputs("pelnora-capture-stack: the program ended at once (another daemon in this prefix?)\n", stderr);
        status = 5;
    } else {
        // Past the first messages, into the wait for the next.
        Sleep(500);
        StackCapture capture(process.dwProcessId, process.dwThreadId);
        capture.start();
        if (!capture.wait(captureMs)) {
            // It stops at its next frame and resumes the thread; one that
            // does not is left to this process's end.
            capture.cancel();
            std::fputs("pelnora-capture-stack: the capture did not end in time\n", stderr);
            const bool ended = capture.wait(10000);
            TerminateProcess(process.hProcess, 0);
            if (!ended)
                std::_Exit(6);
            status = 6;
        } else {
            print(QStringLiteral("hang trace"));
            print(QStringLiteral("process: %1, main thread: %2").arg(process.dwProcessId).arg(process.dwThreadId));
            for (const QString &line : capture.frames())
                print(line);
            print(QStringLiteral("end of hang trace"));
        }
    }
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}
