#pragma once

#include <string>
#include <vector>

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
// The command line in UTF-8 (on Windows from the wide one, which holds what
// the code page cannot).
std::vector<std::string> utf8Arguments(int argc, char **argv);
// A plugin loaded by its path, kept loaded; null, after a line to standard
// error, when it does not load.
void *loadPlugin(const std::string &path);
// The plugin's exported function; null when it has none.
void *pluginFunction(void *plugin, const char *name);
// Where the loader put the plugin of this function (dladdr's, the module
// handle); 0 when unknown.
unsigned long long pluginBase(void *plugin, void *function);
// Wall-clock time in microseconds since 1970, for timing a crash.
long long wallClockMicros();

} // namespace AppHooks
