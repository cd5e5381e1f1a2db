#include "AppHooks.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

void ownHandler(int sig)
{
    static const char line[] = "crash-example: the application's own handler ran\n";
    (void)!write(STDERR_FILENO, line, sizeof line - 1);
    // Hand the fault to the default action, which ends the process with it.
    signal(sig, SIG_DFL);
}

} // namespace

namespace AppHooks {

void installOwnHandler()
{
    struct sigaction action = {};
    action.sa_handler = &ownHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

bool holdLog(const std::string &path, bool)
{
    // Kept open on purpose until the process ends.
    return std::fopen(path.c_str(), "ab") != nullptr;
}

long long wallClockMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace AppHooks
