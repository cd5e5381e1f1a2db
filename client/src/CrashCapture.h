#pragma once

#include "pelnora/CrashFields.h"

#include <string>

namespace pelnora {

// The crash handler behind both interfaces: installs the platform's hooks,
// keeps the report's fields rendered for the crash path, and reports the
// faults that the application or its runtime tells it about.
class CrashCapture
{
public:
    struct Settings
    {
        std::string logPath;
        std::string serverName = "PelnoraDaemon";
        int daemonWaitMs = 2000;
        // The daemon watches the process for the ends no handler inside it
        // sees, and for a main thread that stops taking window messages
        // this long.
        bool daemonWatch = true;
        int hangMs = 10000;
    };

    // PELNORA_* results; PELNORA_NO_LOG_PATH for an empty log path. Once,
    // main thread.
    static int install(const CrashFields &fields, const Settings &settings);
    // Any thread.
    static int update(const CrashFields &fields);
    static bool isInstalled();
    static std::string defaultLogPath();

    // A thread's stack-overflow equipment; release what equip returned.
    static void *equipThread(bool *ok);
    static void releaseThread(void *token);

    // Crash-safe: the calling thread's trace with the cause, and the report.
    static int reportFatal(const char *cause);
    // Crash-safe: one of the C runtime's fatal events (PELNORA_EVENT_*).
    static void reportRuntimeEvent(int event);
    static void setCause(const char *cause);
    [[noreturn]] static void terminate(unsigned int exitCode);
    // Crash-safe: ends the process after a C runtime event the way
    // Microsoft's runtime does (pelnora_runtime_exit).
    [[noreturn]] static void runtimeExit(int event);

private:
    // The first registration at install waits this long for the daemon to
    // connect, and as long for its close.
    static constexpr int registrationWaitMs = 1000;

    static int publish(const CrashFields &fields);
    // Asks the daemon to watch the process, unless the settings say no.
    static void askToBeWatched(const CrashFields &fields, const Settings &settings);
};

} // namespace pelnora
