#include "ThreadStart.h"

#include "../CrashHooks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <new>

namespace pelnora {

namespace {

using Create = int (*)(pthread_t *, const pthread_attr_t *, ThreadStart::Routine, void *);

// Set up at the first call, which may come from a library's constructor
// before main(): nothing here needs a constructor of its own to have run.
std::atomic<Create> nextCreate{nullptr};
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t stackKey;
bool hasKey = false;

Create next()
{
    Create found = nextCreate.load(std::memory_order_acquire);
    if (!found) {
        found = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
        nextCreate.store(found, std::memory_order_release);
    }
    return found;
}

} // namespace

int ThreadStart::create(pthread_t *thread, const pthread_attr_t *attr, Routine routine, void *arg)
{
    const Create create = next();
    if (!create)
        return EAGAIN;
    // The key's destructor frees the stack when the thread ends, however it
    // ends: it runs after any unwinding, and needs no landing pad of ours.
    pthread_once(&keyOnce, [] { hasKey = pthread_key_create(&stackKey, &ThreadStart::release) == 0; });
    Start *start = hasKey ? new (std::nothrow) Start{routine, arg} : nullptr;
    if (!start)
        return create(thread, attr, routine, arg);
    const int error = create(thread, attr, &ThreadStart::run, start);
    if (error != 0)
        delete start;
    return error;
}

void *ThreadStart::run(void *raw)
{
    const Start start = *static_cast<Start *>(raw);
    delete static_cast<Start *>(raw);
    void *stack = equip();
    if (stack && pthread_setspecific(stackKey, stack) != 0)
        release(stack);
    return start.routine(start.arg);
}

// Null when the thread has an alternate stack already, whatever its size:
// another layer's stays in place, as that layer frees it when the thread
// ends and would free ours in its place.
void *ThreadStart::equip()
{
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
        return nullptr;
    bool ok = false;
    return CrashHooks::equipThread(&ok);
}

void ThreadStart::release(void *stack)
{
    CrashHooks::releaseThread(stack);
}

} // namespace pelnora
