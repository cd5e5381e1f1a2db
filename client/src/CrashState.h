#pragma once

#include "pelnora/pelnora.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelnora {

// What the crash path reads, made ready in a normal context: the rendered
// crash message with the head of the report it leaves in the outbox, the
// cause of a coming fault, and the gate that lets one fault per process
// report. Everything here outlives static destruction, so
// that a crash in a destructor after main() still finds it.
class CrashState
{
public:
    enum class Entry { First, SameThread, OtherThread };

    // One publication: both parts come from the same fields.
    struct Report
    {
        std::string message;
        // The kept report's header line up to its crash-time keys (LeftReport).
        std::string keptHead;
    };

    // Stores the report in the buffer the crash path does not read, then
    // makes it the current one in one atomic step. Normal context only;
    // false once a crash is being handled.
    static bool publish(const Report &report);
    // The current report, or null before the first publication. Crash context.
    static const Report *report();

    // The first caller owns the crash; later ones learn whether they are the
    // owner faulting again or another thread.
    static Entry enter(uint64_t threadId);
    static bool isCrashing();

    // A line about what led to the coming fault (an uncaught exception), as
    // Utf8::toLine writes it. Only the first thread that sets one keeps it,
    // and only that thread's report shows it. No allocation.
    static void setCause(uint64_t threadId, const char *text);
    // The cause this thread set, or "".
    static const char *causeOf(uint64_t threadId);

    // Bounded, so that the waits built on it cannot overflow.
    static void setDaemonWaitMs(int ms)
    {
        sDaemonWaitMs = ms < 0 ? 0 : ms > PELNORA_MAX_WAIT_MS ? PELNORA_MAX_WAIT_MS : ms;
    }
    static int daemonWaitMs() { return sDaemonWaitMs; }
    // How long a thread that faults while another reports waits for that
    // report to end the process: the owner's wait for the daemon, and room
    // for writing the trace.
    static int ownerWaitMs() { return sDaemonWaitMs + 8000; }

private:
    static std::atomic<uint64_t> sOwner;
    static std::atomic<uint64_t> sCauseThread;
    static char sCause[512];
    static int sDaemonWaitMs;
};

} // namespace pelnora
