#include "Registrar.h"

#include "Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    uint64_t newestNumber = 0;
    uint64_t takenNumber = 0;
    bool due = false;
    // One registration on its way at a time.
    std::mutex sending;
};
std::atomic<Shared *> shared{nullptr};
std::once_flag started;

DaemonAddress within(DaemonAddress address, int waitMs)
{
    address.connectTimeoutMs = std::min(address.connectTimeoutMs, waitMs);
    address.closeTimeoutMs = std::min(address.closeTimeoutMs, waitMs);
    return address;
}

} // namespace

void Registrar::start(const DaemonAddress &address, const std::string &registration)
{
    std::call_once(started, [&] {
        Shared *made = new Shared;
        made->address = address;
        made->newest = registration;
        made->newestNumber = 1;
        shared = made;
        if (!sendNewest(address.connectTimeoutMs))
            made->due = true;
        try {
            std::thread(&Registrar::run, made).detach();
        } catch (...) {
            // No thread to be had: what is not taken now waits for the next
            // update or ensureRunning.
        }
    });
}

void Registrar::publish(const std::string &registration)
{
    Shared *const made = shared.load();
    if (!made)
        return;
    {
        const std::lock_guard<std::mutex> lock(made->mutex);
        made->newest = registration;
        ++made->newestNumber;
    }
    if (sendNewest(deliverWaitMs))
        return;
    {
        const std::lock_guard<std::mutex> lock(made->mutex);
        made->due = true;
    }
    made->changed.notify_one();
}

void Registrar::deliver()
{
    if (!isDelivered())
        sendNewest(deliverWaitMs);
}

bool Registrar::isDelivered()
{
    Shared *const made = shared.load();
    if (!made)
        return false;
    const std::lock_guard<std::mutex> lock(made->mutex);
    return made->takenNumber == made->newestNumber;
}

// The text is read once the way is free: what goes is the newest, however
// long the caller waited for its turn.
bool Registrar::sendNewest(int waitMs)
{
    Shared *const made = shared.load();
    if (!made)
        return false;
    const std::lock_guard<std::mutex> sending(made->sending);
    std::string registration;
    uint64_t number = 0;
    {
        const std::lock_guard<std::mutex> lock(made->mutex);
        if (made->takenNumber == made->newestNumber)
            return true;
        registration = made->newest;
        number = made->newestNumber;
    }
    if (Platform::send(registration, within(made->address, waitMs)) != SendStatus::Taken)
        return false;
    const std::lock_guard<std::mutex> lock(made->mutex);
    made->takenNumber = std::max(made->takenNumber, number);
    return true;
}

// Until a daemon takes the newest registration, again and again, each time
// a little later; then until there is a newer one.
void Registrar::run(void *state)
{
    Shared &made = *static_cast<Shared *>(state);
    int retryMs = firstRetryMs;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(made.mutex);
            made.changed.wait(lock, [&made] { return made.due; });
        }
        if (sendNewest(made.address.connectTimeoutMs)) {
            const std::lock_guard<std::mutex> lock(made.mutex);
            made.due = made.takenNumber != made.newestNumber;
            retryMs = firstRetryMs;
            continue;
        }
        std::unique_lock<std::mutex> lock(made.mutex);
        const uint64_t failed = made.newestNumber;
        made.changed.wait_for(lock, std::chrono::milliseconds(retryMs),
                              [&made, failed] { return made.newestNumber != failed; });
        retryMs = std::min(retryMs * 2, longestRetryMs);
    }
}

} // namespace pelnora
