#pragma once

namespace pelnora {

// The platform's crash entry points (signals or exception filters, the C++
// runtime's hooks), one source file per platform. Each entry builds a
// CrashReporter::Fault and hands the fault on afterwards.
class CrashHooks
{
public:
    static bool install();
    // Prepares the calling thread for a stack overflow; returns what
    // releaseThread() frees (may be null), and whether it worked.
    static void *equipThread(bool *ok);
    static void releaseThread(void *stack);
    // A fault the program itself tells of (a fatal error, the C runtime's
    // abort): the calling thread's trace from here, and the report, once per
    // process. False when another fault owns the report. Crash context.
    static bool reportHere(const char *what);
    // Ends the process at once with the code. Crash context.
    [[noreturn]] static void terminate(unsigned int exitCode);
    // Ends the process after a C runtime event (PELNORA_EVENT_*) as the
    // platform's runtime would without a handler. Crash context.
    [[noreturn]] static void runtimeExit(int event);
};

} // namespace pelnora
