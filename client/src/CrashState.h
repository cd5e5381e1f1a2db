#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace pelnora {

// What the crash path reads, made ready in a normal context: the rendered
// crash message, and the gate that lets one fault per process report.
class CrashState
{
public:
    enum class Entry { First, SameThread, OtherThread };

    // Renders nothing itself: stores the message in the buffer the crash path
    // does not read, then makes it the current one in one atomic step. Normal
    // context only; false once a crash is being handled.
    static bool publish(const std::string &message);
    // The current message. Crash context.
    static const std::string &message();

    // The first caller owns the crash; later ones learn whether they are the
    // owner faulting again or another thread.
    static Entry enter(uint64_t threadId);
    static bool isCrashing();

    // A line about what led to the fault (an uncaught exception), kept until
    // the fault's handler writes the trace. No allocation.
    static void setCause(const char *text);
    static const char *cause();

    static void setDaemonWaitMs(int ms) { sDaemonWaitMs = ms; }
    static int daemonWaitMs() { return sDaemonWaitMs; }

private:
    static std::mutex sPublishMutex;
    static std::string sSlots[2];
    static std::atomic<int> sCurrent;
    static std::atomic<uint64_t> sOwner;
    static char sCause[512];
    static int sDaemonWaitMs;
};

} // namespace pelnora
