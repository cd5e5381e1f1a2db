#pragma once

#include "pelnora/DaemonClient.h"

#include <string>

namespace pelnora {

// Keeps the daemon's registration of this process current. The first one
// goes at install, from the installing thread, so that the process is
// watched before install returns; later ones go from a thread of the
// registrar's own, so that an update never waits for the daemon, and of a
// burst of updates only the newest is sent.
class Registrar
{
public:
    // Sends the registration and starts the thread that sends later ones.
    // Normal context, once.
    static void start(const DaemonAddress &address, const std::string &registration);
    // Makes this the registration to send; nothing when not started.
    static void publish(const std::string &registration);
    // Sends the newest registration again: a daemon started since has none.
    static void resend();

private:
    static void wake(const std::string *newest);
    static void run(void *state);
};

} // namespace pelnora
