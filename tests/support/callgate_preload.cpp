// Preloaded into a daemon by CallGate: holds the daemon's first call of one
// kind on the server name ("rename", which puts its socket onto the name, or
// "unlink", which removes the name when it stops) until the test opens the
// gate, so that a race between two daemons stays open as long as the test
// needs. PELNORA_GATE_DIR names the gate's folder and PELNORA_GATE_CALL the
// call; without them every call goes straight through.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char serverName[] = "PelnoraDaemon";
// The gate gives way by itself after this long, so a test that dies leaves
// no process stuck behind it.
const int holdLimitMs = 60000;

std::atomic<bool> passed{false};

bool isServerName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, serverName) == 0;
}

void waitAtGate(const char *call, const char *path)
{
    const char *dir = std::getenv("PELNORA_GATE_DIR");
    const char *gated = std::getenv("PELNORA_GATE_CALL");
    if (!dir || !gated || std::strcmp(gated, call) != 0 || !path || !isServerName(path))
        return;
    if (passed.exchange(true))
        return;
    const std::string held = std::string(dir) + "/held";
    const std::string open = std::string(dir) + "/open";
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    // A gate whose folder has gone counts as open.
    for (int waited = 0; waited < holdLimitMs && ::access(open.c_str(), F_OK) != 0
                         && ::access(dir, F_OK) == 0;
         waited += 5)
        ::usleep(5000);
}

template<class Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int rename(const char *from, const char *to)
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    waitAtGate("rename", to);
    return real(from, to);
}

extern "C" int unlink(const char *path)
{
    static const auto real = next<int (*)(const char *)>("unlink");
    waitAtGate("unlink", path);
    return real(path);
}
