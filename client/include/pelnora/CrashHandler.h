#pragma once

#include "pelnora/CrashFields.h"

#include <string>

namespace pelnora {

// Sends the crash report to the daemon when the process crashes, after
// appending a crash trace to the application's log.
//
// Caught: on Windows the unhandled-exception filter (access violation, stack
// overflow, divide by zero, ...), abort (SIGABRT), std::terminate and the
// CRT's invalid-parameter and pure-call handlers; elsewhere SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT and SIGTRAP, and std::terminate. The handlers that
// were installed before are still called afterwards, and the process ends
// with the crash's own status.
class CrashHandler
{
public:
    struct Options
    {
        // The log the trace is appended to, and that the daemon uploads.
        // Default: C:/Pelnora/Log/PelnoraLog.txt on Windows; elsewhere no
        // default, give one.
        std::string logPath = defaultLogPath();
        std::string serverName = "PelnoraDaemon";
        // How long the crashing process waits for the daemon to take the
        // report (connect, write, and its close together).
        int daemonWaitMs = 2000;
    };

    // Installs the handlers once per process; false when already installed,
    // when the platform refuses, or when the fields make no message
    // (DaemonClient::crashMessage: the proxy fields alone too long). Call it
    // early, on the main thread.
    static bool install(const CrashFields &fields, const Options &options);
    static bool install(const CrashFields &fields);
    // Replaces the report's fields; safe against a crash at any moment (the
    // report is rendered ahead and published in one step). False, keeping
    // the fields before, when not installed, when a crash is already being
    // handled, or when the fields make no message.
    static bool update(const CrashFields &fields);
    static bool isInstalled();

    static std::string defaultLogPath();

    // Equips the calling thread for a stack overflow: an alternate signal
    // stack on Linux, without which a stack overflow on that thread is not
    // reported; a stack guarantee on Windows, which lets the usual filters
    // run after the report (the report itself comes from a thread made at
    // install). The thread that calls install() is equipped already; other
    // threads create one of these at their start and keep it until they end.
    class ThreadGuard
    {
    public:
        ThreadGuard();
        ~ThreadGuard();
        ThreadGuard(const ThreadGuard &) = delete;
        ThreadGuard &operator=(const ThreadGuard &) = delete;
        bool isActive() const { return mActive; }

    private:
        void *mStack = nullptr;
        bool mActive = false;
    };
};

} // namespace pelnora
