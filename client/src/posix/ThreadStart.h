#pragma once

#include <pthread.h>

namespace pelnora {

// Starts the threads of a program that links PelnoraClient::ThreadStacks
// (ThreadStacks.cpp): each gets an alternate signal stack of its own before
// its start routine runs, so that a stack overflow on it is reported; the
// stack is freed when the thread ends, by returning, pthread_exit or
// cancellation, after its thread_local destructors. A thread that has an
// alternate stack already (another layer that hooks thread creation gave it
// one) keeps that one.
class ThreadStart
{
public:
    using Routine = void *(*)(void *);

    // pthread_create, through the next definition after the program's own
    // (the C library's). Creating the thread matters more than its stack:
    // when the stack's bookkeeping cannot be allocated, the thread starts
    // without one.
    static int create(pthread_t *thread, const pthread_attr_t *attr, Routine routine, void *arg);

private:
    struct Start
    {
        Routine routine;
        void *arg;
    };

    static void *run(void *start);
    static void *equip();
    // The destructor of the thread-specific key that holds the stack.
    static void release(void *stack);
};

} // namespace pelnora
