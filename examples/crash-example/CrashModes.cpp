#include "CrashModes.h"

#include <pelnora/CrashHandler.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

EXAMPLE_NOINLINE void crashNullWrite()
{
    *nullTarget = 42;
}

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
    return {"null-write", "stack-overflow", "abort", "uncaught-exception", "divide-by-zero",
            "thread", "two-threads", "double-free"};
}

bool crash(const std::string &name)
{
    if (name == "null-write")
        crashNullWrite();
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
    else if (name == "double-free")
        freeTwice();
    else
        return false;
    // A platform that lets the fault pass (wine's heap and a double free).
    std::fprintf(stderr, "crash-example: %s did not crash\n", name.c_str());
    return true;
}

} // namespace CrashModes
