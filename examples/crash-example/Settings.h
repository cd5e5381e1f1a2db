#pragma once

#include <pelnora/CrashFields.h>

#include <map>
#include <string>
#include <vector>

// The example programs' command line:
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
//   --no-daemon-watch   does not ask the daemon to watch the process
//   --update-while-crashing  a thread keeps updating the remarks meanwhile
//   --update-during-install  a thread sets the remarks while install runs
//                       (installing remarks of 900 KB, which take a while)
//   --terminate-hook-twice  the terminate hook installed twice, with the
//                       application's own chaining terminate handler between
//   --load PATH         a plugin (examples/plugin) for the mode plugin-crash;
//                       again for more, loaded in that order
// and the mode, the one argument without a dash.
class Settings
{
public:
    // False, after a line to standard error, for a command line it does not take.
    bool parse(int argc, char **argv);
    // The files of --field-file read; the remarks replace --remarks.
    bool readFieldFiles();
    // The report's fields as the example sends them.
    pelnora::CrashFields reportFields() const;
    static int usage(const char *program);

    std::string mode;
    std::string logPath;
    std::string serverName = "PelnoraDaemon";
    std::string remarks = "crashed on purpose";
    std::string proxyPort;
    std::string holdLog;
    std::map<std::string, std::string> fieldFiles;  // name: path
    std::map<std::string, std::string> fieldValues; // name: the file's bytes
    std::vector<std::string> loads;
    std::string appHandler;
    bool recoveredFault = false;
    bool vforkChildFault = false;
    bool startDaemon = false;
    bool updateWhileCrashing = false;
    bool updateDuringInstall = false;
    bool terminateHookTwice = false;
    bool daemonWatch = true;
    int waitMs = 2000;
};
