#pragma once

#include "pelnora/CFields.h"
#include "pelnora/CrashFields.h"
#include "pelnora/pelnora.h"

#include <string>

namespace pelnora {

// Sends the crash report to the daemon when the process crashes, after
// appending a crash trace to the application's log. Header-only over the C
// interface (pelnora/pelnora.h), for the DLL and the static library alike.
//
// Caught: on Windows the unhandled-exception filter (access violation, stack
// overflow, divide by zero, ...), heap corruption, abort (SIGABRT),
// std::terminate and the CRT's invalid-parameter and pure-call handlers (in
// the program's own runtime through pelnora/runtime_hooks.h); elsewhere
// SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP, and std::terminate.
// The handlers that were installed before are still called, and the process
// ends with the crash's own status.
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
        // The daemon watches the process for the ends no handler inside it
        // sees (pelnora_options_set_daemon_watch), and counts it as hung
        // after its main thread took no window messages this long.
        bool daemonWatch = true;
        int hangMs = 10000;
    };

    // Installs the handlers once per process; false when already installed,
    // when the platform refuses, or when the fields make no message
    // (DaemonClient::crashMessage: the proxy fields alone too long). Call it
    // early, on the main thread.
    static bool install(const CrashFields &fields, const Options &options)
    {
        const detail::CFields cFields(fields);
        pelnora_options *cOptions = pelnora_options_new();
        const bool ok = cOptions && pelnora_options_set_log_path(cOptions, options.logPath.c_str()) == PELNORA_OK
                        && pelnora_options_set_server_name(cOptions, options.serverName.c_str()) == PELNORA_OK
                        && pelnora_options_set_daemon_wait_ms(cOptions, options.daemonWaitMs) == PELNORA_OK
                        && pelnora_options_set_daemon_watch(cOptions, options.daemonWatch ? 1 : 0) == PELNORA_OK
                        && pelnora_options_set_hang_ms(cOptions, options.hangMs) == PELNORA_OK
                        && pelnora_install(cFields.get(), cOptions) == PELNORA_OK;
        pelnora_options_free(cOptions);
        return ok;
    }
    static bool install(const CrashFields &fields) { return install(fields, Options()); }
    // Replaces the report's fields; safe against a crash at any moment (the
    // report is rendered ahead and published in one step). False, keeping
    // the fields before, when not installed, when a crash is already being
    // handled, or when the fields make no message.
    static bool update(const CrashFields &fields)
    {
        const detail::CFields cFields(fields);
        return pelnora_update(cFields.get()) == PELNORA_OK;
    }
    static bool isInstalled() { return pelnora_is_installed() != 0; }

    static std::string defaultLogPath()
    {
        return detail::fetchText([](char *buffer, size_t capacity, size_t *length) {
            return pelnora_default_log_path(buffer, capacity, length);
        });
    }

    // A fatal error the application reports itself (an assertion handler, a
    // fatal error path): writes this thread's trace with the cause and sends
    // the report; the caller ends the process afterwards. False when not
    // installed or when a crash is reported already.
    static bool reportFatalError(const char *cause) { return pelnora_report_fatal(cause) == PELNORA_OK; }

    // Equips the calling thread for a stack overflow: an alternate signal
    // stack on Linux, without which a stack overflow on that thread is not
    // reported; a stack guarantee on Windows, which lets the usual filters
    // run after the report (the report itself comes from a thread made at
    // install). The thread that calls install() is equipped already; other
    // threads create one of these at their start and keep it until they end.
    class ThreadGuard
    {
    public:
        ThreadGuard()
        {
            int ok = 0;
            mToken = pelnora_thread_equip(&ok);
            mActive = ok != 0;
        }
        ~ThreadGuard() { pelnora_thread_release(mToken); }
        ThreadGuard(const ThreadGuard &) = delete;
        ThreadGuard &operator=(const ThreadGuard &) = delete;
        bool isActive() const { return mActive; }

    private:
        void *mToken = nullptr;
        bool mActive = false;
    };
};

} // namespace pelnora
