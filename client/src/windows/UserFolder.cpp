#include "UserFolder.h"

#include <windows.h>

#include <shlobj.h>

namespace pelnora {

namespace {

// FOLDERID_LocalAppData, spelt out, so that a static user needs no uuid
// library for it.
const GUID localAppDataId = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

} // namespace

std::wstring UserFolder::pelnora()
{
    PWSTR path = nullptr;
    const bool found = SUCCEEDED(SHGetKnownFolderPath(localAppDataId, 0, nullptr, &path)) && path && *path;
    const std::wstring folder = found ? std::wstring(path) + L"\\Pelnora" : std::wstring();
    CoTaskMemFree(path);
    return folder;
}

} // namespace pelnora
