#include "CrashState.h"

namespace pelnora {

std::mutex CrashState::sPublishMutex;
std::string CrashState::sSlots[2];
std::atomic<int> CrashState::sCurrent{0};
std::atomic<uint64_t> CrashState::sOwner{0};
char CrashState::sCause[512];
int CrashState::sDaemonWaitMs = 2000;

bool CrashState::publish(const std::string &message)
{
    // Publishers take turns; the crash path never takes this lock. A buffer
    // is rewritten only two publications after the crash path could have
    // picked it, and each publisher looks at the crash flag first, which the
    // crash path sets before it picks: so it never reads a buffer in change.
    std::lock_guard<std::mutex> lock(sPublishMutex);
    if (isCrashing())
        return false;
    const int spare = 1 - sCurrent.load();
    sSlots[spare] = message;
    sCurrent.store(spare);
    return true;
}

const std::string &CrashState::message()
{
    return sSlots[sCurrent.load()];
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

void CrashState::setCause(const char *text)
{
    size_t i = 0;
    for (; text[i] && i + 1 < sizeof sCause; ++i) {
        const char c = text[i];
        // One line of text, whatever the exception said.
        sCause[i] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    sCause[i] = '\0';
}

const char *CrashState::cause()
{
    return sCause;
}

} // namespace pelnora
