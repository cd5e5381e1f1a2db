#pragma once

#include "../Platform.h"

#include <cstddef>
#include <cstdint>

namespace pelnora {

// Finds the module of each address in /proc/self/maps, read with plain
// system calls into fixed buffers (async-signal-safe, unlike dladdr). A line
// is taken as it streams by: a path of any length keeps its file name.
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
    // Every byte of [address, address + size) lies in a readable mapping.
    static bool isReadable(uint64_t address, uint64_t size);

private:
    struct Mapping
    {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t fileOffset = 0;
        char perms[4] = {'-', '-', '-', '-'};
        // The file's device and inode (0 for memory of no file).
        uint64_t deviceMajor = 0;
        uint64_t deviceMinor = 0;
        uint64_t inode = 0;
        bool hasPath = false; // a file, or a name such as [heap]
        // The path's last part, without " (deleted)".
        const char *name = nullptr;
        size_t nameLength = 0;
    };
    struct ModuleStart
    {
        bool known = false;
        uint64_t deviceMajor = 0;
        uint64_t deviceMinor = 0;
        uint64_t inode = 0;
        uint64_t base = 0;
        uint64_t readableSize = 0; // of the first mapping, when it may be read
    };

    // Calls visit(mapping) for each line of /proc/self/maps, with buffers on
    // the caller's stack; stops when it returns false.
    template <typename Visit>
    static void scan(Visit visit);
    // The fields before the path: "start-end perms offset dev inode".
    static bool parseFields(const char *fields, size_t length, Mapping *mapping);
    static void apply(const Mapping &mapping, ModuleStart &scan, const uint64_t *pcs, int count,
                      Platform::Module *modules);
    static void setName(Platform::Module &module, const Mapping &mapping);
};

} // namespace pelnora
