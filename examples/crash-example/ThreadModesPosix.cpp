/*
 * Turns a mode name into a thread experiment. The overflow modes start a thread, here or through a
 * function looked up in a library, and wait for it. The probe modes share one Probe between two
 * threads: the new thread records its alternate signal stack there and ends in the way asked for,
 * and the starter joins it before it reads the record and searches the process's memory map for
 * that stack.
 */
#include "ThreadModes.h"

#include "../foreign-threads/ForeignThreads.h"
#include "CrashModes.h"

#include <pelnora/CrashHandler.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

void *overflowingThread(void *)
{
    CrashModes::crash("stack-overflow");
    return nullptr;
}

// A plain pthread_create, with no guard.
void overflowOnOwnThread()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &overflowingThread, nullptr) != 0) {
        std::fputs("crash-example: no thread could be started\n", stderr);
        return;
    }
    // Without the join the caller could go on and end the process before the overflow happens.
    pthread_join(thread, nullptr);
}

std::string programFolder()
{
    // readlink adds no terminating zero, so the string is built from the returned size.
    // "/opt/demo/app" gives "/opt/demo".
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        return ".";
    const std::string program(path, size_t(size));
    return program.substr(0, program.rfind('/'));
}

void overflowInLibrary(void *library)
{
    if (!library) {
        std::fprintf(stderr, "crash-example: %s\n", dlerror());
        return;
    }
    // decltype takes only the function's type; the address comes from dlsym, so the call goes to
    // the library behind this handle.
    const auto overflow =
        reinterpret_cast<decltype(&foreignOverflowOnThread)>(dlsym(library, "foreignOverflowOnThread"));
    if (!overflow || overflow() != 0)
        std::fputs("crash-example: the library started no thread\n", stderr);
}

struct Probe
{
    std::string end;
    stack_t seen = {};
    std::atomic<bool> ready{false};
};

void *probeThread(void *raw)
{
    Probe &probe = *static_cast<Probe *>(raw);
    // The guard's scope closes before sigaltstack asks, so the "guard" ending records what is left
    // once the guard is destroyed.
    if (probe.end == "guard") {
        pelnora::CrashHandler::ThreadGuard guard;
    }
    sigaltstack(nullptr, &probe.seen);
    // Set after seen is filled, so that a cancellation sent once this is true cannot come before
    // the record.
    probe.ready = true;
    if (probe.end == "exit")
        pthread_exit(nullptr);
    if (probe.end == "cancel") {
        // pause is a cancellation point; the loop goes back to it if a signal handler returns.
        for (;;)
            pause();
    }
    return nullptr;
}

// Whether the read-write range that begins at the stack's lowest address is
// still in the map. Only what is mapped there counts: another thread may
// take the freed range at once, and its reservation is no stack of ours.
bool isStillMapped(const stack_t &stack)
{
    // A map that cannot be opened counts as still mapped, so "unmapped" is never printed on a
    // guess.
    FILE *maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return true;
    const uintptr_t low = reinterpret_cast<uintptr_t>(stack.ss_sp);
    const uintptr_t high = low + stack.ss_size;
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        // For a stack at 0x7000 of 0x2000 bytes, "7000-a000 rw-p" matches, while "7000-9000 ---p"
        // does not.
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, permissions) == 3)
            found = start == low && high <= end && permissions[0] == 'r' && permissions[1] == 'w';
    }
    std::fclose(maps);
    return found;
}

bool waitUntilReady(const Probe &probe)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!probe.ready && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return probe.ready;
}

bool isEnding(const std::string &end)
{
    return end == "return" || end == "exit" || end == "cancel" || end == "guard";
}

void probeAltStack(const std::string &end)
{
    Probe probe;
    probe.end = end;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &probeThread, &probe) != 0) {
        std::fputs("crash-example: no thread could be started\n", stderr);
        return;
    }
    if (end == "cancel" && (!waitUntilReady(probe) || pthread_cancel(thread) != 0))
        std::fputs("crash-example: the thread could not be cancelled\n", stderr);
    void *result = nullptr;
    pthread_join(thread, &result);
    if (end == "cancel" && result != PTHREAD_CANCELED)
        std::fputs("crash-example: the thread was not cancelled\n", stderr);
    // Another thread may take the range the stack left at once, as a malloc
    // arena's reservation does: here, one asks for that very range.
    const size_t reservationSize = probe.seen.ss_size;
    // Without MAP_FIXED the address is only a hint, so a stack that is still mapped is not
    // replaced. PROT_NONE keeps the reservation from passing for a stack in isStillMapped.
    void *reservation = reservationSize == 0 ? MAP_FAILED
                                             : mmap(probe.seen.ss_sp, reservationSize, PROT_NONE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe.seen.ss_flags & SS_DISABLE) {
        std::printf("crash-example: alternate stack of the thread: none\n");
    } else {
        std::printf("crash-example: alternate stack of the thread: %zu bytes\n", probe.seen.ss_size);
        std::printf("crash-example: that stack after the thread ended: %s\n",
                    isStillMapped(probe.seen) ? "mapped" : "unmapped");
    }
    // Released only after the map was read, so the range stays taken during the check.
    if (reservation != MAP_FAILED)
        munmap(reservation, reservationSize);
    std::fflush(stdout);
}

} // namespace

namespace ThreadModes {

bool run(const std::string &name)
{
    const std::string probePrefix = "thread-alt-stack-";
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The prefix
    // comparison runs before substr, which would throw on a name shorter than the prefix. True
    // means the name was known, even if no thread started.
    if (name == "thread-overflow")
        overflowOnOwnThread();
    else if (name == "library-thread-overflow")
        overflowInLibrary(dlopen("libforeign-threads.so", RTLD_NOW | RTLD_NOLOAD));
    else if (name == "loaded-library-thread-overflow")
        overflowInLibrary(dlopen((programFolder() + "/libforeign-threads-loaded.so").c_str(), RTLD_NOW));
    else if (name.compare(0, probePrefix.size(), probePrefix) == 0 && isEnding(name.substr(probePrefix.size())))
        probeAltStack(name.substr(probePrefix.size()));
    else
        return false;
    return true;
}

} // namespace ThreadModes
