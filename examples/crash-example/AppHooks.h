#pragma once

#include <string>

// What an application might do on its own, apart from the crash handler.
namespace AppHooks {

// Installs the application's own crash handler (a signal handler, or an
// unhandled-exception filter on Windows), which writes one line to standard
// error when it runs. Call it before the crash handler, to see it chained.
void installOwnHandler();
// Keeps the log open for appending as long as the program runs, the way the
// application writes its log; `exclusive` denies others any access where the
// system allows that (Windows).
bool holdLog(const std::string &path, bool exclusive);
// Wall-clock time in microseconds since 1970, for timing a crash.
long long wallClockMicros();

} // namespace AppHooks
