#pragma once

#include "TraceBuffer.h"

#include <cstddef>
#include <cstdint>

namespace pelnora {

// The crash path shared by the platforms: the trace into the log, then the
// prepared message to the daemon, or, when no daemon takes it, the report
// left in the outbox. Crash context only.
class CrashReporter
{
public:
    enum { MaxFrames = 64 };
    // Every line of the trace starts with it.
    static const char marker[];

    struct Fault
    {
        uint64_t threadId = 0;
        // "fault: ..." without marker and line end, filled by the platform.
        char description[384];
        size_t descriptionSize = 0;
        uint64_t pcs[MaxFrames];
        // The frame was stopped by a signal at pcs[i] itself (not a call
        // that returns there): its address is exact.
        bool interrupted[MaxFrames];
        int frameCount = 0;
    };

    // Writes the trace and sends the report; returns once the daemon has the
    // message, or the wait has run out and the report is left for later.
    static void report(const Fault &fault);
    // True for the thread that owns the crash report: the first to fault.
    // Another thread waits (bounded) for the owner's report to end the
    // process; the owner faulting again goes on at once. Either way false.
    static bool takeCrash(uint64_t threadId);

private:
    // When the crash happened, in UTC: the trace's time and the left report's.
    struct CrashTime
    {
        int64_t seconds = 0;
        int millis = 0;
    };

    static void waitForOwner();
    static size_t renderTrace(const Fault &fault, const CrashTime &time, char *out, size_t capacity);
    static void line(TraceBuffer &trace);
    static void writeModules(TraceBuffer &trace, int frameCount);
};

} // namespace pelnora
