#include "pelnora/CrashHandler.h"

#include "pelnora/DaemonClient.h"

#include "CrashHooks.h"
#include "CrashState.h"
#include "Platform.h"

#include <atomic>

namespace pelnora {

namespace {

std::atomic<bool> installed{false};

} // namespace

bool CrashHandler::install(const CrashFields &fields, const Options &options)
{
    if (installed.exchange(true))
        return false;
    CrashState::setDaemonWaitMs(options.daemonWaitMs);
    if (!Platform::prepareCrashTargets(options.logPath, options.serverName)
        || !CrashState::publish(DaemonClient::crashMessage(fields)) || !CrashHooks::install()) {
        installed = false;
        return false;
    }
    return true;
}

bool CrashHandler::install(const CrashFields &fields)
{
    return install(fields, Options());
}

bool CrashHandler::update(const CrashFields &fields)
{
    return installed && CrashState::publish(DaemonClient::crashMessage(fields));
}

bool CrashHandler::isInstalled()
{
    return installed;
}

std::string CrashHandler::defaultLogPath()
{
    return Platform::defaultLogPath();
}

CrashHandler::ThreadGuard::ThreadGuard()
    : mStack(CrashHooks::equipThread(&mActive))
{
}

CrashHandler::ThreadGuard::~ThreadGuard()
{
    CrashHooks::releaseThread(mStack);
}

} // namespace pelnora
