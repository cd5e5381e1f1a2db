#include "PreviousHandler.h"

#include "ProcessMaps.h"

#include <cstdint>
#include <cstring>
#include <pthread.h>

namespace pelnora {

namespace {

struct sigaction previousActions[NSIG];
PreviousHandler::Handler ownHandler = nullptr;
PreviousHandler::Reporter reporter = nullptr;

// What this thread's judgment is, while the application's handler runs.
struct Judgment
{
    bool active;
    const void *frame;
    int sig;
    siginfo_t *info;
    ucontext_t *context;
    // A SIGBUS left to happen again: the same one next time is not recovered.
    bool busLeft;
    uintptr_t busAddress;
    uint64_t busPc;
};
// Initial-exec: reached in a signal handler without a call that allocates.
__thread Judgment judgment __attribute__((tls_model("initial-exec")));

bool isSent(int sig, const siginfo_t *info)
{
    return info->si_code <= 0 || sig == SIGABRT || sig == SIGTRAP;
}

uint64_t programCounter(const ucontext_t *context)
{
#if defined(__x86_64__)
    return uint64_t(context->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    return 0;
#endif
}

// The access that faulted: 'r', 'w' or 'x'.
char accessKind(const ucontext_t *context)
{
#if defined(__x86_64__)
    // The page-fault error code: bit 1 for a write, bit 4 for a fetch.
    const greg_t error = context->uc_mcontext.gregs[REG_ERR];
    return (error & 16) ? 'x' : (error & 2) ? 'w' : 'r';
#else
    (void)context;
    return 'r';
#endif
}

// Would the access that faulted work now?
bool accessibleNow(const siginfo_t *info, const ucontext_t *context)
{
    char perms[4];
    if (!ProcessMaps::permissions(uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)), perms))
        return false;
    const char kind = accessKind(context);
    return perms[kind == 'r' ? 0 : kind == 'w' ? 1 : 2] == kind;
}

// The handler moved the program on (another address, other registers).
bool registersChanged(const ucontext_t &before, const ucontext_t *after)
{
    return std::memcmp(&before.uc_mcontext.gregs, &after->uc_mcontext.gregs,
                       sizeof before.uc_mcontext.gregs) != 0;
}

bool sameBusFault(const Judgment &j, const siginfo_t *info, const ucontext_t *context)
{
    return j.busLeft && j.busAddress == reinterpret_cast<uintptr_t>(info->si_addr)
           && j.busPc == programCounter(context);
}

} // namespace

void PreviousHandler::keep(int sig, const struct sigaction &previous)
{
    if (sig > 0 && sig < NSIG)
        previousActions[sig] = previous;
}

void PreviousHandler::setOwn(Handler handler, Reporter report)
{
    ownHandler = handler;
    reporter = report;
}

const struct sigaction &PreviousHandler::action(int sig)
{
    return previousActions[sig];
}

bool PreviousHandler::isFunction(int sig)
{
    const struct sigaction &previous = previousActions[sig];
    if (previous.sa_flags & SA_SIGINFO)
        return previous.sa_sigaction != nullptr;
    return previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
}

PreviousHandler::Outcome PreviousHandler::judge(int sig, siginfo_t *info, ucontext_t *context, const void *frame)
{
    if (!isFunction(sig))
        return Outcome::Ours;
    Judgment &j = judgment;
    // Deeper on the stack than the judgment in progress: the application's
    // handler faulted. Not deeper: that judgment was left by a siglongjmp.
    if (j.active && frame < j.frame)
        return Outcome::Ours;
    if (sig == SIGBUS && sameBusFault(j, info, context)) {
        j.busLeft = false;
        return Outcome::NotRecovered;
    }
    j.busLeft = false;
    j.active = true;
    j.frame = frame;
    j.sig = sig;
    j.info = info;
    j.context = context;
    ucontext_t before;
    std::memcpy(&before.uc_mcontext.gregs, &context->uc_mcontext.gregs, sizeof before.uc_mcontext.gregs);
    call(sig, info, context);
    j.active = false;
    const Outcome outcome = afterReturn(sig, info, context, before);
    if (outcome == Outcome::Recovered && sig == SIGBUS && !isSent(sig, info) && !registersChanged(before, context)) {
        j.busLeft = true;
        j.busAddress = reinterpret_cast<uintptr_t>(info->si_addr);
        j.busPc = programCounter(context);
    }
    return outcome;
}

// As the kernel would run it, with its own mask and its signal blocked (so
// that raising it again leaves it pending); but the other fault signals stay
// open: one raised by an instruction while blocked ends the process at once,
// and unblocked it reaches us and is reported.
void PreviousHandler::call(int sig, siginfo_t *info, ucontext_t *context)
{
    const struct sigaction &previous = previousActions[sig];
    sigset_t mask = previous.sa_mask;
    if (!(previous.sa_flags & SA_NODEFER))
        sigaddset(&mask, sig);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        if (fault != sig)
            sigdelset(&mask, fault);
    }
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &mask, &saved);
    if (previous.sa_flags & SA_SIGINFO)
        previous.sa_sigaction(sig, info, context);
    else
        previous.sa_handler(sig);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

PreviousHandler::Outcome PreviousHandler::afterReturn(int sig, const siginfo_t *info, const ucontext_t *context,
                                                      const ucontext_t &before)
{
    // Another action in place (the default, to die by it), or the signal raised again.
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0 || !(now.sa_flags & SA_SIGINFO)
        || now.sa_sigaction != ownHandler)
        return Outcome::NotRecovered;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, sig))
        return Outcome::NotRecovered;
    // abort() ends the process once the handler returns.
    if (sig == SIGABRT)
        return Outcome::NotRecovered;
    if (isSent(sig, info) || registersChanged(before, context))
        return Outcome::Recovered;
    // The instruction runs again: does it fault again?
    if (sig == SIGSEGV)
        return accessibleNow(info, context) ? Outcome::Recovered : Outcome::NotRecovered;
    // A bus error may have gone (a file grown under its mapping); the same
    // one next time tells that it has not.
    if (sig == SIGBUS)
        return Outcome::Recovered;
    return Outcome::NotRecovered;
}

void PreviousHandler::onProcessEnding()
{
    Judgment &j = judgment;
    if (!j.active || !reporter)
        return;
    j.active = false;
    reporter(j.sig, j.info, j.context);
}

} // namespace pelnora
