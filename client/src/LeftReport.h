#pragma once

#include "pelnora/CrashFields.h"

#include "JsonWriter.h"
#include "OutboxFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelnora {

// A crash report that no daemon took, left by the crash path in the
// daemon's outbox so that the next daemon sends it, in the form of the
// daemon's own kept reports: "<time>-<pid>-0.report" (a daemon numbers its
// own from 1), the line "PelnoraKeptReport 1", one line of JSON, then the
// log as the crash left it (its last maxLogBytes at most, after a line
// that says so). The JSON line's head is rendered in a normal context; the
// crash path adds the time and the log's size.
class LeftReport
{
public:
    static constexpr uint64_t maxLogBytes = 16 * 1024 * 1024;

    // Normal context: the JSON line up to its crash-time keys. The fields
    // object is the crash message's, with its cut fields, but neither the
    // proxy's user name nor its password: they never reach the disk, and
    // "proxyLogin" says the proxy wants them.
    static std::string renderHead(const CrashFields &fitted, const JsonWriter::Pairs &head,
                                  const JsonWriter::Pairs &tail, const std::string &logName);

    // Crash context: writes the report under a temporary name and renames
    // it, so a daemon never reads half of one. False when nothing was left.
    static bool leave(const std::string &head, int64_t epochSeconds, int milliseconds);

private:
    // Where the copy of a log longer than maxLogBytes starts.
    static uint64_t cutStart(OutboxFile::Handle log, uint64_t logSize);
    static bool writeHeader(OutboxFile::Handle out, const std::string &head, int64_t epochSeconds,
                            int milliseconds, uint64_t logSize, uint64_t from);
    static bool copyLog(OutboxFile::Handle log, uint64_t from, uint64_t size, OutboxFile::Handle out);
};

} // namespace pelnora
