// POSIX side: the daemon's QLocalServer is a Unix socket named after the
// server in Qt's temporary folder.
#include "../Platform.h"

#include "ProcessMaps.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace pelnora {

namespace {

char crashSocketPath[sizeof(sockaddr_un::sun_path)];
char crashLogPath[PATH_MAX];

int64_t monotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the events until the deadline; false when it passed first.
bool waitFor(int fd, short events, int64_t deadline)
{
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool copyText(char *out, size_t capacity, const std::string &text)
{
    if (text.size() >= capacity || text.find('\0') != std::string::npos)
        return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Qt's QLocalServer takes a name that is not a path as one in
// QDir::tempPath(): TMPDIR, else /tmp.
std::string socketPath(const std::string &serverName)
{
    if (!serverName.empty() && serverName[0] == '/')
        return serverName;
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir == "/" ? "/" + serverName : dir + "/" + serverName;
}

// The daemon runs as this process's user. Anyone may make a socket under its
// name in a shared TMPDIR: one of another user gets nothing, not even the
// message's proxy password. SO_PEERCRED names the user that listened;
// getsockopt and geteuid are async-signal-safe.
bool isOwnUser(int fd)
{
    ucred peer;
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer
           && peer.uid == geteuid();
}

// A non-blocking connection to the socket of this process's user; -1 with
// the status on failure (Failed for another user's socket).
int connectTo(const char *path, int64_t deadline, SendStatus *failure)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    *failure = SendStatus::Failed;
    if (length == 0 || length >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path, length);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            if (isOwnUser(fd))
                return fd;
            close(fd);
            return -1;
        }
        // A full backlog answers EAGAIN; the connection must be tried again.
        if ((errno == EAGAIN || errno == EINTR) && monotonicMs() < deadline) {
            const timespec pause{0, 10 * 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR)
            *failure = SendStatus::NoDaemon;
        else if (errno == EAGAIN)
            *failure = SendStatus::TimedOut;
        close(fd);
        return -1;
    }
}

SendStatus writeAll(int fd, const char *data, size_t size, int64_t deadline)
{
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written > 0) {
            data += written;
            size -= size_t(written);
        } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return SendStatus::TimedOut;
        } else {
            return SendStatus::Failed;
        }
    }
    return SendStatus::Taken;
}

// The daemon answers nothing: it reads, then closes.
SendStatus waitForClose(int fd, int64_t deadline)
{
    char sink[256];
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline))
            return SendStatus::TimedOut;
        const ssize_t got = read(fd, sink, sizeof sink);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return SendStatus::Taken;
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return SendStatus::Failed;
    }
}

SendStatus sendTo(const char *path, const char *data, size_t size, int connectMs, int closeMs)
{
    SendStatus status = SendStatus::Failed;
    const int fd = connectTo(path, monotonicMs() + connectMs, &status);
    if (fd < 0)
        return status;
    const int64_t deadline = monotonicMs() + closeMs;
    status = writeAll(fd, data, size, deadline);
    if (status == SendStatus::Taken)
        status = waitForClose(fd, deadline);
    close(fd);
    return status;
}

std::string programFolder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    const std::string program(path, size_t(length));
    return program.substr(0, program.rfind('/'));
}

int openFileLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20))
        return 1 << 20;
    return int(limit.rlim_cur);
}

// The daemon writes a byte here once it listens, and the caller waits for
// it; the descriptor's number is passed in this variable.
const char listeningVariable[] = "PELNORA_LISTENING_FD";
const int listeningFd = 3;

// In the child that becomes the daemon: a session of its own, standard
// input, output and error on /dev/null, the pipe that says it listens as
// descriptor 3, and nothing else of the caller's open, so that a pipe or
// terminal of the caller ends when the caller does. `descriptorLimit`
// bounds the descriptors closed one by one where the kernel has no
// close_range (before 5.9).
bool detachFromCaller(int descriptorLimit, int listening)
{
    setsid();
    // Out of the way of standard input, output and error first.
    const int kept = fcntl(listening, F_DUPFD, listeningFd);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || kept < 0)
        return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null && dup2(null, fd) < 0)
            return false;
    }
    if (kept != listeningFd && dup2(kept, listeningFd) < 0)
        return false;
    if (syscall(SYS_close_range, unsigned(listeningFd + 1), ~0u, 0u) != 0) {
        for (int fd = listeningFd + 1; fd < descriptorLimit; ++fd)
            close(fd);
    }
    return true;
}

// The caller's environment, with the variable that names the pipe: made
// before the fork, where the child may not allocate.
std::vector<std::string> daemonEnvironment()
{
    std::vector<std::string> entries;
    const std::string name = std::string(listeningVariable) + "=";
    for (char **entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, name.c_str(), name.size()) != 0)
            entries.emplace_back(*entry);
    }
    entries.push_back(name + std::to_string(listeningFd));
    return entries;
}

// True once the daemon said it listens; false when it ended first (the
// pipe's end) or the wait ran out.
bool waitForListening(int fd, int waitMs)
{
    const int64_t deadline = monotonicMs() + waitMs;
    char said = 0;
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        const ssize_t got = read(fd, &said, 1);
        if (got == 1)
            return true;
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return false;
    }
}

} // namespace

SendStatus Platform::send(const std::string &bytes, const DaemonAddress &address)
{
    return sendTo(socketPath(address.serverName).c_str(), bytes.data(), bytes.size(),
                  address.connectTimeoutMs, address.closeTimeoutMs);
}

bool Platform::probe(const DaemonAddress &address)
{
    SendStatus status;
    const int fd = connectTo(socketPath(address.serverName).c_str(),
                             monotonicMs() + address.connectTimeoutMs, &status);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool Platform::startDaemon(int waitMs)
{
    const std::string daemon = programFolder() + "/PelnoraDaemon";
    if (access(daemon.c_str(), X_OK) != 0)
        return false;
    const int descriptorLimit = openFileLimit();
    std::vector<std::string> environment = daemonEnvironment();
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    char *const argv[] = {const_cast<char *>("PelnoraDaemon"), nullptr};
    int listening[2];
    if (pipe2(listening, O_CLOEXEC) != 0)
        return false;
    // Twice forked, in a session of its own: the daemon outlives this
    // program and never becomes its zombie. Between fork and exec only
    // async-signal-safe calls: the caller may have other threads.
    const pid_t child = fork();
    if (child < 0) {
        close(listening[0]);
        close(listening[1]);
        return false;
    }
    if (child == 0) {
        if (!detachFromCaller(descriptorLimit, listening[1]))
            _exit(1);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            execve(daemon.c_str(), argv, envp.data());
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    // Only the daemon holds the writing end now: its end is the pipe's.
    close(listening[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool listens =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 && waitForListening(listening[0], waitMs);
    close(listening[0]);
    return listens;
}

// The daemon watches no process here: one that is not its child leaves no
// exit status to read.
bool Platform::isWatched(const DaemonAddress &)
{
    return false;
}

std::string Platform::defaultLogPath()
{
    return std::string();
}

bool Platform::prepareCrashTargets(const std::string &logPath, const std::string &serverName)
{
    return copyText(crashLogPath, sizeof crashLogPath, logPath)
        && copyText(crashSocketPath, sizeof crashSocketPath, socketPath(serverName));
}

SendStatus Platform::sendCrashMessage(const char *data, size_t size, int waitMs)
{
    // One bound for the whole conversation.
    const int64_t deadline = monotonicMs() + waitMs;
    SendStatus status = SendStatus::Failed;
    const int fd = connectTo(crashSocketPath, deadline, &status);
    if (fd < 0)
        return status;
    status = writeAll(fd, data, size, deadline);
    if (status == SendStatus::Taken)
        status = waitForClose(fd, deadline);
    close(fd);
    return status;
}

bool Platform::appendToLog(char *data, size_t size, size_t room)
{
    if (crashLogPath[0] == '\0')
        return false;
    int fd = open(crashLogPath, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fd = open(crashLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Start on a line of its own.
    const off_t end = lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (end > 0 && pread(fd, &last, 1, end - 1) == 1 && last != '\n' && room >= 1) {
        --data;
        ++size;
        *data = '\n';
    }
    bool ok = true;
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        data += written;
        size -= size_t(written);
    }
    close(fd);
    return ok;
}

void Platform::utcNow(int64_t *epochSeconds, int *milliseconds)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *epochSeconds = now.tv_sec;
    *milliseconds = int(now.tv_nsec / 1000000);
}

uint64_t Platform::processId()
{
    return uint64_t(getpid());
}

uint64_t Platform::threadId()
{
    return uint64_t(syscall(SYS_gettid));
}

void Platform::sleepMs(int ms)
{
    timespec pause{ms / 1000, long(ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
}

void Platform::resolveModules(const uint64_t *pcs, int count, Module *modules)
{
    ProcessMaps::resolve(pcs, count, modules);
}

const char *Platform::lineEnd()
{
    return "\n";
}

} // namespace pelnora
