/*
 * Exhausts the stack of a plain pthread by recursing with a large frame at each level, while the
 * exported function waits in a join.
 */
#include "ForeignThreads.h"

#include <climits>
#include <pthread.h>

namespace {

// Read at run time, so that the compiler cannot see the recursion's end.
volatile int depthLimit = INT_MAX;
volatile int sink = 0;

__attribute__((noinline)) int overflowInLibrary(volatile char *previous, int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    frame[sizeof frame - 1] = previous ? previous[0] : 0;
    if (depth >= depthLimit)
        return 0;
    // Adding to the result after the call prevents a tail call, so each level keeps its 1024-byte
    // frame.
    return overflowInLibrary(frame, depth + 1) + frame[1];
}

void *overflowingThread(void *)
{
    sink = overflowInLibrary(nullptr, 0);
    return nullptr;
}

} // namespace

int foreignOverflowOnThread()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &overflowingThread, nullptr) != 0)
        return 1;
    pthread_join(thread, nullptr);
    return 0;
}
