#include "ProcessMaps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pelnora {

namespace {

const char *readHex(const char *at, const char *end, uint64_t *value)
{
    *value = 0;
    const char *begin = at;
    for (; at < end; ++at) {
        const char c = *at;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        *value = (*value << 4) | uint64_t(digit);
    }
    return at == begin ? nullptr : at;
}

const char *skipField(const char *at, const char *end)
{
    while (at < end && *at != ' ')
        ++at;
    while (at < end && *at == ' ')
        ++at;
    return at;
}

} // namespace

// "start-end perms offset dev inode   path"
bool ProcessMaps::parse(const char *line, size_t length, Mapping *mapping)
{
    const char *end = line + length;
    const char *at = readHex(line, end, &mapping->start);
    if (!at || at >= end || *at != '-')
        return false;
    at = readHex(at + 1, end, &mapping->end);
    if (!at)
        return false;
    at = skipField(at, end);
    for (size_t i = 0; i < sizeof mapping->perms && at + i < end && at[i] != ' '; ++i)
        mapping->perms[i] = at[i];
    at = skipField(at, end);
    at = readHex(at, end, &mapping->fileOffset);
    if (!at)
        return false;
    at = skipField(skipField(skipField(at, end), end), end); // offset, dev, inode
    size_t pathLength = size_t(end - at);
    static const char deleted[] = " (deleted)";
    const size_t deletedLength = sizeof deleted - 1;
    if (pathLength > deletedLength && std::memcmp(end - deletedLength, deleted, deletedLength) == 0)
        pathLength -= deletedLength;
    mapping->path = at;
    mapping->pathLength = pathLength;
    return true;
}

void ProcessMaps::setName(Platform::Module &module, const char *path, size_t length)
{
    size_t from = length;
    while (from > 0 && path[from - 1] != '/')
        --from;
    size_t size = length - from;
    if (size == 0) {
        path = "?";
        from = 0;
        size = 1;
    }
    if (size >= sizeof module.name)
        size = sizeof module.name - 1;
    std::memcpy(module.name, path + from, size);
    module.name[size] = '\0';
}

void ProcessMaps::apply(const Mapping &mapping, ModuleStart &scan, const uint64_t *pcs, int count,
                        Platform::Module *modules)
{
    // A module's first mapping starts its image: remember where.
    if (mapping.fileOffset == 0 && mapping.pathLength > 0 && mapping.pathLength < sizeof scan.basePath) {
        std::memcpy(scan.basePath, mapping.path, mapping.pathLength);
        scan.basePathLength = mapping.pathLength;
        scan.base = mapping.start;
        scan.readableSize = mapping.perms[0] == 'r' ? mapping.end - mapping.start : 0;
    }
    const bool sameModule = mapping.pathLength > 0 && mapping.pathLength == scan.basePathLength
                            && std::memcmp(mapping.path, scan.basePath, mapping.pathLength) == 0;
    const uint64_t base = sameModule ? scan.base : mapping.start - mapping.fileOffset;
    for (int i = 0; i < count; ++i) {
        if (pcs[i] < mapping.start || pcs[i] >= mapping.end)
            continue;
        setName(modules[i], mapping.path, mapping.pathLength);
        if (mapping.pathLength == 0)
            continue;
        modules[i].offset = pcs[i] - base;
        modules[i].base = base;
        modules[i].readableSize = sameModule ? scan.readableSize : 0;
    }
}

template <typename Visit>
void ProcessMaps::scan(Visit visit)
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[1024];
    char chunk[4096];
    size_t lineLength = 0;
    bool more = true;
    while (more) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && more; ++i) {
            if (chunk[i] != '\n') {
                // A longer line keeps its start; only the path's end is lost.
                if (lineLength < sizeof line)
                    line[lineLength++] = chunk[i];
                continue;
            }
            Mapping mapping;
            if (parse(line, lineLength, &mapping))
                more = visit(mapping);
            lineLength = 0;
        }
    }
    close(fd);
}

void ProcessMaps::resolve(const uint64_t *pcs, int count, Platform::Module *modules)
{
    for (int i = 0; i < count; ++i) {
        modules[i].name[0] = '?';
        modules[i].name[1] = '\0';
        modules[i].offset = pcs[i];
        modules[i].base = 0;
        modules[i].readableSize = 0;
    }
    ModuleStart state;
    scan([&](const Mapping &mapping) {
        apply(mapping, state, pcs, count, modules);
        return true;
    });
}

bool ProcessMaps::permissions(uint64_t address, char perms[4])
{
    bool found = false;
    scan([&](const Mapping &mapping) {
        if (address < mapping.start || address >= mapping.end)
            return true;
        for (size_t i = 0; i < sizeof mapping.perms; ++i)
            perms[i] = mapping.perms[i];
        found = true;
        return false;
    });
    return found;
}

} // namespace pelnora
