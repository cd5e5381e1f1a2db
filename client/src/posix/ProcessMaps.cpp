/*
 * Streams the process's memory map line by line and answers questions about addresses from it. One
 * loop cuts each line into fields and a file name, and hands the resulting mapping to a visitor,
 * which decides whether to read on. Module lookup fills in defaults first, then lets the mappings
 * overwrite the entries they cover, carrying the current module's start from line to line. The
 * permission and readability queries stop as soon as the answer is settled.
 */
#include "ProcessMaps.h"

#include "../Utf8.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pelnora {

namespace {

// Stops at the first character that is no digit and returns its position, so that the caller can
// check the separator; null means no digit at all. "7f-" gives 0x7f and points at the '-'.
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

const char *readDecimal(const char *at, const char *end, uint64_t *value)
{
    *value = 0;
    const char *begin = at;
    for (; at < end && *at >= '0' && *at <= '9'; ++at)
        *value = *value * 10 + uint64_t(*at - '0');
    return at == begin ? nullptr : at;
}

// Called on the space after a number, it passes only the spaces; called on a field's start, it
// passes the field too.
const char *skipField(const char *at, const char *end)
{
    while (at < end && *at != ' ')
        ++at;
    while (at < end && *at == ' ')
        ++at;
    return at;
}

const char deleted[] = " (deleted)";
const size_t deletedLength = sizeof deleted - 1;

} // namespace

// "start-end perms offset major:minor inode"
bool ProcessMaps::parseFields(const char *fields, size_t length, Mapping *mapping)
{
    const char *end = fields + length;
    const char *at = readHex(fields, end, &mapping->start);
    if (!at || at >= end || *at != '-')
        return false;
    at = readHex(at + 1, end, &mapping->end);
    if (!at)
        return false;
    at = skipField(at, end);
    // The position stays at the start of the permissions, so the next skip steps over them.
    for (size_t i = 0; i < sizeof mapping->perms && at + i < end && at[i] != ' '; ++i)
        mapping->perms[i] = at[i];
    at = skipField(at, end);
    at = readHex(at, end, &mapping->fileOffset);
    if (!at)
        return false;
    at = readHex(skipField(at, end), end, &mapping->deviceMajor);
    if (!at || at >= end || *at != ':')
        return false;
    at = readHex(at + 1, end, &mapping->deviceMinor);
    if (!at)
        return false;
    return readDecimal(skipField(at, end), end, &mapping->inode) != nullptr;
}

void ProcessMaps::setName(Platform::Module &module, const Mapping &mapping)
{
    const char *name = mapping.name;
    size_t size = mapping.nameLength;
    if (size == 0) {
        name = "?";
        size = 1;
    }
    size = Utf8::wholePrefix(name, size, sizeof module.name - 1);
    std::memcpy(module.name, name, size);
    module.name[size] = '\0';
}

void ProcessMaps::apply(const Mapping &mapping, ModuleStart &scan, const uint64_t *pcs, int count,
                        Platform::Module *modules)
{
    // A module's first mapping starts its image: remember where. Its other
    // mappings are of the same file.
    if (mapping.fileOffset == 0 && mapping.hasPath) {
        scan.known = true;
        scan.deviceMajor = mapping.deviceMajor;
        scan.deviceMinor = mapping.deviceMinor;
        scan.inode = mapping.inode;
        scan.base = mapping.start;
        scan.readableSize = mapping.perms[0] == 'r' ? mapping.end - mapping.start : 0;
    }
    // Names such as [heap] share inode 0 and would match one another, so without an inode only the
    // mapping that set the base counts.
    const bool sameModule = mapping.hasPath && scan.known && mapping.inode == scan.inode
                            && mapping.deviceMajor == scan.deviceMajor && mapping.deviceMinor == scan.deviceMinor
                            && (mapping.inode != 0 || mapping.start == scan.base);
    // With a file's first mapping at 0x1000 and another at 0x3000 with file offset 0x1000, address
    // 0x3010 gets base 0x1000 and offset 0x2010. Start minus file offset would give base 0x2000,
    // so it serves only when no remembered start matches.
    const uint64_t base = sameModule ? scan.base : mapping.start - mapping.fileOffset;
    for (int i = 0; i < count; ++i) {
        if (pcs[i] < mapping.start || pcs[i] >= mapping.end)
            continue;
        setName(modules[i], mapping);
        // Memory without a path keeps the raw address as its offset, and base 0, as resolve set
        // them.
        if (!mapping.hasPath)
            continue;
        modules[i].offset = pcs[i] - base;
        modules[i].base = base;
        modules[i].readableSize = sameModule ? scan.readableSize : 0;
    }
}

// Each line goes through in one pass: the fields before the path into a
// short buffer, of the path only what follows its last '/', long enough for
// a file name and " (deleted)".
template <typename Visit>
void ProcessMaps::scan(Visit visit)
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const int fieldCount = 5;
    char fields[160];
    char name[NAME_MAX + deletedLength + 1];
    char chunk[4096];
    // The parsing state lives outside the read loop because a line may be split between two
    // chunks.
    size_t fieldsLength = 0;
    size_t nameLength = 0;
    int fieldsEnded = 0;
    bool inPath = false;
    bool nameCut = false;
    bool more = true;
    while (more) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && more; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                Mapping mapping;
                if (parseFields(fields, fieldsLength, &mapping)) {
                    mapping.hasPath = inPath;
                    size_t length = nameLength;
                    // A cut name does not end where the path ends, so its last bytes tell nothing
                    // about the suffix.
                    if (!nameCut && length > deletedLength
                        && std::memcmp(name + length - deletedLength, deleted, deletedLength) == 0)
                        length -= deletedLength;
                    // Points into this function's buffer, which the next line overwrites: a
                    // visitor must copy what it keeps.
                    mapping.name = name;
                    mapping.nameLength = length;
                    more = visit(mapping);
                }
                fieldsLength = nameLength = 0;
                fieldsEnded = 0;
                inPath = nameCut = false;
            } else if (!inPath && fieldsEnded < fieldCount) {
                if (c == ' ') {
                    // Only the first space of a run ends a field and is stored.
                    if (fieldsLength > 0 && fields[fieldsLength - 1] != ' ')
                        ++fieldsEnded;
                    else
                        continue;
                }
                if (fieldsLength < sizeof fields)
                    fields[fieldsLength++] = c;
            } else if (!inPath && c == ' ') {
                // The padding before the path.
            } else {
                inPath = true;
                if (c == '/') {
                    // "/usr/lib/libx.so" ends as "libx.so".
                    nameLength = 0;
                    nameCut = false;
                } else if (nameLength < sizeof name) {
                    name[nameLength++] = c;
                } else {
                    nameCut = true;
                }
            }
        }
    }
    close(fd);
}

void ProcessMaps::resolve(const uint64_t *pcs, int count, Platform::Module *modules)
{
    // An address in no mapping, or a map that cannot be opened, leaves these values as the result.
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
        // Four letters without a terminating zero; when no mapping matches, the caller's array
        // stays untouched.
        for (size_t i = 0; i < sizeof mapping.perms; ++i)
            perms[i] = mapping.perms[i];
        found = true;
        return false;
    });
    return found;
}

bool ProcessMaps::isReadable(uint64_t address, uint64_t size)
{
    // The end of the range would wrap around.
    if (size > UINT64_MAX - address)
        return false;
    const uint64_t end = address + size;
    // The first byte not yet shown to be readable. For 0x1000 bytes at 0x1800, a readable mapping
    // up to 0x2000 moves it there, and an adjoining one up to 0x3000 passes the end, 0x2800.
    uint64_t at = address;
    bool readable = size == 0;
    // The lines come in the order of the addresses.
    scan([&](const Mapping &mapping) {
        if (readable || mapping.end <= at)
            return !readable;
        // A gap before the next mapping, or one without read permission, settles the answer as
        // false.
        if (mapping.start > at || mapping.perms[0] != 'r')
            return false;
        at = mapping.end;
        readable = at >= end;
        return !readable;
    });
    return readable;
}

} // namespace pelnora
