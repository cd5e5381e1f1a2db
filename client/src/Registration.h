#pragma once

#include "pelnora/CrashFields.h"

#include <cstdint>
#include <string>

namespace pelnora {

// The message that asks the daemon to watch this process: its id, its main
// thread's, how long that thread may stop taking window messages before it
// counts as hung, and the report's fields, as the crash message has them.
// The daemon dispatches on the words "crash" and "quit" anywhere in a text,
// and one that does not know this message must ignore it: so neither word
// appears in it, a value's "c" or "q" that would begin one is written as a
// JSON escape (\u0063, \u0071).
class Registration
{
public:
    // Empty when the proxy fields alone are too long for the daemon.
    static std::string render(const CrashFields &fields, uint64_t processId, uint64_t mainThreadId, int hangMs);
    // What the process sends as it ends by itself.
    static std::string renderEnding(uint64_t processId);
    // The text with every "crash" and "quit" broken by an escape.
    static std::string withoutDispatchWords(std::string json);
};

} // namespace pelnora
