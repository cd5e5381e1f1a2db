#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelnora {

// The files the crash path needs for a report it leaves in the daemon's
// outbox (LeftReport): the outbox's own, and the log to copy. One source
// per platform, chosen by CMake. prepare runs in a normal context, at
// install; everything else is crash context (no allocation, no lock, on
// POSIX only async-signal-safe calls).
class OutboxFile
{
public:
    // A file descriptor or a HANDLE.
    using Handle = intptr_t;
    static constexpr Handle none = -1;

    // The outbox of the daemon that sends this log, and the log's own path,
    // kept in the form the crash path uses. False (and the crash path
    // leaves nothing) when they do not fit.
    static bool prepare(const std::string &logPath);
    static bool isPrepared();

    // Makes the outbox when it is not there yet.
    static bool makeFolder();
    // A new file "<stem>.report.part" for writing; none when it cannot be
    // made or is there already.
    static Handle create(const char *stem);
    // Renames the finished file to "<stem>.report", never over another one.
    static bool commit(const char *stem);
    // Removes the ".part" file of a report that could not be written whole.
    static void discard(const char *stem);

    static Handle openLog();
    static uint64_t size(Handle file);
    // Up to `size` bytes from `offset`; 0 at the end or on an error.
    static size_t readAt(Handle file, uint64_t offset, char *data, size_t size);
    static bool write(Handle file, const char *data, size_t size);
    static void close(Handle file);
};

} // namespace pelnora
