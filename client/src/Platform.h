#pragma once

#include "pelnora/DaemonClient.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelnora {

// The operating system's side of the library; one source file per platform,
// chosen by CMake. Functions marked "crash context" allocate nothing, take
// no lock, and on POSIX systems call only async-signal-safe functions.
class Platform
{
public:
    struct Module
    {
        char name[128]; // file name, without folders; "?" when unknown
        uint64_t offset; // from the module's load address
        // Where the image is mapped, and how many bytes from there may be
        // read; both 0 when unknown.
        uint64_t base;
        uint64_t readableSize;
    };

    // Normal context.
    // Writes the bytes (none: only connects) and waits for the daemon's close.
    static SendStatus send(const std::string &bytes, const DaemonAddress &address);
    // Connects and closes at once: true when a daemon listens.
    static bool probe(const DaemonAddress &address);
    // Starts the daemon from the program's own folder, detached, and waits
    // until it listens (true), or it ended or the wait ran out (false): the
    // daemon says so itself, with no looks at fixed steps.
    static bool startDaemon(int waitMs);
    // A daemon of this user listens, and its watch list names this process.
    static bool isWatched(const DaemonAddress &address);
    static std::string defaultLogPath();
    // Keeps the log path and the server's address in the form the crash path
    // uses them.
    static bool prepareCrashTargets(const std::string &logPath, const std::string &serverName);

    // Crash context.
    static SendStatus sendCrashMessage(const char *data, size_t size, int waitMs);
    // Appends the bytes in one write, opened with the sharing the
    // application's own handle allows. `room` bytes before `data` are free
    // for a line break when the log does not end with one.
    static bool appendToLog(char *data, size_t size, size_t room);
    static void utcNow(int64_t *epochSeconds, int *milliseconds);
    static uint64_t processId();
    static uint64_t threadId();
    static void sleepMs(int ms);
    static void resolveModules(const uint64_t *pcs, int count, Module *modules);
    static const char *lineEnd();
};

} // namespace pelnora
