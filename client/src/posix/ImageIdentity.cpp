#include "../ImageIdentity.h"

#include "../TraceBuffer.h"
#include "ProcessMaps.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace pelnora {

namespace {

// More than any build-id note needs; a segment's size from the image is
// not trusted further.
const uint64_t maxNotesSize = 1 << 16;

uint64_t noteAligned(uint64_t size)
{
    return (size + 3) & ~uint64_t(3);
}

// The GNU build-id among the notes of one PT_NOTE segment.
bool findBuildId(const uint8_t *notes, uint64_t size, const uint8_t **id, uint32_t *idSize)
{
    uint64_t at = 0;
    while (size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        std::memcpy(&note, notes + at, sizeof note);
        const uint64_t name = at + sizeof note;
        const uint64_t desc = name + noteAligned(note.n_namesz);
        if (desc > size || note.n_descsz > size - desc)
            return false;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0) {
            *id = notes + desc;
            *idSize = note.n_descsz;
            return true;
        }
        at = desc + noteAligned(note.n_descsz);
        if (at > size)
            return false;
    }
    return false;
}

} // namespace

// The first mapping holds the image from file offset 0, so a part of the
// file within its size lies at base + offset: the ELF header and the
// program headers are there in what linkers make. A note may lie further on
// (a linker script can put it after .text): it is read where its PT_LOAD
// maps it, once the mappings say that every byte of it may be read.
void ImageIdentity::write(const Platform::Module &module, TraceBuffer &trace)
{
    const uint8_t *image = reinterpret_cast<const uint8_t *>(uintptr_t(module.base));
    const uint64_t size = module.readableSize;
    ElfW(Ehdr) header;
    if (!image || size < sizeof header) {
        trace.text("build-id unknown");
        return;
    }
    std::memcpy(&header, image, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr))
        || header.e_phoff > size || uint64_t(header.e_phnum) * sizeof(ElfW(Phdr)) > size - header.e_phoff) {
        trace.text("build-id unknown");
        return;
    }
    const auto segmentAt = [&](int i) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, image + header.e_phoff + uint64_t(i) * sizeof segment, sizeof segment);
        return segment;
    };
    // What the loader added to the virtual addresses: the base is where the
    // first PT_LOAD's file offset 0 is mapped.
    bool biasKnown = false;
    uint64_t bias = 0;
    for (int i = 0; i < header.e_phnum && !biasKnown; ++i) {
        const ElfW(Phdr) segment = segmentAt(i);
        if (segment.p_type == PT_LOAD && segment.p_vaddr >= segment.p_offset) {
            bias = module.base - (segment.p_vaddr - segment.p_offset);
            biasKnown = true;
        }
    }
    bool allRead = true;
    for (int i = 0; i < header.e_phnum; ++i) {
        const ElfW(Phdr) segment = segmentAt(i);
        if (segment.p_type != PT_NOTE)
            continue;
        const uint8_t *notes = nullptr;
        if (segment.p_offset <= size && segment.p_filesz <= size - segment.p_offset)
            notes = image + segment.p_offset;
        else if (biasKnown && segment.p_filesz <= maxNotesSize
                 && ProcessMaps::isReadable(bias + segment.p_vaddr, segment.p_filesz))
            notes = reinterpret_cast<const uint8_t *>(uintptr_t(bias + segment.p_vaddr));
        if (!notes) {
            allRead = false;
            continue;
        }
        const uint8_t *id = nullptr;
        uint32_t idSize = 0;
        if (findBuildId(notes, segment.p_filesz, &id, &idSize) && idSize > 0) {
            trace.text("build-id ");
            for (uint32_t b = 0; b < idSize; ++b)
                trace.hexDigits(id[b], 2);
            return;
        }
    }
    trace.text(allRead ? "build-id none" : "build-id unknown");
}

} // namespace pelnora
