#pragma once

#include <windows.h>

#include <cstdint>

namespace pelnora {

// Walks an x64 thread's stack from a CONTEXT with the modules' unwind data
// (RtlLookupFunctionEntry, RtlVirtualUnwind), reading only inside that
// stack's bounds (GetCurrentThreadStackLimits of the thread that faulted).
class StackWalk
{
public:
    struct Bounds
    {
        ULONG_PTR low = 0;
        ULONG_PTR high = 0;
    };

    static Bounds currentThread();
    static int walk(const CONTEXT &start, const Bounds &bounds, uint64_t *pcs, int max);
};

} // namespace pelnora
