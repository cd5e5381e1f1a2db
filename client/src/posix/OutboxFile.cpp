// POSIX side of the outbox: the folder "outbox" beside the log, as the
// daemon keeps its own reports there; only this user may read it.
#include "../OutboxFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelnora {

namespace {

// Room after the folder for "/", the stem and ".report.part".
const size_t nameRoom = 96;

// An empty outboxFolder marks the outbox as not prepared. The buffers are fixed and static, so the
// calls after prepare() build their paths without allocating.
char outboxFolder[PATH_MAX];
char logPath[PATH_MAX];
char partPath[PATH_MAX + nameRoom];
char reportPath[PATH_MAX + nameRoom];

// Copies until the text or the room ends and returns the new end, so calls chain. `end` counts the
// terminating NUL: with end 8, at most 7 characters stand in `out`. Needs at < end, as the NUL is
// written regardless.
size_t append(char *out, size_t at, const char *text, size_t end)
{
    while (*text && at + 1 < end)
        out[at++] = *text++;
    out[at] = '\0';
    return at;
}

// "<folder>/<stem>.report", and the same with ".part".
void composePaths(const char *stem)
{
    const size_t end = sizeof reportPath;
    size_t size = append(reportPath, 0, outboxFolder, end);
    size = append(reportPath, size, "/", end);
    // The stem alone is cut short when room runs out: the 13 bytes held back (12 characters and
    // the NUL) keep both suffixes whole.
    size = append(reportPath, size, stem, end - sizeof ".report.part");
    size = append(reportPath, size, ".report", end);
    append(partPath, append(partPath, 0, reportPath, end), ".part", end);
}

} // namespace

bool OutboxFile::prepare(const std::string &log)
{
    const size_t slash = log.rfind('/');
    // "app.log" gives "./outbox", "/app.log" gives "/outbox", "/a/b.log" gives "/a/outbox".
    const std::string folder =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string() : log.substr(0, slash);
    const std::string outbox = folder + "/outbox";
    if (log.empty() || log.size() >= sizeof logPath || outbox.size() >= sizeof outboxFolder
        || log.find('\0') != std::string::npos) {
        outboxFolder[0] = '\0';
        return false;
    }
    std::memcpy(logPath, log.c_str(), log.size() + 1);
    std::memcpy(outboxFolder, outbox.c_str(), outbox.size() + 1);
    return true;
}

bool OutboxFile::isPrepared()
{
    return outboxFolder[0] != '\0';
}

bool OutboxFile::makeFolder()
{
    return mkdir(outboxFolder, 0700) == 0 || errno == EEXIST;
}

OutboxFile::Handle OutboxFile::create(const char *stem)
{
    // O_EXCL makes an existing part file a failure instead of writing into it.
    composePaths(stem);
    int fd;
    do
        fd = open(partPath, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? none : Handle(fd);
}

bool OutboxFile::commit(const char *stem)
{
    // Composed anew from the stem, since the path buffers hold whichever stem came last: pass the
    // one given to create().
    composePaths(stem);
    // The stem is unique (the millisecond and this process), so rename(2),
    // which could replace a file, meets none.
    return rename(partPath, reportPath) == 0;
}

void OutboxFile::discard(const char *stem)
{
    composePaths(stem);
    unlink(partPath);
}

OutboxFile::Handle OutboxFile::openLog()
{
    const int fd = open(logPath, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? none : Handle(fd);
}

uint64_t OutboxFile::size(Handle file)
{
    struct stat status;
    return fstat(int(file), &status) == 0 && status.st_size > 0 ? uint64_t(status.st_size) : 0;
}

size_t OutboxFile::readAt(Handle file, uint64_t offset, char *data, size_t size)
{
    // pread leaves the file position alone. The result may be shorter than asked, and 0 means the
    // end of the file or an error alike.
    for (;;) {
        const ssize_t got = pread(int(file), data, size, off_t(offset));
        if (got >= 0)
            return size_t(got);
        if (errno != EINTR)
            return 0;
    }
}

bool OutboxFile::write(Handle file, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(int(file), data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as failure too, or the loop might never end.
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

void OutboxFile::close(Handle file)
{
    if (file != none)
        ::close(int(file));
}

} // namespace pelnora
