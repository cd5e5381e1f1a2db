#include "Settings.h"

#include <pelnora/CrashHandler.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// An empty file counts as read and gives an empty value; a file that does not open gives false.
bool readFile(const std::string &path, std::string *bytes)
{
    std::ifstream in(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && in.is_open();
}

// The result points into f, so it is valid only as long as f is; null for an unknown name.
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

} // namespace

int Settings::usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s [--log PATH] [--server NAME] [--remarks TEXT]\n"
                 "       [--proxy-port PORT] [--app-handler KIND] [--recovered-fault]\n"
                 "       [--vfork-child-fault] [--hold-log shared|exclusive]\n"
                 "       [--start-daemon] [--wait-ms MS] [--update-while-crashing]\n"
                 "       [--update-during-install] [--terminate-hook-twice] [--no-daemon-watch]\n"
                 "       [--field-file NAME=PATH] [--load PATH]... MODE\n",
                 program);
    return 2;
}

bool Settings::parse(int argc, char **argv)
{
    logPath = pelnora::CrashHandler::defaultLogPath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--log" && hasValue)
            logPath = argv[++i];
        else if (arg == "--server" && hasValue)
            serverName = argv[++i];
        else if (arg == "--remarks" && hasValue)
            remarks = argv[++i];
        else if (arg == "--proxy-port" && hasValue)
            proxyPort = argv[++i];
        else if (arg == "--hold-log" && hasValue)
            holdLog = argv[++i];
        else if (arg == "--field-file" && hasValue && std::string(argv[i + 1]).find('=') != std::string::npos) {
            const std::string pair = argv[++i];
            fieldFiles[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        } else if (arg == "--wait-ms" && hasValue)
            waitMs = std::atoi(argv[++i]);
        else if (arg == "--load" && hasValue)
            loads.push_back(argv[++i]);
        else if (arg == "--app-handler" && hasValue)
            appHandler = argv[++i];
        else if (arg == "--recovered-fault")
            recoveredFault = true;
        else if (arg == "--vfork-child-fault")
            vforkChildFault = true;
        else if (arg == "--start-daemon")
            startDaemon = true;
        else if (arg == "--update-while-crashing")
            updateWhileCrashing = true;
        else if (arg == "--update-during-install")
            updateDuringInstall = true;
        else if (arg == "--terminate-hook-twice")
            terminateHookTwice = true;
        else if (arg == "--no-daemon-watch")
            daemonWatch = false;
        else if (!arg.empty() && arg[0] != '-' && mode.empty())
            mode = arg;
        else
            return false;
    }
    return !mode.empty() && !logPath.empty();
}

bool Settings::readFieldFiles()
{
    // Serves only to check names against; its values are not used.
    pelnora::CrashFields names;
    for (const auto &entry : fieldFiles) {
        // The remarks file replaces the text of --remarks, wherever the two stood on the command
        // line.
        std::string *field = entry.first == "remarks" ? &remarks : &fieldValues[entry.first];
        if (!fieldNamed(names, entry.first) || !readFile(entry.second, field)) {
            std::fprintf(stderr, "crash-example: cannot read the field %s from %s\n", entry.first.c_str(),
                         entry.second.c_str());
            return false;
        }
    }
    return true;
}

pelnora::CrashFields Settings::reportFields() const
{
    pelnora::CrashFields fields;
    fields.clientVersion = "1.0-example";
    fields.osVersion = "example OS";
    fields.dongleID = "D-EXAMPLE";
    fields.remoteID = "R-EXAMPLE";
    fields.customerCode = "EXAMPLE";
    fields.remarks = remarks;
    if (!proxyPort.empty()) {
        fields.proxyType = "1";
        fields.host = "127.0.0.1";
        fields.port = proxyPort;
    }
    // Applied last, so a file for port wins over --proxy-port, and one for clientVersion over the
    // fixed value.
    for (const auto &value : fieldValues)
        *fieldNamed(fields, value.first) = value.second;
    return fields;
}
