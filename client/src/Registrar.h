#pragma once

#include "pelnora/DaemonClient.h"

#include <string>

namespace pelnora {

// Keeps the daemon's registration of this process current. A registration
// goes to the daemon at once, from the calling thread, bounded: install,
// update and ensureRunning return once a daemon that listens has taken it.
// One that no daemon took (none listens yet, or it did not answer in time)
// goes again from a thread of the registrar's own, after a back-off, until
// one takes it; a newer one replaces it. Registrations go one at a time,
// and each sends the newest: an older one never follows a newer.
class Registrar
{
public:
    // How long update and ensureRunning wait for the daemon to connect, and
    // as long for its close; install waits as the address says.
    static constexpr int deliverWaitMs = 500;
    // The back-off of the registrar's thread, after a registration that
    // was not taken.
    static constexpr int firstRetryMs = 250;
    static constexpr int longestRetryMs = 30000;

    // Sends the registration and starts the thread that sends later ones.
    // Normal context, once.
    static void start(const DaemonAddress &address, const std::string &registration);
    // Makes this the registration to send, and sends it; nothing when not
    // started.
    static void publish(const std::string &registration);
    // Sends the newest registration now, unless a daemon has it already.
    static void deliver();
    // A daemon took the newest registration.
    static bool isDelivered();

private:
    static bool sendNewest(int waitMs);
    static void run(void *state);
};

} // namespace pelnora
