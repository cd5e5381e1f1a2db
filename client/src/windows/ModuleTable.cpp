/*
 * Keeps a fixed table of the loaded modules' address ranges and names, and turns program counters
 * into a module name and an offset. Loader events and a one-time snapshot both feed the table
 * through add(), while unloads empty entries through remove(). Writers share one lock; readers
 * take none and rely on each entry's base, which is nonzero only while the entry is in use.
 */
#include "ModuleTable.h"

#include "../Utf8.h"

#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>

namespace pelnora {

namespace {

struct Entry
{
    // 0 while the entry is free; set last when it is filled, cleared first
    // when it is emptied.
    std::atomic<uintptr_t> base{0};
    uintptr_t size = 0;
    char name[sizeof Platform::Module::name];
};
// Fixed storage, so nothing is allocated. When all 512 entries are taken, add() leaves a further
// module out and its addresses resolve to "?".
Entry entries[512];
// Writers take turns (the loader's notifications come with its lock held,
// install comes once); the crash path never takes this.
SRWLOCK writers = SRWLOCK_INIT;

// LdrRegisterDllNotification's, as documented for it.
struct DllNotification
{
    // Unused here, but it holds its place: the fields must match the layout the loader passes.
    ULONG flags;
    const UNICODE_STRING *fullName;
    const UNICODE_STRING *baseName;
    void *base;
    ULONG sizeOfImage;
};
const ULONG dllLoaded = 1;
const ULONG dllUnloaded = 2;
using RegisterDllNotification = LONG(NTAPI *)(ULONG, void(CALLBACK *)(ULONG, const void *, void *), void *,
                                               void **);

// A name too long for the entry keeps its first whole characters.
void setName(char *out, size_t capacity, const wchar_t *name, size_t length)
{
    static_assert(sizeof(wchar_t) == sizeof(uint16_t), "Windows' wide characters are UTF-16");
    if (Utf8::fromUtf16(reinterpret_cast<const uint16_t *>(name), length, out, capacity) == 0) {
        out[0] = '?';
        out[1] = '\0';
    }
}

} // namespace

void ModuleTable::add(uintptr_t base, uintptr_t size, const wchar_t *name, size_t length)
{
    AcquireSRWLockExclusive(&writers);
    Entry *free = nullptr;
    bool known = false;
    // The scan goes through the whole table even after a free entry is found, since the same base
    // may stand further on: entry 3 may have been emptied while entry 7 holds it.
    for (Entry &entry : entries) {
        const uintptr_t at = entry.base.load();
        known = known || at == base;
        if (!free && at == 0)
            free = &entry;
    }
    if (!known && free) {
        free->size = size;
        setName(free->name, sizeof free->name, name, length);
        // This store publishes the entry: a reader that sees the new base also sees the size and
        // name written before it.
        free->base.store(base);
    }
    ReleaseSRWLockExclusive(&writers);
}

void ModuleTable::remove(uintptr_t base)
{
    AcquireSRWLockExclusive(&writers);
    for (Entry &entry : entries) {
        if (entry.base.load() == base)
            entry.base.store(0);
    }
    ReleaseSRWLockExclusive(&writers);
}

void __stdcall ModuleTable::onLoaderEvent(unsigned long reason, const void *data, void *)
{
    const DllNotification *dll = static_cast<const DllNotification *>(data);
    const uintptr_t base = reinterpret_cast<uintptr_t>(dll->base);
    // Length counts bytes, not characters: "ntdll.dll" has 18, which gives 9.
    if (reason == dllLoaded && dll->baseName)
        add(base, dll->sizeOfImage, dll->baseName->Buffer, dll->baseName->Length / sizeof(wchar_t));
    else if (reason == dllUnloaded)
        remove(base);
}

bool ModuleTable::install()
{
    // Notifications first, then the modules loaded so far: a module loaded
    // in between comes twice and is kept once.
    const auto registerNotification = reinterpret_cast<RegisterDllNotification>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
    void *cookie = nullptr;
    if (registerNotification)
        registerNotification(0, &onLoaderEvent, nullptr, &cookie);
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    MODULEENTRY32W module = {};
    // Module32FirstW fails unless the structure's size is set beforehand.
    module.dwSize = sizeof module;
    for (BOOL more = Module32FirstW(snapshot, &module); more; more = Module32NextW(snapshot, &module))
        add(reinterpret_cast<uintptr_t>(module.modBaseAddr), module.modBaseSize, module.szModule,
            wcslen(module.szModule));
    CloseHandle(snapshot);
    return true;
}

void ModuleTable::resolve(const uint64_t *pcs, int count, Platform::Module *modules)
{
    for (int i = 0; i < count; ++i) {
        Platform::Module &module = modules[i];
        // These values stand when no entry matches: the offset is then the plain address, and a
        // readable size of 0 lets no image bytes be read.
        module.name[0] = '?';
        module.name[1] = '\0';
        module.offset = pcs[i];
        module.base = 0;
        module.readableSize = 0;
        for (const Entry &entry : entries) {
            const uintptr_t base = entry.base.load();
            // The lower bound is tested first, so the subtraction can't wrap. With base 0x10000
            // and size 0x3000, 0x12FFF matches at offset 0x2FFF and 0x13000 doesn't.
            if (base == 0 || pcs[i] < base || pcs[i] - base >= entry.size)
                continue;
            for (size_t c = 0; c < sizeof module.name; ++c) {
                module.name[c] = entry.name[c];
                if (!entry.name[c])
                    break;
            }
            module.name[sizeof module.name - 1] = '\0';
            module.offset = pcs[i] - base;
            module.base = base;
            module.readableSize = entry.size;
            break;
        }
    }
}

} // namespace pelnora
