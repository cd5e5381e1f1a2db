#pragma once

#include <string>

namespace pelnora {

// Tells the daemon, as the process ends by itself (exit, ExitProcess, the
// end of main), that its end is no kill: a window that was busy meanwhile
// is then not reported as hung. Windows, where the daemon watches: the
// system's exit calls tell(), with every other thread gone, so it
// allocates nothing and takes no lock; PelnoraClient.dll from its DllMain,
// the static library from a TLS callback of the program and from atexit.
// A process ended from outside, or by a fail-fast, never gets there.
class OwnExit
{
public:
    // How long the end waits for the daemon, at most.
    static constexpr int waitMs = 250;

    // Normal context, at install: the notice to send. Nothing is sent
    // until there is one.
    static void prepare(const std::string &notice);
    // Arranges for tell() at the process's own end, where the build needs
    // more than its DllMain. Normal context, at install.
    static void hook();
    // Once, whoever calls first.
    static void tell();
};

} // namespace pelnora
