// pelnora-crash-example: sets up the crash handler as the main application
// would, then crashes the way its command line says.
//
//   pelnora-crash-example [options] MODE
//   MODE: null-write, null-call, stack-overflow, abort, uncaught-exception,
//         divide-by-zero, thread, two-threads, terminate-race, double-free,
//         at-exit (a fault in a static destructor), and on Linux
//         signal-handler-crash and the thread modes of ThreadModes.h,
//         on Windows loader-lock and win32-thread-exception (crashes);
//         plugin-crash (in the plugins that --load names);
//         report (sends a crash report without crashing), quit, idle
//   options: see Settings.h

#include "AppHooks.h"
#include "CrashModes.h"
#include "Settings.h"

#include <pelnora/CrashHandler.h>
#include <pelnora/DaemonClient.h>
#include <pelnora/runtime_hooks.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

// Updates the remarks without a pause from a thread of its own, to
// "REMARKS update N" and (N % 50) * 37 dots, until a crash stops the updates.
void keepUpdating(pelnora::CrashFields fields, const std::string &remarks)
{
    std::thread([fields, remarks]() mutable {
        for (unsigned long round = 0;; ++round) {
            fields.remarks = remarks + " update " + std::to_string(round) + " "
                             + std::string(round % 50 * 37, '.');
            if (!pelnora::CrashHandler::update(fields))
                return;
        }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Sets the remarks from a thread of its own while install runs, until the
// library takes an update; install is given remarks of 900 KB, so that it
// takes a while. A crash afterwards reports what the taken update set.
std::thread updateDuringInstall(const pelnora::CrashFields &fields, std::atomic<int> &state)
{
    std::thread updater([fields, &state] {
        state = 1;
        while (!pelnora::CrashHandler::update(fields) && state != 3) {
        }
    });
    while (state == 0)
        std::this_thread::yield();
    return updater;
}

// The application's own terminate handler, which hands on to the one it
// replaced.
std::terminate_handler replacedTerminate = nullptr;

void chainingTerminate()
{
    std::fputs("crash-example: the application's terminate handler ran\n", stderr);
    if (replacedTerminate)
        replacedTerminate();
    std::abort();
}

// Loads the plugins in order, says where each one's module lies
// ("crash-example: plugin N base BASE", N from 1), and crashes in the last
// one's pelnora_plugin_crash, called from the first one's
// pelnora_plugin_call when there are more than one; false, after a line to
// standard error, when one does not load or comes back as one loaded before.
bool crashInPlugins(const std::vector<std::string> &paths)
{
    std::vector<void *> plugins;
    for (const std::string &path : paths) {
        void *plugin = AppHooks::loadPlugin(path);
        if (!plugin)
            return false;
        for (void *loaded : plugins) {
            if (loaded == plugin) {
                std::fprintf(stderr, "crash-example: %s came back as a module loaded before\n", path.c_str());
                return false;
            }
        }
        plugins.push_back(plugin);
    }
    if (plugins.empty())
        return false;
    using Crash = void (*)();
    using Call = void (*)(Crash);
    const auto crash = reinterpret_cast<Crash>(AppHooks::pluginFunction(plugins.back(), "pelnora_plugin_crash"));
    const auto call = reinterpret_cast<Call>(AppHooks::pluginFunction(plugins.front(), "pelnora_plugin_call"));
    if (!crash || !call) {
        std::fputs("crash-example: a plugin without its functions\n", stderr);
        return false;
    }
    for (size_t i = 0; i < plugins.size(); ++i) {
        void *function = AppHooks::pluginFunction(plugins[i], "pelnora_plugin_crash");
        std::printf("crash-example: plugin %u base %016llx\n", unsigned(i + 1), AppHooks::pluginBase(plugins[i], function));
    }
    std::fflush(stdout);
    if (plugins.size() == 1)
        crash();
    else
        call(crash);
    return true;
}

int sendStatusCode(pelnora::SendStatus status)
{
    if (status == pelnora::SendStatus::Taken)
        return 0;
    const char *name = status == pelnora::SendStatus::NoDaemon ? "no daemon"
                       : status == pelnora::SendStatus::TimedOut ? "timed out"
                                                                 : "failed";
    std::fprintf(stderr, "crash-example: the daemon did not take the message: %s\n", name);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments = AppHooks::utf8Arguments(argc, argv);
    std::vector<char *> utf8Argv;
    for (std::string &argument : arguments)
        utf8Argv.push_back(&argument[0]);
    Settings settings;
    if (!settings.parse(int(utf8Argv.size()), utf8Argv.data()))
        return Settings::usage(argv[0]);
    if (!settings.readFieldFiles())
        return 1;
    pelnora::DaemonAddress address;
    address.serverName = settings.serverName;

    if (settings.startDaemon && !pelnora::DaemonClient::ensureRunning(address)) {
        std::fputs("crash-example: no daemon could be started\n", stderr);
        return 1;
    }
    if (settings.mode == "quit")
        return sendStatusCode(pelnora::DaemonClient::sendQuit(address));
    if (settings.mode == "report")
        return sendStatusCode(pelnora::DaemonClient::sendCrashReport(settings.reportFields(), address));

    if (!settings.appHandler.empty() && !AppHooks::installOwnHandler(settings.appHandler))
        return Settings::usage(argv[0]);
    CrashModes::prepare(settings.mode);
    if (!settings.holdLog.empty() && !AppHooks::holdLog(settings.logPath, settings.holdLog == "exclusive")) {
        std::fputs("crash-example: cannot open the log\n", stderr);
        return 1;
    }

    // The ten lines an application needs: the fields at start...
    pelnora::CrashFields fields = settings.reportFields();
    fields.remarks = "starting";
    pelnora::CrashHandler::Options options;
    options.logPath = settings.logPath;
    options.serverName = settings.serverName;
    options.daemonWaitMs = settings.waitMs;
    options.daemonWatch = settings.daemonWatch;
    std::atomic<int> updaterState{0};
    std::thread updater;
    if (settings.updateDuringInstall) {
        fields.remarks = "installing " + std::string(900000, '.');
        updater = updateDuringInstall(settings.reportFields(), updaterState);
    }
    const bool installed = pelnora::CrashHandler::install(fields, options);
    if (updater.joinable()) {
        updaterState = installed ? 2 : 3;
        updater.join();
    }
    if (!installed) {
        std::fputs("crash-example: the crash handler could not be installed\n", stderr);
        return 1;
    }
    // abort, std::terminate and the C runtime's own fatal handlers, in the
    // runtime this program uses.
    pelnora_install_runtime_hooks();
    if (settings.terminateHookTwice) {
        replacedTerminate = std::set_terminate(&chainingTerminate);
        pelnora::installTerminateHook();
    }
    if (settings.recoveredFault && !AppHooks::makeRecoveredFault()) {
        std::fputs("crash-example: no recovered fault on this platform\n", stderr);
        return 1;
    }
    if (settings.vforkChildFault && !AppHooks::faultInVforkChild()) {
        std::fputs("crash-example: the vfork child did not fault\n", stderr);
        return 1;
    }
    // ...and whenever they change.
    fields.remarks = settings.remarks;
    if (!settings.updateDuringInstall && !pelnora::CrashHandler::update(fields)) {
        std::fputs("crash-example: the crash handler refused the update\n", stderr);
        return 1;
    }

    if (settings.mode == "idle")
        return 0;
    if (settings.updateWhileCrashing)
        keepUpdating(fields, settings.remarks);
    std::printf("crash-example: %s at %lld\n", settings.mode.c_str(), AppHooks::wallClockMicros());
    std::fflush(stdout);
    if (settings.mode == "plugin-crash")
        return crashInPlugins(settings.loads) ? 0 : 1;
    if (!CrashModes::crash(settings.mode) && !AppHooks::crashOnPlatform(settings.mode))
        return Settings::usage(argv[0]);
    return 0;
}
