#pragma once

#include <string>

namespace pelnora {

// Tells the daemon, as the process ends by itself (exit, ExitProcess, the
// end of main), that its end is no kill: a window that was busy meanwhile
// is then not reported as hung. Windows, where the daemon watches: the
// system's exit calls tell() from the library's TLS callback, with every
// other thread gone, so it allocates nothing and takes no lock. A process
// ended from outside, or by a fail-fast, never gets there.
class OwnExit
{
public:
    // How long the end waits for the daemon, at most.
    static constexpr int waitMs = 250;

    // Normal context, at install: the notice to send. Nothing is sent
    // until there is one.
    static void prepare(const std::string &notice);
    static void tell();
};

} // namespace pelnora
