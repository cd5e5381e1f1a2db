// pelnora-crash-example: sets up the crash handler as the main application
// would, then crashes the way its command line says.
//
//   pelnora-crash-example [options] MODE
//   MODE: null-write, null-call, stack-overflow, abort, uncaught-exception,
//         divide-by-zero, thread, two-threads, terminate-race, double-free,
//         at-exit (a fault in a static destructor), and on Linux
//         signal-handler-crash and the thread modes of ThreadModes.h,
//         on Windows loader-lock (crashes);
//         report (sends a crash report without crashing), quit, idle
//   --log PATH          the log the trace goes to
//   --server NAME       the daemon's local server name
//   --remarks TEXT      the report's remarks, set after installing
//   --field-file NAME=PATH  the field NAME (clientVersion, ..., passWord) read
//                       from a file; remarks as --remarks, any other at install
//   --proxy-port PORT   the daemon uploads through an HTTP proxy on 127.0.0.1
//   --app-handler KIND  installs the application's own handler first (AppHooks.h)
//   --recovered-fault   makes a fault that handler recovers from, before the crash
//   --vfork-child-fault makes a vfork child that faults, before the crash
//   --hold-log shared|exclusive  keeps the log open as the application would
//   --start-daemon      starts the daemon from this program's folder first
//   --wait-ms MS        how long the crash path waits for the daemon
//   --update-while-crashing  a thread keeps updating the remarks meanwhile

#include "AppHooks.h"
#include "CrashModes.h"

#include <pelnora/CrashHandler.h>
#include <pelnora/DaemonClient.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace {

struct Settings
{
    std::string mode;
    std::string logPath = pelnora::CrashHandler::defaultLogPath();
    std::string serverName = "PelnoraDaemon";
    std::string remarks = "crashed on purpose";
    std::string proxyPort;
    std::string holdLog;
    std::map<std::string, std::string> fieldFiles;  // name: path
    std::map<std::string, std::string> fieldValues; // name: the file's bytes
    std::string appHandler;
    bool recoveredFault = false;
    bool vforkChildFault = false;
    bool startDaemon = false;
    bool updateWhileCrashing = false;
    int waitMs = 2000;
};

int usage()
{
    std::fputs("usage: pelnora-crash-example [--log PATH] [--server NAME] [--remarks TEXT]\n"
               "       [--proxy-port PORT] [--app-handler KIND] [--recovered-fault]\n"
               "       [--vfork-child-fault] [--hold-log shared|exclusive]\n"
               "       [--start-daemon] [--wait-ms MS] [--update-while-crashing]\n"
               "       [--field-file NAME=PATH] MODE\n",
               stderr);
    return 2;
}

bool parse(int argc, char **argv, Settings &settings)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--log" && hasValue)
            settings.logPath = argv[++i];
        else if (arg == "--server" && hasValue)
            settings.serverName = argv[++i];
        else if (arg == "--remarks" && hasValue)
            settings.remarks = argv[++i];
        else if (arg == "--proxy-port" && hasValue)
            settings.proxyPort = argv[++i];
        else if (arg == "--hold-log" && hasValue)
            settings.holdLog = argv[++i];
        else if (arg == "--field-file" && hasValue && std::string(argv[i + 1]).find('=') != std::string::npos) {
            const std::string pair = argv[++i];
            settings.fieldFiles[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        } else if (arg == "--wait-ms" && hasValue)
            settings.waitMs = std::atoi(argv[++i]);
        else if (arg == "--app-handler" && hasValue)
            settings.appHandler = argv[++i];
        else if (arg == "--recovered-fault")
            settings.recoveredFault = true;
        else if (arg == "--vfork-child-fault")
            settings.vforkChildFault = true;
        else if (arg == "--start-daemon")
            settings.startDaemon = true;
        else if (arg == "--update-while-crashing")
            settings.updateWhileCrashing = true;
        else if (!arg.empty() && arg[0] != '-' && settings.mode.empty())
            settings.mode = arg;
        else
            return false;
    }
    return !settings.mode.empty() && !settings.logPath.empty();
}

bool readFile(const std::string &path, std::string *bytes)
{
    std::ifstream in(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && in.is_open();
}

std::string *fieldNamed(pelnora::CrashFields &f, const std::string &name)
{
    const std::pair<const char *, std::string *> fields[] = {
        {"clientVersion", &f.clientVersion}, {"osVersion", &f.osVersion}, {"dongleID", &f.dongleID},
        {"remoteID", &f.remoteID}, {"customerCode", &f.customerCode}, {"remarks", &f.remarks},
        {"proxyType", &f.proxyType}, {"host", &f.host}, {"port", &f.port},
        {"userName", &f.userName}, {"passWord", &f.passWord}, {"realm", &f.realm}};
    for (const auto &field : fields) {
        if (name == field.first)
            return field.second;
    }
    return nullptr;
}

// The files of --field-file read; the remarks replace --remarks.
bool readFieldFiles(Settings &settings)
{
    pelnora::CrashFields names;
    for (const auto &entry : settings.fieldFiles) {
        std::string *field = entry.first == "remarks" ? &settings.remarks : &settings.fieldValues[entry.first];
        if (!fieldNamed(names, entry.first) || !readFile(entry.second, field)) {
            std::fprintf(stderr, "crash-example: cannot read the field %s from %s\n", entry.first.c_str(),
                         entry.second.c_str());
            return false;
        }
    }
    return true;
}

pelnora::CrashFields reportFields(const Settings &settings)
{
    pelnora::CrashFields fields;
    fields.clientVersion = "1.0-example";
    fields.osVersion = "example OS";
    fields.dongleID = "D-EXAMPLE";
    fields.remoteID = "R-EXAMPLE";
    fields.customerCode = "EXAMPLE";
    fields.remarks = settings.remarks;
    if (!settings.proxyPort.empty()) {
        fields.proxyType = "1";
        fields.host = "127.0.0.1";
        fields.port = settings.proxyPort;
    }
    for (const auto &value : settings.fieldValues)
        *fieldNamed(fields, value.first) = value.second;
    return fields;
}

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
    Settings settings;
    if (!parse(argc, argv, settings))
        return usage();
    if (!readFieldFiles(settings))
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
        return sendStatusCode(pelnora::DaemonClient::sendCrashReport(reportFields(settings), address));

    if (!settings.appHandler.empty() && !AppHooks::installOwnHandler(settings.appHandler))
        return usage();
    CrashModes::prepare(settings.mode);
    if (!settings.holdLog.empty() && !AppHooks::holdLog(settings.logPath, settings.holdLog == "exclusive")) {
        std::fputs("crash-example: cannot open the log\n", stderr);
        return 1;
    }

    // The ten lines an application needs: the fields at start...
    pelnora::CrashFields fields = reportFields(settings);
    fields.remarks = "starting";
    pelnora::CrashHandler::Options options;
    options.logPath = settings.logPath;
    options.serverName = settings.serverName;
    options.daemonWaitMs = settings.waitMs;
    if (!pelnora::CrashHandler::install(fields, options)) {
        std::fputs("crash-example: the crash handler could not be installed\n", stderr);
        return 1;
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
    if (!pelnora::CrashHandler::update(fields)) {
        std::fputs("crash-example: the crash handler refused the update\n", stderr);
        return 1;
    }

    if (settings.mode == "idle")
        return 0;
    if (settings.updateWhileCrashing)
        keepUpdating(fields, settings.remarks);
    std::printf("crash-example: %s at %lld\n", settings.mode.c_str(), AppHooks::wallClockMicros());
    std::fflush(stdout);
    if (!CrashModes::crash(settings.mode) && !AppHooks::crashOnPlatform(settings.mode))
        return usage();
    return 0;
}
