// pelnora-qt-example: a Qt application with the crash handler and the Qt
// adapter (pelnora/qt.h), which reports the messages after which Qt ends
// the process.
//
//   pelnora-qt-example [options of pelnora-crash-example]
//                      [--qt-env NAME=VALUE]... [--adapter-twice | --no-adapter] MODE
//   MODE: qfatal     ends with qFatal, as a failed check in a Qt application would
//         warnings   five qWarning messages, "the Qt example warns N: REMARKS"
//         criticals  the same with qCritical
//   --qt-env         sets an environment variable before anything else
//                    (QT_FATAL_WARNINGS, QT_FATAL_CRITICALS), as a shell would
//   --adapter-twice  the adapter installed twice, with the application's own
//                    chaining message handler between
//   --no-adapter     the adapter not installed at all

#include "../crash-example/Settings.h"

#include <pelnora/CrashHandler.h>
#include <pelnora/qt.h>
#include <pelnora/runtime_hooks.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

QtMessageHandler replacedHandler = nullptr;

// The application's own handler, which hands every message on.
void chainingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    std::fprintf(stderr, "qt-example: the application's handler saw: %s\n", message.toUtf8().constData());
    if (replacedHandler)
        replacedHandler(type, context, message);
}

// How many times the adapter is installed.
struct Adapter
{
    int installs = 1;
};

// Takes --qt-env, --adapter-twice and --no-adapter out of the arguments,
// for Settings.
bool takeOwnOptions(std::vector<char *> &args, Adapter *adapter)
{
    for (size_t i = 1; i < args.size();) {
        if (std::strcmp(args[i], "--adapter-twice") == 0 || std::strcmp(args[i], "--no-adapter") == 0) {
            adapter->installs = std::strcmp(args[i], "--no-adapter") == 0 ? 0 : 2;
            args.erase(args.begin() + long(i));
        } else if (std::strcmp(args[i], "--qt-env") == 0) {
            if (i + 1 >= args.size() || !std::strchr(args[i + 1], '='))
                return false;
            const QByteArray pair = args[i + 1];
            const int equals = pair.indexOf('=');
            qputenv(pair.left(equals).constData(), pair.mid(equals + 1));
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
        } else {
            ++i;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    Adapter adapter;
    Settings settings;
    if (!takeOwnOptions(args, &adapter) || !settings.parse(int(args.size()), args.data()))
        return Settings::usage(argv[0]);
    pelnora::CrashHandler::Options options;
    options.logPath = settings.logPath;
    options.serverName = settings.serverName;
    options.daemonWaitMs = settings.waitMs;
    if (!pelnora::CrashHandler::install(settings.reportFields(), options)) {
        std::fputs("qt-example: the crash handler could not be installed\n", stderr);
        return 1;
    }
    pelnora_install_runtime_hooks();
    if (adapter.installs > 0)
        pelnora::qt::installMessageHandler();
    if (adapter.installs > 1) {
        replacedHandler = qInstallMessageHandler(&chainingHandler);
        pelnora::qt::installMessageHandler();
    }

    const char *remarks = settings.remarks.c_str();
    if (settings.mode == "qfatal")
        qFatal("the Qt example gives up: %s", remarks);
    if (settings.mode != "warnings" && settings.mode != "criticals")
        return Settings::usage(argv[0]);
    for (int i = 1; i <= 5; ++i) {
        if (settings.mode == "warnings")
            qWarning("the Qt example warns %d: %s", i, remarks);
        else
            qCritical("the Qt example is critical %d: %s", i, remarks);
    }
    std::fputs("qt-example: Qt let every message pass\n", stderr);
    return 0;
}
