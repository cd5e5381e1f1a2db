#include "CrashCapture.h"

#include "pelnora/pelnora.h"

#include "CrashHooks.h"
#include "CrashMessage.h"
#include "CrashState.h"
#include "DaemonChannel.h"
#include "LeftReport.h"
#include "OutboxFile.h"
#include "OwnExit.h"
#include "Platform.h"
#include "Registrar.h"
#include "Registration.h"

#include <atomic>

namespace pelnora {

namespace {

// Install publishes its own fields before it counts as done: an update
// made meanwhile is refused instead of being overwritten.
enum State { NotInstalled, Installing, Installed };
std::atomic<int> state{NotInstalled};

// What the registrations carry besides the fields; set once, at install.
bool watched = false;
int hangMs = 0;
uint64_t mainThread = 0;
// The log's name in a report left in the outbox: the path as given.
std::string logName;

const char *eventName(int event)
{
    switch (event) {
    case PELNORA_EVENT_ABORT: return "SIGABRT (abort)";
    case PELNORA_EVENT_INVALID_PARAMETER: return "invalid parameter passed to a C runtime function";
    case PELNORA_EVENT_PURE_CALL: return "pure virtual function call";
    default: return "fatal event of the C runtime";
    }
}

} // namespace

// The crash path's message names the process, so that a daemon that
// watches it reports its end once, whichever it sees first. A report left
// in the outbox has the message's fields, cut as they are for it.
int CrashCapture::publish(const CrashFields &fields)
{
    const JsonWriter::Pairs head{{"type", "crash"}};
    const JsonWriter::Pairs tail{{"pid", std::to_string(Platform::processId())}};
    CrashFields fitted = fields;
    if (!CrashMessage::fit(fitted, DaemonChannel::maxMessageBytes, head, tail))
        return PELNORA_TOO_LONG;
    CrashState::Report report;
    report.message = CrashMessage::object(fitted, head, tail, true);
    report.keptHead = LeftReport::renderHead(fitted, head, tail, logName);
    if (!CrashState::publish(report))
        return PELNORA_CRASHING;
    if (watched)
        Registrar::publish(Registration::render(fields, Platform::processId(), mainThread, hangMs));
    return PELNORA_OK;
}

void CrashCapture::askToBeWatched(const CrashFields &fields, const Settings &settings)
{
    if (!settings.daemonWatch)
        return;
    hangMs = settings.hangMs;
    mainThread = Platform::threadId();
    DaemonAddress address;
    address.serverName = settings.serverName;
    address.connectTimeoutMs = registrationWaitMs;
    address.closeTimeoutMs = registrationWaitMs;
    OwnExit::prepare(Registration::renderEnding(Platform::processId()));
    OwnExit::hook();
    Registrar::start(address, Registration::render(fields, Platform::processId(), mainThread, hangMs));
    watched = true;
}

int CrashCapture::install(const CrashFields &fields, const Settings &settings)
{
    int expected = NotInstalled;
    if (!state.compare_exchange_strong(expected, Installing))
        return PELNORA_ALREADY_INSTALLED;
    CrashState::setDaemonWaitMs(settings.daemonWaitMs);
    logName = settings.logPath;
    // An outbox that cannot be named takes nothing from install: a crash
    // that no daemon takes then leaves no report, as before.
    OutboxFile::prepare(settings.logPath);
    int result = settings.logPath.empty() ? PELNORA_NO_LOG_PATH
                 : Platform::prepareCrashTargets(settings.logPath, settings.serverName) ? publish(fields)
                                                                                         : PELNORA_INVALID_ARGUMENT;
    if (result == PELNORA_OK && !CrashHooks::install())
        result = PELNORA_NOT_SUPPORTED;
    if (result == PELNORA_OK)
        askToBeWatched(fields, settings);
    state = result == PELNORA_OK ? Installed : NotInstalled;
    return result;
}

int CrashCapture::update(const CrashFields &fields)
{
    return state == Installed ? publish(fields) : PELNORA_NOT_INSTALLED;
}

bool CrashCapture::isInstalled()
{
    return state == Installed;
}

std::string CrashCapture::defaultLogPath()
{
    return Platform::defaultLogPath();
}

void *CrashCapture::equipThread(bool *ok)
{
    return CrashHooks::equipThread(ok);
}

void CrashCapture::releaseThread(void *token)
{
    CrashHooks::releaseThread(token);
}

int CrashCapture::reportFatal(const char *cause)
{
    if (!isInstalled())
        return PELNORA_NOT_INSTALLED;
    CrashState::setCause(Platform::threadId(), cause ? cause : "");
    return CrashHooks::reportHere("fatal error reported by the application") ? PELNORA_OK : PELNORA_CRASHING;
}

void CrashCapture::reportRuntimeEvent(int event)
{
    if (isInstalled())
        CrashHooks::reportHere(eventName(event));
}

void CrashCapture::setCause(const char *cause)
{
    CrashState::setCause(Platform::threadId(), cause ? cause : "");
}

void CrashCapture::terminate(unsigned int exitCode)
{
    CrashHooks::terminate(exitCode);
}

void CrashCapture::runtimeExit(int event)
{
    CrashHooks::runtimeExit(event);
}

} // namespace pelnora
