#pragma once

#include <string>

namespace pelnora {

// The folder of the daemon's per-user files, <LocalAppData>\Pelnora (the
// known folder FOLDERID_LocalAppData, which Qt's GenericDataLocation is on
// Windows): its outbox and its watch list. Normal context.
class UserFolder
{
public:
    // Empty when Windows does not name the user's local application data.
    static std::wstring pelnora();
};

} // namespace pelnora
