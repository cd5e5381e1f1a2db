#pragma once

#include <windows.h>

#include <cstdint>

namespace pelnora {

// Walks an x64 thread's stack from a CONTEXT with the modules' unwind data
// (RtlLookupFunctionEntry, RtlVirtualUnwind). Runs on the thread whose stack
// it walks, and reads only inside that stack's bounds.
class StackWalk
{
public:
    static int walk(const CONTEXT &start, uint64_t *pcs, int max);
};

} // namespace pelnora
