// Windows side: the daemon's QLocalServer is the named pipe
// \\.\pipe\<server name>, created with no buffer, so that a write completes
// only when the daemon reads it: every wait is overlapped and bounded.
#include "../Platform.h"

#include "ModuleTable.h"
#include "UserFolder.h"
#include "WideText.h"

#include <windows.h>

namespace pelnora {

namespace {

// A user's security identifier, held without allocation.
struct UserSid
{
    alignas(8) BYTE bytes[SECURITY_MAX_SID_SIZE];
};

// Fixed buffers filled by prepareCrashTargets, so that the crash path converts and allocates
// nothing. An empty log path makes appendToLog return false.
wchar_t crashPipeName[512];
wchar_t crashLogPath[2048];
// This process's user, taken at install: the crash path compares the
// daemon's user with it.
UserSid crashUser;

// Broken is kept apart from Error because a pipe closed by the other end is a failure while
// writing but the expected end in waitForClose.
enum class Io { Done, Broken, TimedOut, Error };

// As QLocalServer names its pipe.
std::wstring pipeName(const std::string &serverName)
{
    const std::wstring name = WideText::fromUtf8(serverName);
    const std::wstring prefix = L"\\\\.\\pipe\\";
    return name.compare(0, prefix.size(), prefix) == 0 ? name : prefix + name;
}

// Milliseconds left, 0 once the deadline has passed: the check comes first because the unsigned
// difference would otherwise wrap to a huge wait. At tick 900, a deadline of 1000 leaves 100.
DWORD remaining(ULONGLONG deadline)
{
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : DWORD(deadline - now);
}

bool isBroken(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// One overlapped read or write, waited for until the deadline; cancelled
// and waited out after it, so that nothing is left pending on the handle.
Io transfer(HANDLE pipe, HANDLE event, bool write, void *buffer, DWORD size, ULONGLONG deadline,
            DWORD *transferred)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    // The event is manual-reset and serves one transfer after another on the connection, so the
    // signal of the previous one has to be cleared.
    ResetEvent(event);
    const BOOL done = write ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                            : ReadFile(pipe, buffer, size, nullptr, &overlapped);
    if (!done) {
        const DWORD error = GetLastError();
        if (isBroken(error))
            return Io::Broken;
        if (error != ERROR_IO_PENDING)
            return Io::Error;
        // The system may still use the OVERLAPPED and the buffer, both on the stack, until the
        // operation has ended. CancelIo only asks for that; the call with TRUE waits until it is
        // so. An operation that completes just before the cancel still counts as timed out.
        if (WaitForSingleObject(event, remaining(deadline)) != WAIT_OBJECT_0) {
            CancelIo(pipe);
            GetOverlappedResult(pipe, &overlapped, transferred, TRUE);
            return Io::TimedOut;
        }
    }
    // Reached both when the call completed at once and when the wait succeeded. The byte count is
    // taken here in either case, as the read and write calls were given no place for it.
    if (!GetOverlappedResult(pipe, &overlapped, transferred, FALSE))
        return isBroken(GetLastError()) ? Io::Broken : Io::Error;
    return Io::Done;
}

// The user of the process's token; no allocation.
bool processUser(HANDLE process, UserSid *user)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return false;
    // The system puts the SID behind the TOKEN_USER and points into the same buffer, so the union
    // reserves room for the largest SID. CopySid then moves it out, as that pointer dies with this
    // function.
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenUser, &info, sizeof info, &size)
                    && CopySid(sizeof user->bytes, user->bytes, info.user.User.Sid);
    CloseHandle(token);
    return ok;
}

// Pipe names are machine-wide: any process may create the daemon's. Only a
// server process that runs as this user gets the message.
bool serverIsUser(HANDLE pipe, const UserSid &user)
{
    // Asks the system who serves this very connection, not the name, so the answer holds for the
    // handle that will be written to. Each step that fails counts as another user.
    ULONG serverId = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverId))
        return false;
    const HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverId);
    if (!server)
        return false;
    UserSid serverUser;
    const bool same = processUser(server, &serverUser) && EqualSid(serverUser.bytes, const_cast<BYTE *>(user.bytes));
    CloseHandle(server);
    return same;
}

// A connection to the pipe of a server that runs as `user`. The server may
// only identify this process, never act as it (SECURITY_IDENTIFICATION).
HANDLE connectTo(const wchar_t *pipe, const UserSid &user, ULONGLONG deadline, SendStatus *failure)
{
    // Loops only while all instances are busy and time is left. On success the caller owns the
    // handle and failure is not written; otherwise the result is INVALID_HANDLE_VALUE and failure
    // says why. A server of another user is Failed at once, without a retry.
    for (;;) {
        const HANDLE handle =
            CreateFileW(pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            if (serverIsUser(handle, user))
                return handle;
            CloseHandle(handle);
            *failure = SendStatus::Failed;
            return INVALID_HANDLE_VALUE;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_BUSY && remaining(deadline) > 0) {
            // Every instance is taken: wait for one, in short rounds.
            const DWORD left = remaining(deadline);
            // The result is ignored: another client may take the freed instance first, so only the
            // next CreateFileW decides.
            WaitNamedPipeW(pipe, left < 100 ? left : 100);
            continue;
        }
        *failure = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? SendStatus::NoDaemon
                   : error == ERROR_PIPE_BUSY                                     ? SendStatus::TimedOut
                                                                                  : SendStatus::Failed;
        return INVALID_HANDLE_VALUE;
    }
}

SendStatus writeAll(HANDLE pipe, HANDLE event, const char *data, size_t size, ULONGLONG deadline)
{
    while (size > 0) {
        // WriteFile takes a 32-bit size, so larger data goes in pieces: 0x10000010 bytes become
        // one of 0x10000000 and one of 0x10. The pointer and size advance by what was really
        // written, and the deadline covers all pieces together.
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : DWORD(size);
        DWORD written = 0;
        switch (transfer(pipe, event, true, const_cast<char *>(data), chunk, deadline, &written)) {
        case Io::Done:
            data += written;
            size -= written;
            break;
        case Io::TimedOut:
            return SendStatus::TimedOut;
        case Io::Broken:
        case Io::Error:
            return SendStatus::Failed;
        }
    }
    return SendStatus::Taken;
}

// The daemon answers nothing: it reads, then closes.
SendStatus waitForClose(HANDLE pipe, HANDLE event, ULONGLONG deadline)
{
    // Anything received is dropped. The read exists to notice the close: a broken pipe is the
    // success here, while a daemon that keeps the connection open past the deadline gives TimedOut
    // even though all bytes were written.
    char sink[256];
    for (;;) {
        DWORD got = 0;
        switch (transfer(pipe, event, false, sink, sizeof sink, deadline, &got)) {
        case Io::Done:
            continue;
        case Io::Broken:
            return SendStatus::Taken;
        case Io::TimedOut:
            return SendStatus::TimedOut;
        case Io::Error:
            return SendStatus::Failed;
        }
    }
}

// The write and the close share one deadline: connect time plus closeMs,
// but never past `latest`.
SendStatus sendTo(const wchar_t *pipe, const UserSid &user, const char *data, size_t size, ULONGLONG connectDeadline,
                  DWORD closeMs, ULONGLONG latest)
{
    SendStatus status = SendStatus::Failed;
    const HANDLE handle = connectTo(pipe, user, connectDeadline, &status);
    if (handle == INVALID_HANDLE_VALUE)
        return status;
    // Manual-reset (TRUE), so it stays signalled after the wait in transfer until the next
    // transfer resets it.
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        CloseHandle(handle);
        return SendStatus::Failed;
    }
    // Counted from the moment the connection stands. For a crash message with waitMs 3000 that
    // took 1000 to connect, this would end at 4000; latest cuts it back to 3000, leaving 2000.
    ULONGLONG deadline = GetTickCount64() + closeMs;
    if (deadline > latest)
        deadline = latest;
    status = writeAll(handle, event, data, size, deadline);
    if (status == SendStatus::Taken)
        status = waitForClose(handle, event, deadline);
    CloseHandle(event);
    CloseHandle(handle);
    return status;
}

std::wstring programFolder()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof path[0]));
    // A result equal to the capacity means that the path was cut off, so it is refused like a
    // failure.
    if (length == 0 || length >= sizeof path / sizeof path[0])
        return std::wstring();
    const std::wstring program(path, length);
    return program.substr(0, program.find_last_of(L"\\/"));
}

} // namespace

SendStatus Platform::send(const std::string &bytes, const DaemonAddress &address)
{
    const std::wstring pipe = pipeName(address.serverName);
    UserSid user;
    if (!processUser(GetCurrentProcess(), &user))
        return SendStatus::Failed;
    // The largest value as latest sets no overall limit: connecting and sending each get their
    // full timeout.
    return sendTo(pipe.c_str(), user, bytes.data(), bytes.size(), GetTickCount64() + address.connectTimeoutMs,
                  DWORD(address.closeTimeoutMs), ~0ULL);
}

bool Platform::probe(const DaemonAddress &address)
{
    const std::wstring pipe = pipeName(address.serverName);
    UserSid user;
    if (!processUser(GetCurrentProcess(), &user))
        return false;
    // Goes through the same user check as send, so a pipe served by another user does not count as
    // a daemon. Nothing is written, and the reason for a failure is dropped.
    SendStatus status;
    const HANDLE handle = connectTo(pipe.c_str(), user, GetTickCount64() + address.connectTimeoutMs, &status);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

// The daemon sets the event named after its process id once it listens
// (the daemon's ListeningSignal); made here before the daemon runs, so that
// it finds it. Its end is the process handle's.
bool Platform::startDaemon(int waitMs)
{
    const std::wstring folder = programFolder();
    const std::wstring daemon = folder + L"\\PelnoraDaemon.exe";
    if (GetFileAttributesW(daemon.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    std::wstring commandLine = L"\"" + daemon + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(daemon.c_str(), &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                        folder.c_str(), &startup, &process))
        return false;
    const std::wstring name = L"Local\\PelnoraDaemonListening-" + std::to_wstring(process.dwProcessId);
    const HANDLE listening = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    bool listens = false;
    if (listening) {
        const HANDLE ends[] = {listening, process.hProcess};
        listens = WaitForMultipleObjects(2, ends, FALSE, DWORD(waitMs)) == WAIT_OBJECT_0;
        CloseHandle(listening);
    }
    CloseHandle(process.hProcess);
    return listens;
}

// The daemon keeps a file for each process it watches, named after its id
// and its start, beside its outbox in the user's own profile.
bool Platform::isWatched(const DaemonAddress &address)
{
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return false;
    const unsigned long long start = static_cast<unsigned long long>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    const std::wstring pelnora = UserFolder::pelnora();
    if (pelnora.empty())
        return false;
    const std::wstring folder = pelnora + L"\\watched";
    const std::wstring entry =
        folder + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(start) + L".watch";
    return GetFileAttributesW(entry.c_str()) != INVALID_FILE_ATTRIBUTES && probe(address);
}

std::string Platform::defaultLogPath()
{
    return "C:/Pelnora/Log/PelnoraLog.txt";
}

bool Platform::prepareCrashTargets(const std::string &logPath, const std::string &serverName)
{
    return WideText::copy(crashLogPath, sizeof crashLogPath / sizeof crashLogPath[0], WideText::fromUtf8(logPath))
        && WideText::copy(crashPipeName, sizeof crashPipeName / sizeof crashPipeName[0], pipeName(serverName))
        && processUser(GetCurrentProcess(), &crashUser);
}

SendStatus Platform::sendCrashMessage(const char *data, size_t size, int waitMs)
{
    // One deadline serves as connect limit and as latest, so the whole exchange is bounded by
    // waitMs, not twice that.
    const ULONGLONG deadline = GetTickCount64() + DWORD(waitMs);
    return sendTo(crashPipeName, crashUser, data, size, deadline, DWORD(waitMs), deadline);
}

// The caller must own room writable bytes directly in front of data: a line break may be put
// there, so that text and break go out in one write without a copy.
bool Platform::appendToLog(char *data, size_t size, size_t room)
{
    if (crashLogPath[0] == L'\0')
        return false;
    // Shared for reading and writing: the application's own handle has the
    // log open for writing, and may keep it so while it crashes.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(crashLogPath, FILE_APPEND_DATA | FILE_READ_DATA, share, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool canRead = file != INVALID_HANDLE_VALUE;
    // The log may allow appending but not reading. It is then opened again without read access,
    // and the check of its last byte is skipped.
    if (!canRead)
        file = CreateFileW(crashLogPath, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER fileSize;
    // Starts as a line break so that an empty or unreadable log gets no extra one.
    char last = '\n';
    DWORD got = 0;
    if (canRead && GetFileSizeEx(file, &fileSize) && fileSize.QuadPart > 0) {
        LARGE_INTEGER at;
        at.QuadPart = fileSize.QuadPart - 1;
        // Moving the file pointer to read the last byte (byte 119 of 120) does not affect the
        // write: with append access alone, data goes to the end of the file.
        if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, &last, 1, &got, nullptr)
            && got == 1 && last != '\n' && room >= 2) {
            data -= 2;
            size += 2;
            data[0] = '\r';
            data[1] = '\n';
        }
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, data, DWORD(size), &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

void Platform::utcNow(int64_t *epochSeconds, int *milliseconds)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The two 32-bit halves are joined by shifting. After the change of epoch below, 1500 ms come
    // out as 1 second and 500 milliseconds.
    const uint64_t ticks = uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    // 100 ns ticks since 1601.
    const uint64_t ms = ticks / 10000 - 11644473600000ULL;
    *epochSeconds = int64_t(ms / 1000);
    *milliseconds = int(ms % 1000);
}

uint64_t Platform::processId()
{
    return GetCurrentProcessId();
}

uint64_t Platform::threadId()
{
    return GetCurrentThreadId();
}

void Platform::sleepMs(int ms)
{
    Sleep(DWORD(ms));
}

void Platform::resolveModules(const uint64_t *pcs, int count, Module *modules)
{
    // Before ModuleTable::install the table is empty, and each address comes back as module "?"
    // with itself as the offset.
    ModuleTable::resolve(pcs, count, modules);
}

const char *Platform::lineEnd()
{
    // The same two bytes that appendToLog puts before its text when the log ends in an unfinished
    // line.
    return "\r\n";
}

} // namespace pelnora
