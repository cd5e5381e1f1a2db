#include "AppHooks.h"

#include "ThreadModes.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string handlerKind;
char *guardPage = nullptr;
const size_t pageSize = 4096;
int *volatile nullTarget = nullptr;

void say(const char *line, size_t size)
{
    (void)!write(STDERR_FILENO, line, size);
}

void ownHandler(int sig, siginfo_t *info, void *)
{
    static const char line[] = "crash-example: the application's own handler ran\n";
    say(line, sizeof line - 1);
    char *address = static_cast<char *>(info->si_addr);
    if (guardPage && address >= guardPage && address < guardPage + pageSize) {
        // Opened on demand: the access is tried again and works.
        mprotect(guardPage, pageSize, PROT_READ | PROT_WRITE);
        return;
    }
    if (handlerKind == "_exit")
        _exit(70);
    if (handlerKind == "exit")
        std::exit(71);
    if (handlerKind == "return")
        return;
    // Hand the fault to the default action, which ends the process with it.
    signal(sig, SIG_DFL);
    if (handlerKind == "reraise")
        raise(sig);
}

// The first instruction of spinAtEntry jumps to itself: a signal stops the
// program exactly at the function's start, one byte after beforeSpin.
#if defined(__x86_64__)
extern "C" void beforeSpin();
extern "C" void spinAtEntry();
asm(".text\n"
    ".globl beforeSpin\n.type beforeSpin, @function\n"
    "beforeSpin:\n    .cfi_startproc\n    ret\n    .cfi_endproc\n.size beforeSpin, .-beforeSpin\n"
    ".globl spinAtEntry\n.type spinAtEntry, @function\n"
    "spinAtEntry:\n    .cfi_startproc\n    jmp spinAtEntry\n    .cfi_endproc\n.size spinAtEntry, .-spinAtEntry\n");
#else
volatile bool spinning = true;
void spinAtEntry()
{
    while (spinning) {
    }
}
#endif

void crashInAlarm(int)
{
    *nullTarget = 11;
}

// The application's own signal handler faults, interrupting the program.
void crashInSignalHandler()
{
    signal(SIGALRM, &crashInAlarm);
    alarm(1);
    spinAtEntry();
}

} // namespace

namespace AppHooks {

bool installOwnHandler(const std::string &kind)
{
    if (kind != "default" && kind != "reraise" && kind != "_exit" && kind != "exit" && kind != "return")
        return false;
    handlerKind = kind;
    struct sigaction action = {};
    action.sa_sigaction = &ownHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, nullptr) == 0;
}

bool makeRecoveredFault()
{
    void *page = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false;
    guardPage = static_cast<char *>(page);
    volatile char *touch = guardPage;
    touch[8] = 1;
    return touch[8] == 1;
}

bool faultInVforkChild()
{
    const pid_t child = vfork();
    if (child == 0) {
        *nullTarget = 3;
        _exit(1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status);
}

bool crashOnPlatform(const std::string &name)
{
    if (name != "signal-handler-crash")
        return ThreadModes::run(name);
    crashInSignalHandler();
    return true;
}

std::vector<std::string> utf8Arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void *loadPlugin(const std::string &path)
{
    void *plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin)
        std::fprintf(stderr, "crash-example: %s\n", dlerror());
    return plugin;
}

void *pluginFunction(void *plugin, const char *name)
{
    return dlsym(plugin, name);
}

unsigned long long pluginBase(void *, void *function)
{
    Dl_info info;
    return dladdr(function, &info) != 0 ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
}

bool holdLog(const std::string &path, bool)
{
    // Kept open on purpose until the process ends.
    return std::fopen(path.c_str(), "ab") != nullptr;
}

long long wallClockMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace AppHooks
