#include "../ImageIdentity.h"

#include "../TraceBuffer.h"

#include <windows.h>

#include <cstring>

namespace pelnora {

namespace {

// The table's size bounds every read; VirtualQuery says whether the pages
// are there to be read (a module may be unloading on another thread).
bool copyFrom(const Platform::Module &module, uint64_t offset, void *out, size_t size)
{
    if (offset > module.readableSize || size > module.readableSize - offset)
        return false;
    const uintptr_t begin = uintptr_t(module.base + offset);
    const uintptr_t end = begin + size;
    for (uintptr_t at = begin; at < end;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(reinterpret_cast<void *>(at), &region, sizeof region) == 0 || region.State != MEM_COMMIT
            || region.Protect == 0 || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
            return false;
        at = uintptr_t(region.BaseAddress) + region.RegionSize;
    }
    std::memcpy(out, reinterpret_cast<const void *>(begin), size);
    return true;
}

struct CodeView
{
    uint8_t guid[16];
    uint32_t age = 0;
    char pdbName[128] = {};
};

// The RSDS record of the debug directory, with the PDB's file name only.
bool findCodeView(const Platform::Module &module, const IMAGE_DATA_DIRECTORY &directory, CodeView *found)
{
    const size_t count = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
    for (size_t i = 0; i < count && i < 32; ++i) {
        IMAGE_DEBUG_DIRECTORY entry;
        if (!copyFrom(module, directory.VirtualAddress + i * sizeof entry, &entry, sizeof entry))
            return false;
        uint8_t record[24];
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 || entry.SizeOfData < sizeof record
            || !copyFrom(module, entry.AddressOfRawData, record, sizeof record) || std::memcmp(record, "RSDS", 4) != 0)
            continue;
        std::memcpy(found->guid, record + 4, sizeof found->guid);
        std::memcpy(&found->age, record + 20, sizeof found->age);
        char path[260] = {};
        size_t length = entry.SizeOfData - sizeof record;
        if (length > sizeof path - 1)
            length = sizeof path - 1;
        while (length > 0 && !copyFrom(module, entry.AddressOfRawData + sizeof record, path, length))
            length /= 2;
        size_t from = 0;
        size_t end = 0;
        for (; end < length && path[end]; ++end) {
            if (path[end] == '\\' || path[end] == '/')
                from = end + 1;
        }
        size_t out = 0;
        for (size_t c = from; c < end && out < sizeof found->pdbName - 1; ++c)
            found->pdbName[out++] = (unsigned char)path[c] < 0x20 ? '?' : path[c];
        found->pdbName[out] = '\0';
        return true;
    }
    return false;
}

// As symbol stores spell it: the GUID's fields in upper-case hexadecimal,
// then the age.
void writePdbKey(const CodeView &codeView, TraceBuffer &trace)
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    std::memcpy(&data1, codeView.guid, 4);
    std::memcpy(&data2, codeView.guid + 4, 2);
    std::memcpy(&data3, codeView.guid + 6, 2);
    trace.hexDigits(data1, 8, true).hexDigits(data2, 4, true).hexDigits(data3, 4, true);
    for (int i = 8; i < 16; ++i)
        trace.hexDigits(codeView.guid[i], 2, true);
    trace.bareHex(codeView.age);
}

} // namespace

void ImageIdentity::write(const Platform::Module &module, TraceBuffer &trace)
{
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS nt;
    if (!copyFrom(module, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE
        || !copyFrom(module, uint64_t(dos.e_lfanew), &nt, sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE
        || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) {
        trace.text("image unknown");
        return;
    }
    // The key of the executable file: TimeDateStamp in 8 digits, then SizeOfImage.
    trace.text("image ").hexDigits(nt.FileHeader.TimeDateStamp, 8, true).bareHex(nt.OptionalHeader.SizeOfImage);
    CodeView codeView;
    if (nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG
        || !findCodeView(module, nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG], &codeView)) {
        trace.text(" pdb none");
        return;
    }
    // GNU ld's --build-id writes the record without a PDB: its GUID still
    // names the build, and survives strip, which changes the image's key.
    if (codeView.pdbName[0] == '\0')
        trace.text(" guid ");
    else
        trace.text(" pdb ").text(codeView.pdbName).character(' ');
    writePdbKey(codeView, trace);
}

} // namespace pelnora
