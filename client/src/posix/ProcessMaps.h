#pragma once

#include "../Platform.h"

#include <cstddef>
#include <cstdint>

namespace pelnora {

// Finds the module of each address in /proc/self/maps, read with plain
// system calls into fixed buffers (async-signal-safe, unlike dladdr).
class ProcessMaps
{
public:
    // The offset is from the module's first mapping (file offset 0): for an
    // ELF file, the address addr2line wants is that plus the virtual address
    // of its first PT_LOAD segment (0 for shared objects and PIE programs).
    static void resolve(const uint64_t *pcs, int count, Platform::Module *modules);
    // The permissions ("rwxp") of the mapping that holds the address; false
    // when none does. Any thread may call it at any time, in a signal handler too.
    static bool permissions(uint64_t address, char perms[4]);

private:
    struct Mapping
    {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t fileOffset = 0;
        char perms[4] = {'-', '-', '-', '-'};
        const char *path = nullptr; // inside the line; "" for anonymous memory
        size_t pathLength = 0;
    };
    struct ModuleStart
    {
        char basePath[512];
        size_t basePathLength = 0;
        uint64_t base = 0;
        uint64_t readableSize = 0; // of the first mapping, when it may be read
    };

    // Calls visit(mapping) for each line of /proc/self/maps, with buffers on
    // the caller's stack; stops when it returns false.
    template <typename Visit>
    static void scan(Visit visit);
    static bool parse(const char *line, size_t length, Mapping *mapping);
    static void apply(const Mapping &mapping, ModuleStart &scan, const uint64_t *pcs, int count,
                      Platform::Module *modules);
    static void setName(Platform::Module &module, const char *path, size_t length);
};

} // namespace pelnora
