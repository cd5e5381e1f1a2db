#include "Registrar.h"

#include "Platform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelnora {

namespace {

// Made at start and never freed: the thread waits on it until the process
// ends, through static destruction too.
struct Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    DaemonAddress address;
    std::string newest;
    bool due = false;
};
std::atomic<Shared *> shared{nullptr};
std::once_flag started;

} // namespace

void Registrar::start(const DaemonAddress &address, const std::string &registration)
{
    std::call_once(started, [&] {
        Platform::send(registration, address);
        Shared *made = new Shared;
        made->address = address;
        made->newest = registration;
        try {
            std::thread(&Registrar::run, made).detach();
        } catch (...) {
            // No thread to be had: later registrations stay unsent.
            return;
        }
        shared = made;
    });
}

void Registrar::publish(const std::string &registration)
{
    wake(&registration);
}

void Registrar::resend()
{
    wake(nullptr);
}

// The thread sends the newest registration once more; `newest` replaces it
// first when given.
void Registrar::wake(const std::string *newest)
{
    Shared *const made = shared.load();
    if (!made)
        return;
    {
        const std::lock_guard<std::mutex> lock(made->mutex);
        if (newest)
            made->newest = *newest;
        made->due = true;
    }
    made->changed.notify_one();
}

// Whatever the daemon answers: one that is not there gets the newest
// registration when it is started through ensureRunning.
void Registrar::run(void *state)
{
    Shared &made = *static_cast<Shared *>(state);
    for (;;) {
        std::string registration;
        {
            std::unique_lock<std::mutex> lock(made.mutex);
            made.changed.wait(lock, [&made] { return made.due; });
            made.due = false;
            registration = made.newest;
        }
        Platform::send(registration, made.address);
    }
}

} // namespace pelnora
