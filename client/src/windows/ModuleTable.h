#pragma once

#include "../Platform.h"

#include <cstdint>

namespace pelnora {

// The modules of the process by address, taken at install and kept current
// from the loader's notifications, so that the crash path names a frame's
// module without the loader lock: another thread may hold that lock while
// it waits for a lock the crashing thread holds, and never let go.
class ModuleTable
{
public:
    // Normal context, once.
    static bool install();
    // Crash context: lock-free reads of the table.
    static void resolve(const uint64_t *pcs, int count, Platform::Module *modules);

private:
    static void add(uintptr_t base, uintptr_t size, const wchar_t *name, size_t length);
    static void remove(uintptr_t base);
    static void __stdcall onLoaderEvent(unsigned long reason, const void *data, void *context);
};

} // namespace pelnora
