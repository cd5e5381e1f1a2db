/*
 * Offers the crash handler to C++ callers with plain true or false results. Installing claims a
 * flag, prepares the targets, publishes the message and sets the hooks; an update publishes again,
 * and a guard object equips a thread for its own lifetime.
 */
#include "pelnora/CrashHandler.h"

#include "pelnora/DaemonClient.h"

#include "CrashHooks.h"
#include "CrashState.h"
#include "Platform.h"

#include <atomic>

namespace pelnora {

namespace {

std::atomic<bool> installed{false};

// False when the fields make no message the daemon would read.
bool publishFields(const CrashFields &fields)
{
    const std::string message = DaemonClient::crashMessage(fields);
    return !message.empty() && CrashState::publish(message);
}

} // namespace

bool CrashHandler::install(const CrashFields &fields, const Options &options)
{
    if (installed.exchange(true))
        return false;
    CrashState::setDaemonWaitMs(options.daemonWaitMs);
    // The order matters: evaluation stops at the first failure, so no hooks are set without
    // targets and a published message.
    if (!Platform::prepareCrashTargets(options.logPath, options.serverName)
        || !publishFields(fields) || !CrashHooks::install()) {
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
    return installed && publishFields(fields);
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
    // Hands back exactly what equipThread returned, even if mActive was left false.
    CrashHooks::releaseThread(mStack);
}

} // namespace pelnora
