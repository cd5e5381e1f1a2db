#include "StackWalk.h"

namespace pelnora {

namespace {

// The walk moves up from the faulting frame, through committed stack only.
bool onStack(DWORD64 address, const StackWalk::Bounds &bounds)
{
    return address >= bounds.low && address + 8 <= bounds.high;
}

} // namespace

StackWalk::Bounds StackWalk::currentThread()
{
    Bounds bounds;
    GetCurrentThreadStackLimits(&bounds.low, &bounds.high);
    return bounds;
}

int StackWalk::walk(const CONTEXT &start, const Bounds &bounds, uint64_t *pcs, int max)
{
    static CONTEXT context; // only the thread that owns the crash walks
    context = start;
    int count = 0;
    // A call through a null pointer faults at address 0: frame #0 is 0, and
    // the caller's return address is on top of the stack, as for a leaf.
    while (count < max && (context.Rip != 0 || count == 0)) {
        const DWORD64 pc = context.Rip;
        pcs[count++] = pc;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(pc, &imageBase, nullptr);
        if (function) {
            PVOID handlerData = nullptr;
            DWORD64 establisherFrame = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, pc, function, &context, &handlerData,
                             &establisherFrame, nullptr);
        } else {
            // A leaf function: the return address is on top of the stack.
            if (!onStack(context.Rsp, bounds))
                break;
            context.Rip = *reinterpret_cast<const DWORD64 *>(context.Rsp);
            context.Rsp += 8;
        }
        if (!onStack(context.Rsp, bounds))
            break;
    }
    return count;
}

} // namespace pelnora
