#pragma once

#include <string>

// Threads that the application did not equip with a ThreadGuard: its own,
// and those of a library of someone else's (examples/foreign-threads), which
// only PelnoraClient::ThreadStacks gives an alternate signal stack. Linux only.
namespace ThreadModes {

// Runs the mode if it is one of these, and returns false for any other name:
//   thread-overflow                 a thread of the program's overflows its stack
//   library-thread-overflow         so does a thread of the library linked at start-up
//   loaded-library-thread-overflow  and of the library loaded now with dlopen
//   thread-alt-stack-return|exit|cancel|guard
//       prints the alternate signal stack a new thread has (after a ThreadGuard
//       of its own for "guard"), then whether that stack is still mapped
//       after the thread ended by returning, pthread_exit or cancellation.
bool run(const std::string &name);

} // namespace ThreadModes
