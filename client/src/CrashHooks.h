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
};

} // namespace pelnora
