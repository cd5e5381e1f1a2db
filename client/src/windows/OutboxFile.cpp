// Windows side of the outbox: <LocalAppData>\Pelnora\outbox, the per-user
// folder where the daemon keeps its reports (Qt's GenericDataLocation).
#include "../OutboxFile.h"

#include "UserFolder.h"
#include "WideText.h"

#include <windows.h>

namespace pelnora {

namespace {

// Room after the outbox for "\", the stem and ".report.part".
const size_t nameRoom = 96;
const size_t folderRoom = 2048;

// Static buffers, so that paths are composed without allocation. prepare() fills the first three;
// the last two are scratch that create(), commit() and discard() each overwrite, so calls must not
// overlap.
wchar_t pelnoraFolder[folderRoom];
wchar_t outboxFolder[folderRoom];
wchar_t logPath[2048];
wchar_t partPath[folderRoom + nameRoom];
wchar_t reportPath[folderRoom + nameRoom];

// Returns the index of the terminator, where the next append continues. Text that doesn't fit in
// `end` characters is cut.
size_t append(wchar_t *out, size_t at, const wchar_t *text, size_t end)
{
    while (*text && at + 1 < end)
        out[at++] = *text++;
    out[at] = L'\0';
    return at;
}

// "<outbox>\<stem>.report", and the same with ".part"; the stem is ASCII.
void composePaths(const char *stem)
{
    const size_t end = sizeof reportPath / sizeof reportPath[0];
    size_t size = append(reportPath, 0, outboxFolder, end);
    size = append(reportPath, size, L"\\", end);
    // sizeof counts the terminator, so 13 characters stay free and a long stem is cut rather than
    // the suffix. With room for 2144, the stem stops at index 2131 and the suffix's terminator
    // lands on 2143, the last one.
    for (size_t i = 0; stem[i] && size + sizeof ".report.part" < end; ++i)
        reportPath[size++] = wchar_t(stem[i]);
    size = append(reportPath, size, L".report", end);
    append(partPath, append(partPath, 0, reportPath, end), L".part", end);
}

HANDLE handleOf(OutboxFile::Handle file)
{
    return reinterpret_cast<HANDLE>(file);
}

OutboxFile::Handle fileOf(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? OutboxFile::none : reinterpret_cast<OutboxFile::Handle>(handle);
}

bool makeDirectory(const wchar_t *path)
{
    return CreateDirectoryW(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

bool OutboxFile::prepare(const std::string &log)
{
    const std::wstring pelnora = UserFolder::pelnora();
    // Cleared first and filled last, because isPrepared() looks at this buffer alone: a failure in
    // an earlier step leaves it empty.
    outboxFolder[0] = L'\0';
    return !pelnora.empty() && !log.empty()
           && WideText::copy(logPath, sizeof logPath / sizeof logPath[0], WideText::fromUtf8(log))
           && WideText::copy(pelnoraFolder, folderRoom, pelnora)
           && WideText::copy(outboxFolder, folderRoom, pelnora + L"\\outbox");
}

bool OutboxFile::isPrepared()
{
    return outboxFolder[0] != L'\0';
}

// Folders made so inherit the ACL of the user's profile.
bool OutboxFile::makeFolder()
{
    // The parent comes first, as CreateDirectoryW makes only the last folder of a path.
    return makeDirectory(pelnoraFolder) && makeDirectory(outboxFolder);
}

OutboxFile::Handle OutboxFile::create(const char *stem)
{
    composePaths(stem);
    // CREATE_NEW fails if the part file already exists, and a share mode of 0 keeps others from
    // opening it while it is written.
    return fileOf(CreateFileW(partPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool OutboxFile::commit(const char *stem)
{
    // Takes the stem given to create(), whose handle must be closed by now: it shares nothing, so
    // the move would fail while it is open.
    composePaths(stem);
    // Without MOVEFILE_REPLACE_EXISTING: never over another report.
    return MoveFileExW(partPath, reportPath, 0);
}

void OutboxFile::discard(const char *stem)
{
    composePaths(stem);
    DeleteFileW(partPath);
}

// Shared as the application's own handle allows, as the trace was appended.
OutboxFile::Handle OutboxFile::openLog()
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return fileOf(CreateFileW(logPath, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

uint64_t OutboxFile::size(Handle file)
{
    LARGE_INTEGER size;
    // An empty file and a failed query both give 0.
    return GetFileSizeEx(handleOf(file), &size) && size.QuadPart > 0 ? uint64_t(size.QuadPart) : 0;
}

size_t OutboxFile::readAt(Handle file, uint64_t offset, char *data, size_t size)
{
    // The offset travels with the call, so reads don't depend on the file pointer. 0x100000010
    // splits into Offset 0x10 and OffsetHigh 1. A failure and the end of the file both return 0,
    // and one call reads at most 256 MiB.
    OVERLAPPED at = {};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : DWORD(size);
    return ReadFile(handleOf(file), data, chunk, &got, &at) ? size_t(got) : 0;
}

bool OutboxFile::write(Handle file, const char *data, size_t size)
{
    while (size > 0) {
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : DWORD(size);
        DWORD written = 0;
        // A write that succeeds with 0 bytes counts as a failure, or the loop would never end.
        if (!WriteFile(handleOf(file), data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

void OutboxFile::close(Handle file)
{
    // Accepts `none`, so a failed create() or openLog() needs no check before closing.
    if (file != none)
        CloseHandle(handleOf(file));
}

} // namespace pelnora
