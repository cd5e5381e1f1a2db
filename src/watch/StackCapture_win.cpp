/*
 * Takes the stack of one thread in another process and writes it as text, frames first, then a
 * line for each module they touch. take() opens both handles, starts dbghelp and tells it of the
 * modules before it suspends the thread, so the target stands still only while its context is read
 * and walk() runs. walk() needs that order: without the modules there is no unwind data, and a
 * running thread would change its stack underneath. Each failure becomes a "no stack" line, so the
 * result is never empty.
 */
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
    // EnumProcessModules gives the bytes it needs, not the bytes it wrote, so the count is held to
    // the array: 80 bytes are 10 modules of 8 bytes, while 12000 bytes would be 1500 and become
    // 1024.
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

// A partial read counts as a failure, so the caller never uses a half-filled structure.
template <typename T>
bool readFrom(HANDLE process, DWORD64 address, T *out)
{
    SIZE_T read = 0;
    return ReadProcessMemory(process, reinterpret_cast<const void *>(address), out, sizeof *out, &read)
           && read == sizeof *out;
}

// The GUID and age as symbol stores spell them.
QString guidKey(const GUID &guid, DWORD age)
{
    // The GUID's parts are padded to their full width in capitals, the age is neither: Data1
    // 0x1A2B begins the key with "00001A2B", and an age of 10 ends it with "a".
    QString key = QStringLiteral("%1%2%3")
                      .arg(guid.Data1, 8, 16, QLatin1Char('0'))
                      .arg(guid.Data2, 4, 16, QLatin1Char('0'))
                      .arg(guid.Data3, 4, 16, QLatin1Char('0'))
                      .toUpper();
    for (unsigned char byte : guid.Data4)
        key += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    return key + QString::number(age, 16);
}

// Laid out as in the image: 4 bytes of signature, 16 of GUID and 4 of age make the 24 bytes that
// must be there before the path begins.
struct RsdsRecord
{
    DWORD signature;
    GUID guid;
    DWORD age;
    char path[260];
};

// The CodeView part of a module line: " pdb NAME KEY", " guid KEY" or " pdb none".
QString codeViewOf(HANDLE process, DWORD64 base, const IMAGE_DATA_DIRECTORY &directory)
{
    // The size comes from the target's memory, so the cap bounds the loop whatever it says; 84
    // bytes are 3 entries of 28.
    const DWORD count = qMin<DWORD>(directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY), 32);
    for (DWORD i = 0; i < count; ++i) {
        IMAGE_DEBUG_DIRECTORY entry;
        RsdsRecord record = {};
        SIZE_T read = 0;
        if (!readFrom(process, base + directory.VirtualAddress + i * sizeof entry, &entry))
            break;
        // One byte less than the record is read at most, so the zeroed last byte still ends the
        // path. An entry that does not fit is passed over, whereas one that cannot be read ends
        // the search.
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 || entry.SizeOfData < 24
            || !ReadProcessMemory(process, reinterpret_cast<const void *>(base + entry.AddressOfRawData), &record,
                                  qMin<SIZE_T>(entry.SizeOfData, sizeof record - 1), &read)
            || read < 24 || record.signature != 0x53445352) // "RSDS"
            continue;
        // The path's length is bounded by what was read: of 60 bytes, at most 36 belong to it.
        const QString path = QString::fromUtf8(record.path, int(qstrnlen(record.path, read - 24)));
        // Without a separator both searches give -1, and mid(0) keeps the whole path.
        const QString name = path.mid(qMax(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/'))) + 1);
        const QString key = guidKey(record.guid, record.age);
        if (name.isEmpty())
            return QStringLiteral(" guid ") + key;
        return QStringLiteral(" pdb ") + name + QLatin1Char(' ') + key;
    }
    return QStringLiteral(" pdb none");
}

// "module: NAME base BASE image KEY ...", as the crash trace has it: where
// the module is loaded and which build it is, read from the image in the
// process's memory.
QString moduleLine(HANDLE process, DWORD64 base)
{
    const QString line = QStringLiteral("module: ") + moduleName(process, base) + QStringLiteral(" base ")
                         + QStringLiteral("%1").arg(base, 16, 16, QLatin1Char('0'));
    // Each header is checked before the next one is located through it. The magic must be the
    // 64-bit one, since a 32-bit image lays out its optional header differently and the fields
    // below would be read from wrong offsets.
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!readFrom(process, base, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE
        || !readFrom(process, base + DWORD64(dos.e_lfanew), &nt) || nt.Signature != IMAGE_NT_SIGNATURE
        || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return line + QStringLiteral(" image unknown");
    // The time stamp is padded to 8 capital digits, the image size is not: 0x5F3A and 0x1C000 give
    // "00005F3A1c000".
    const QString key = QStringLiteral("%1").arg(nt.FileHeader.TimeDateStamp, 8, 16, QLatin1Char('0')).toUpper()
                        + QString::number(nt.OptionalHeader.SizeOfImage, 16);
    // An image may have fewer data directories than the array has places; beyond its count the
    // entry means nothing.
    const QString codeView = nt.OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_DEBUG
                                 ? codeViewOf(process, base, nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG])
                                 : QStringLiteral(" pdb none");
    return line + QStringLiteral(" image ") + key + codeView;
}

// The thread must stay suspended throughout. The context is a copy because StackWalk64 changes it
// from frame to frame.
QStringList walk(HANDLE process, HANDLE thread, CONTEXT context, const std::atomic<bool> &cancelled)
{
    STACKFRAME64 frame = {};
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    QStringList frames;
    QList<DWORD64> bases;
    // Ends at the frame limit, on cancel(), when dbghelp finds no further frame, or at a zero
    // return address. What was collected until then is kept.
    while (frames.size() < StackCapture::maxFrames && !cancelled
           && StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &context, nullptr,
                          SymFunctionTableAccess64, SymGetModuleBase64, nullptr)
           && frame.AddrPC.Offset != 0) {
        const DWORD64 pc = frame.AddrPC.Offset;
        const DWORD64 base = SymGetModuleBase64(process, pc);
        // The size is taken before the line is added, so numbering starts at 0. With base
        // 0x7ff6a1b20000, pc 0x7ff6a1b21234 is written as +0x1234; outside any known module the
        // name is "?" and the offset is the whole address.
        frames << QStringLiteral("#%1 %2 %3+0x%4")
                      .arg(frames.size())
                      .arg(pc, 16, 16, QLatin1Char('0'))
                      .arg(base ? moduleName(process, base) : QStringLiteral("?"))
                      .arg(base ? pc - base : pc, 0, 16);
        if (base && !bases.contains(base))
            bases << base;
    }
    // These lines come on top of maxFrames, one for each module in the order first met.
    for (DWORD64 base : qAsConst(bases))
        frames << moduleLine(process, base);
    return frames;
}

} // namespace

QStringList StackCapture::take(qint64 processId, qint64 threadId, const std::atomic<bool> &cancelled)
{
    // Reading memory serves the walk and the image headers; the query right is needed to list the
    // modules.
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
        // Last look before the target is touched; a later cancel() is seen by walk() between
        // frames.
        if (cancelled) {
            frames << QStringLiteral("no stack: the daemon ended first");
        } else if (SuspendThread(thread) == DWORD(-1)) {
            frames << QStringLiteral("no stack: the thread cannot be suspended (error %1)").arg(GetLastError());
        } else {
            // Nothing may return between SuspendThread and ResumeThread, or the target's thread
            // would stay suspended. A context that cannot be read therefore only skips the walk.
            if (GetThreadContext(thread, &context))
                frames = walk(process, thread, context, cancelled);
            ResumeThread(thread);
            if (frames.isEmpty())
                frames << QStringLiteral("no stack: the thread's frames could not be walked");
        }
        // dbghelp knows its session by the process handle, so this comes before the handle is
        // closed.
        SymCleanup(process);
    }
    if (thread)
        CloseHandle(thread);
    if (process)
        CloseHandle(process);
    return frames;
}
