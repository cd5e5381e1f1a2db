#include "CrashState.h"

#include "Utf8.h"

#include <mutex>

namespace pelnora {

namespace {

// The two report buffers, made on the first publication and never freed:
// a destructor that crashes after main() returned is a crash like any other.
struct Slots
{
    std::mutex publishMutex;
    CrashState::Report text[2];
};
std::atomic<Slots *> slots{nullptr};
std::atomic<int> current{0};
std::once_flag slotsMade;

} // namespace

std::atomic<uint64_t> CrashState::sOwner{0};
std::atomic<uint64_t> CrashState::sCauseThread{0};
char CrashState::sCause[512];
int CrashState::sDaemonWaitMs = 2000;

bool CrashState::publish(const Report &report)
{
    std::call_once(slotsMade, [] { slots.store(new Slots); });
    Slots &made = *slots.load();
    // Publishers take turns; the crash path never takes this lock. A buffer
    // is rewritten only two publications after the crash path could have
    // picked it, and each publisher looks at the crash flag first, which the
    // crash path sets before it picks: so it never reads a buffer in change.
    std::lock_guard<std::mutex> lock(made.publishMutex);
    if (isCrashing())
        return false;
    const int spare = 1 - current.load();
    made.text[spare] = report;
    current.store(spare);
    return true;
}

const CrashState::Report *CrashState::report()
{
    Slots *made = slots.load();
    return made ? &made->text[current.load()] : nullptr;
}

CrashState::Entry CrashState::enter(uint64_t threadId)
{
    uint64_t expected = 0;
    if (sOwner.compare_exchange_strong(expected, threadId))
        return Entry::First;
    return expected == threadId ? Entry::SameThread : Entry::OtherThread;
}

bool CrashState::isCrashing()
{
    return sOwner.load() != 0;
}

void CrashState::setCause(uint64_t threadId, const char *text)
{
    uint64_t expected = 0;
    if (!sCauseThread.compare_exchange_strong(expected, threadId) && expected != threadId)
        return;
    // One line of UTF-8, whatever the application's text holds.
    Utf8::toLine(text, sCause, sizeof sCause);
}

const char *CrashState::causeOf(uint64_t threadId)
{
    return sCauseThread.load() == threadId ? sCause : "";
}

} // namespace pelnora
