#pragma once

#include <string>

// What an application might do on its own, apart from the crash handler.
namespace AppHooks {

// Installs the application's own crash handler (a signal handler, or an
// unhandled-exception filter on Windows), which writes one line to standard
// error when it runs, then, for a fault outside its guard page:
//   default  restores the default action and returns (the fault comes back)
//   reraise  restores the default action and raises the signal again
//   _exit    ends the process with _exit(70)
//   exit     ends the process with exit(71)
//   return   returns, leaving the fault to happen again
// A fault in its guard page (see makeRecoveredFault) it recovers from.
// Call it before the crash handler, to see it chained. False for a kind this
// platform does not have.
bool installOwnHandler(const std::string &kind);
// Touches the guard page, a fault the application's own handler recovers
// from; the program goes on. False where there is none.
bool makeRecoveredFault();
// Makes a child with vfork that faults before it could exec, and waits for
// it. False where there is no vfork.
bool faultInVforkChild();
// Runs a mode only this platform has (a crash, or on Linux a thread's probe
// of ThreadModes.h); false for a name it does not know.
bool crashOnPlatform(const std::string &name);
// Keeps the log open for appending as long as the program runs, the way the
// application writes its log; `exclusive` denies others any access where the
// system allows that (Windows).
bool holdLog(const std::string &path, bool exclusive);
// Wall-clock time in microseconds since 1970, for timing a crash.
long long wallClockMicros();

} // namespace AppHooks
