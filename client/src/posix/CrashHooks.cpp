// POSIX side of the crash path: sigaction handlers on an alternate signal
// stack, the frames walked by libunwind from the signal's context. A fault
// goes to the application's own handler first, when it has one
// (PreviousHandler); only what that handler does not recover from is reported.
#include "../CrashHooks.h"

#include "../CrashReporter.h"
#include "../CrashState.h"
#include "../Platform.h"
#include "../TerminateHook.h"
#include "../TraceBuffer.h"
#include "PreviousHandler.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace pelnora {

namespace {

const int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// The process that installed the handlers: only its faults are reported.
pid_t installer = 0;

// Enough for libunwind's walk and the trace; one guard page below it.
const size_t altStackSize = 64 * 1024;
const size_t guardSize = 4096;

CrashReporter::Fault fault;

void onSignal(int sig, siginfo_t *info, void *rawContext);

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
    }
}

const char *codeName(int sig, int code)
{
    switch (code) {
    case SI_USER: return "SI_USER";
    case SI_TKILL: return "SI_TKILL";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_KERNEL: return "SI_KERNEL";
    default: break;
    }
    if (sig == SIGSEGV)
        return code == SEGV_MAPERR ? "SEGV_MAPERR" : code == SEGV_ACCERR ? "SEGV_ACCERR" : "SEGV_?";
    if (sig == SIGBUS)
        return code == BUS_ADRALN ? "BUS_ADRALN" : code == BUS_ADRERR ? "BUS_ADRERR"
             : code == BUS_OBJERR ? "BUS_OBJERR" : "BUS_?";
    if (sig == SIGFPE) {
        switch (code) {
        case FPE_INTDIV: return "FPE_INTDIV";
        case FPE_INTOVF: return "FPE_INTOVF";
        case FPE_FLTDIV: return "FPE_FLTDIV";
        case FPE_FLTOVF: return "FPE_FLTOVF";
        case FPE_FLTUND: return "FPE_FLTUND";
        case FPE_FLTRES: return "FPE_FLTRES";
        case FPE_FLTINV: return "FPE_FLTINV";
        default: return "FPE_?";
        }
    }
    if (sig == SIGILL)
        return code == ILL_ILLOPC ? "ILL_ILLOPC" : code == ILL_ILLOPN ? "ILL_ILLOPN"
             : code == ILL_PRVOPC ? "ILL_PRVOPC" : "ILL_?";
    if (sig == SIGTRAP)
        return code == TRAP_BRKPT ? "TRAP_BRKPT" : code == TRAP_TRACE ? "TRAP_TRACE" : "TRAP_?";
    return "?";
}

// Raised by a process (kill, raise, abort) rather than by the faulting
// instruction: returning would not fault again.
bool isSent(int sig, const siginfo_t *info)
{
    return info->si_code <= 0 || sig == SIGABRT || sig == SIGTRAP;
}

// "fault: SIGSEGV (signal 11), SEGV_MAPERR (code 1), write at address 0x0"
void describe(int sig, const siginfo_t *info, const ucontext_t *context)
{
    TraceBuffer text(fault.description, sizeof fault.description);
    text.text("fault: ").text(signalName(sig)).text(" (signal ").decimal(uint64_t(sig)).text("), ");
    text.text(codeName(sig, info->si_code)).text(" (code ").signedDecimal(info->si_code).character(')');
    if (info->si_code <= 0) {
        text.text(", sent by process ").decimal(uint64_t(info->si_pid));
    } else if (sig != SIGABRT) {
        text.text(", ");
        if (sig == SIGSEGV || sig == SIGBUS) {
#if defined(__x86_64__)
            // The page-fault error code: bit 1 is set for a write, bit 4 for a fetch.
            const greg_t error = context->uc_mcontext.gregs[REG_ERR];
            text.text((error & 16) ? "execute " : (error & 2) ? "write " : "read ");
#endif
        }
        text.text("at address ").hex(uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)));
    }
    (void)context;
    fault.descriptionSize = text.size();
}

// From the cursor on. A call through a null pointer stops at address 0,
// with the caller's return address on top of the stack, where libunwind
// steps on. libunwind tells whether the frame it stepped through last was a
// signal frame: then the current one was interrupted, not calling.
int walk(unw_cursor_t &cursor)
{
    int count = 0;
    do {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) < 0 || (ip == 0 && count > 0))
            break;
        fault.pcs[count] = ip;
        fault.interrupted[count] = count > 0 && unw_is_signal_frame(&cursor) > 0;
        ++count;
    } while (count < CrashReporter::MaxFrames && unw_step(&cursor) > 0);
    return count;
}

// From the signal's context.
int walk(ucontext_t *context)
{
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, context, UNW_INIT_SIGNAL_FRAME) < 0)
        return 0;
    return walk(cursor);
}

// The owner writes the trace and sends the report; another thread waits for
// that report to end the process. Either way, the fault goes on afterwards.
void report(int sig, siginfo_t *info, ucontext_t *context)
{
    const uint64_t thread = Platform::threadId();
    if (!CrashReporter::takeCrash(thread))
        return;
    fault.threadId = thread;
    describe(sig, info, context);
    fault.frameCount = walk(context);
    CrashReporter::report(fault);
}

// On to the action that ends the process: the one that was there before
// ours when that is no handler of the application's (the default), the
// default when the application's handler has run already; an action the
// application put in place itself stays. A fault caused by an instruction
// comes back when the handler returns; a sent one is sent again, with its
// own information, and stays pending until the handler returns.
void handOn(int sig, siginfo_t *info)
{
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO)
        && current.sa_sigaction == &onSignal) {
        struct sigaction next = PreviousHandler::action(sig);
        if (PreviousHandler::isFunction(sig)) {
            next.sa_handler = SIG_DFL;
            next.sa_flags = 0;
        }
        sigaction(sig, &next, nullptr);
    }
    if (isSent(sig, info))
        syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), sig, info);
}

void onSignal(int sig, siginfo_t *info, void *rawContext)
{
    const int savedErrno = errno;
    ucontext_t *context = static_cast<ucontext_t *>(rawContext);
    // A child made by vfork shares our memory but is not the application:
    // its fault takes its course, and the reporter stays armed for ours.
    if (getpid() != installer) {
        const struct sigaction &previous = PreviousHandler::action(sig);
        sigaction(sig, &previous, nullptr);
        if (isSent(sig, info))
            syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), sig, info);
        errno = savedErrno;
        return;
    }
    if (PreviousHandler::judge(sig, info, context, __builtin_frame_address(0))
        != PreviousHandler::Outcome::Recovered) {
        report(sig, info, context);
        handOn(sig, info);
    }
    errno = savedErrno;
}

// libunwind sets itself up on its first use: do that now, not in the crash.
void warmUpUnwinder()
{
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_NONE);
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) < 0 || unw_init_local(&cursor, &context) < 0)
        return;
    for (int i = 0; i < 4 && unw_step(&cursor) > 0; ++i) {
    }
}

} // namespace

bool CrashHooks::install()
{
    bool ok = false;
    equipThread(&ok);
    if (!ok)
        return false;
    warmUpUnwinder();
    struct sigaction action;
    action.sa_sigaction = &onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : crashSignals)
        sigaddset(&action.sa_mask, sig);
    installer = getpid();
    PreviousHandler::setOwn(&onSignal, &report);
    for (int sig : crashSignals) {
        struct sigaction previous;
        if (sigaction(sig, &action, &previous) != 0)
            return false;
        PreviousHandler::keep(sig, previous);
    }
    // exit() from the application's handler: its fault is reported first.
    std::atexit(&PreviousHandler::onProcessEnding);
    TerminateHook::install();
    return true;
}

bool CrashHooks::reportHere(const char *what)
{
    const uint64_t thread = Platform::threadId();
    if (!CrashReporter::takeCrash(thread))
        return false;
    fault.threadId = thread;
    TraceBuffer text(fault.description, sizeof fault.description);
    text.text("fault: ").text(what);
    fault.descriptionSize = text.size();
    unw_context_t context;
    unw_cursor_t cursor;
    fault.frameCount = unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0 ? walk(cursor) : 0;
    CrashReporter::report(fault);
    return true;
}

void CrashHooks::terminate(unsigned int exitCode)
{
    _exit(int(exitCode));
}

// As abort() ends a process whose SIGABRT handler returned.
void CrashHooks::runtimeExit(int)
{
    struct sigaction fallback;
    fallback.sa_handler = SIG_DFL;
    fallback.sa_flags = 0;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGABRT, &fallback, nullptr);
    raise(SIGABRT);
    _exit(128 + SIGABRT);
}

void *CrashHooks::equipThread(bool *ok)
{
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)
        && current.ss_size >= altStackSize) {
        *ok = true;
        return nullptr;
    }
    void *memory = mmap(nullptr, guardSize + altStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        *ok = false;
        return nullptr;
    }
    mprotect(memory, guardSize, PROT_NONE);
    stack_t stack;
    stack.ss_sp = static_cast<char *>(memory) + guardSize;
    stack.ss_size = altStackSize;
    stack.ss_flags = 0;
    *ok = sigaltstack(&stack, nullptr) == 0;
    if (!*ok) {
        munmap(memory, guardSize + altStackSize);
        return nullptr;
    }
    return memory;
}

void CrashHooks::releaseThread(void *memory)
{
    if (!memory)
        return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char *>(memory) + guardSize) {
        stack_t off;
        off.ss_sp = nullptr;
        off.ss_size = 0;
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    munmap(memory, guardSize + altStackSize);
}

} // namespace pelnora
