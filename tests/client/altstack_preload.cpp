// Preloaded into the example: another layer that hooks thread creation, as a
// sanitizer's runtime or a profiler does. Found after the program's own
// pthread_create, it starts each thread with an alternate signal stack of its
// own (40 KiB, smaller than the crash handler's) before the program's thread
// start runs, and frees it when the routine returns (the threads it is used
// with do).

#include <cstdlib>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

namespace {

using Routine = void *(*)(void *);
using Create = int (*)(pthread_t *, const pthread_attr_t *, Routine, void *);

const size_t layerStackSize = 40 * 1024;

struct Start
{
    Routine routine;
    void *arg;
};

void freeStack(void *memory)
{
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, layerStackSize);
}

void *startWithStack(void *raw)
{
    const Start start = *static_cast<Start *>(raw);
    std::free(raw);
    void *memory = mmap(nullptr, layerStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        std::abort();
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = layerStackSize;
    if (sigaltstack(&stack, nullptr) != 0)
        std::abort();
    void *result = start.routine(start.arg);
    freeStack(memory);
    return result;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, Routine routine, void *arg) noexcept
{
    const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    Start *start = static_cast<Start *>(std::malloc(sizeof(Start)));
    if (!next || !start)
        std::abort();
    *start = Start{routine, arg};
    const int error = next(thread, attr, &startWithStack, start);
    if (error != 0)
        std::free(start);
    return error;
}
