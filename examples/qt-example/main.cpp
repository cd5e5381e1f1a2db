// pelnora-qt-example: a Qt application with the crash handler and the Qt
// adapter (pelnora/qt.h), which reports Qt's fatal messages; mode "qfatal"
// ends it with qFatal, as a failed check in a Qt application would.
//
//   pelnora-qt-example [options of pelnora-crash-example] qfatal

#include "../crash-example/Settings.h"

#include <pelnora/CrashHandler.h>
#include <pelnora/qt.h>
#include <pelnora/runtime_hooks.h>

#include <QtGlobal>

#include <cstdio>

int main(int argc, char **argv)
{
    Settings settings;
    if (!settings.parse(argc, argv) || settings.mode != "qfatal")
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
    pelnora::qt::installMessageHandler();

    qFatal("the Qt example gives up: %s", settings.remarks.c_str());
}
