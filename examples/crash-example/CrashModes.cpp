#include "CrashModes.h"

#include <pelnora/CrashHandler.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

// Each crash in a function of its own, never folded into its caller.
#if defined(__GNUC__)
#define EXAMPLE_NOINLINE __attribute__((noinline))
#else
#define EXAMPLE_NOINLINE __declspec(noinline)
#endif

namespace {

// Read at run time, so that the compiler cannot see the fault coming.
int *volatile nullTarget = nullptr;
volatile int zero = 0;
volatile int numerator = 1;
volatile int depthLimit = INT_MAX;
volatile int sink = 0;

void (*volatile nullFunction)() = nullptr;

EXAMPLE_NOINLINE void crashNullWrite()
{
    *nullTarget = 42;
}

// A call through a null function pointer (a destroyed object's vtable, a
// callback never set): the fault is at address 0, the caller one frame up.
EXAMPLE_NOINLINE void callThroughNull()
{
    nullFunction();
    sink = 2;
}

EXAMPLE_NOINLINE void crashInDestructor()
{
    *nullTarget = 99;
}

// A global whose destructor faults after main() has returned.
struct CrashAtExit
{
    bool armed = false;
    ~CrashAtExit()
    {
        if (armed)
            crashInDestructor();
    }
};
CrashAtExit crashAtExit;

EXAMPLE_NOINLINE int overflowStack(volatile char *previous, int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    frame[sizeof frame - 1] = previous ? previous[0] : 0;
    if (depth >= depthLimit)
        return 0;
    return overflowStack(frame, depth + 1) + frame[1];
}

EXAMPLE_NOINLINE void crashAbort()
{
    std::abort();
}

EXAMPLE_NOINLINE void throwUncaught()
{
    throw std::runtime_error("the example throws and nobody catches");
}

EXAMPLE_NOINLINE void divideByZero()
{
    sink = numerator / zero;
}

EXAMPLE_NOINLINE void freeTwice()
{
    char *volatile block = static_cast<char *>(std::malloc(48));
    std::free(block);
    std::free(block);
    // Keeps the last call from becoming a jump, which would drop this frame.
    sink = 1;
}

EXAMPLE_NOINLINE void workerCrash()
{
    *nullTarget = 7;
}

EXAMPLE_NOINLINE void raceCrash()
{
    *nullTarget = 13;
}

void crashOnThread()
{
    std::thread worker([] {
        // Threads that may overflow their stack get a guard of their own.
        pelnora::CrashHandler::ThreadGuard guard;
        workerCrash();
    });
    worker.join();
}

// Two threads end in std::terminate at the same time. The application's own
// terminate handler, which the crash handler's calls, holds the first until
// the second has terminated too, so that both have passed the crash
// handler's hook before the first aborts; the second never comes back.
std::atomic<int> terminating{0};

void orderTerminations()
{
    if (terminating.fetch_add(1) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (terminating.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

EXAMPLE_NOINLINE void throwRuntimeError()
{
    throw std::runtime_error("the first thread throws");
}

EXAMPLE_NOINLINE void throwLogicError()
{
    throw std::logic_error("the second thread throws");
}

void terminateTwoThreads()
{
    std::thread first(throwRuntimeError);
    std::thread second([] {
        while (terminating.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throwLogicError();
    });
    first.join();
    second.join();
}

// Two threads fault at the same moment: one report, and no hang.
void crashTwoThreads()
{
    std::atomic<int> ready{0};
    auto body = [&ready] {
        pelnora::CrashHandler::ThreadGuard guard;
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        raceCrash();
    };
    std::thread first(body);
    std::thread second(body);
    first.join();
    second.join();
}

} // namespace

namespace CrashModes {

std::vector<std::string> names()
{
    return {"null-write", "null-call", "stack-overflow", "abort", "uncaught-exception", "divide-by-zero",
            "thread", "two-threads", "terminate-race", "double-free", "at-exit"};
}

void prepare(const std::string &name)
{
    if (name == "terminate-race")
        std::set_terminate(&orderTerminations);
}

bool crash(const std::string &name)
{
    if (name == "at-exit") {
        crashAtExit.armed = true;
        return true;
    }
    if (name == "null-write")
        crashNullWrite();
    else if (name == "null-call")
        callThroughNull();
    else if (name == "stack-overflow")
        sink = overflowStack(nullptr, 0);
    else if (name == "abort")
        crashAbort();
    else if (name == "uncaught-exception")
        throwUncaught();
    else if (name == "divide-by-zero")
        divideByZero();
    else if (name == "thread")
        crashOnThread();
    else if (name == "two-threads")
        crashTwoThreads();
    else if (name == "terminate-race")
        terminateTwoThreads();
    else if (name == "double-free")
        freeTwice();
    else
        return false;
    // A platform that lets the fault pass (wine's heap and a double free).
    std::fprintf(stderr, "crash-example: %s did not crash\n", name.c_str());
    return true;
}

} // namespace CrashModes
