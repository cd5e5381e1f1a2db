#include "watch/StackCapture.h"

#include <windows.h>

#include <dbghelp.h>
#include <psapi.h>

namespace {

// The file name of the module at `base` in the process, without folders.
QString moduleName(HANDLE process, DWORD64 base)
{
    wchar_t name[MAX_PATH];
    const DWORD length = GetModuleBaseNameW(process, reinterpret_cast<HMODULE>(base), name, MAX_PATH);
    return length > 0 ? QString::fromWCharArray(name, int(length)) : QStringLiteral("?");
}

// dbghelp finds each module's unwind data through the modules it was told
// of: every module of the process, loaded without symbols.
void loadModules(HANDLE process)
{
    HMODULE modules[1024];
    DWORD size = 0;
    if (!EnumProcessModules(process, modules, sizeof modules, &size))
        return;
    const DWORD count = qMin<DWORD>(size / sizeof(HMODULE), DWORD(sizeof modules / sizeof modules[0]));
    for (DWORD i = 0; i < count; ++i) {
        MODULEINFO info = {};
        char path[MAX_PATH * 2] = {};
        if (GetModuleInformation(process, modules[i], &info, sizeof info)
            && GetModuleFileNameExA(process, modules[i], path, sizeof path))
            SymLoadModuleEx(process, nullptr, path, nullptr, DWORD64(info.lpBaseOfDll), info.SizeOfImage, nullptr,
                            0);
    }
}

QStringList walk(HANDLE process, HANDLE thread, CONTEXT context)
{
    STACKFRAME64 frame = {};
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    QStringList frames;
    while (frames.size() < StackCapture::maxFrames
           && StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &context, nullptr,
                          SymFunctionTableAccess64, SymGetModuleBase64, nullptr)
           && frame.AddrPC.Offset != 0) {
        const DWORD64 pc = frame.AddrPC.Offset;
        const DWORD64 base = SymGetModuleBase64(process, pc);
        frames << QStringLiteral("#%1 %2 %3+0x%4")
                      .arg(frames.size())
                      .arg(pc, 16, 16, QLatin1Char('0'))
                      .arg(base ? moduleName(process, base) : QStringLiteral("?"))
                      .arg(base ? pc - base : pc, 0, 16);
    }
    return frames;
}

} // namespace

QStringList StackCapture::take(qint64 processId, qint64 threadId)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, DWORD(processId));
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                     DWORD(threadId));
    QStringList frames;
    if (!process || !thread) {
        frames << QStringLiteral("no stack: the thread cannot be opened (error %1)").arg(GetLastError());
    } else if (!SymInitializeW(process, nullptr, FALSE)) {
        frames << QStringLiteral("no stack: dbghelp did not start (error %1)").arg(GetLastError());
    } else {
        SymSetOptions(SYMOPT_DEFERRED_LOADS);
        loadModules(process);
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_FULL;
        if (SuspendThread(thread) == DWORD(-1)) {
            frames << QStringLiteral("no stack: the thread cannot be suspended (error %1)").arg(GetLastError());
        } else {
            if (GetThreadContext(thread, &context))
                frames = walk(process, thread, context);
            ResumeThread(thread);
            if (frames.isEmpty())
                frames << QStringLiteral("no stack: the thread's frames could not be walked");
        }
        SymCleanup(process);
    }
    if (thread)
        CloseHandle(thread);
    if (process)
        CloseHandle(process);
    return frames;
}
