#pragma once

#include <csignal>
#include <ucontext.h>

namespace pelnora {

// The application's own handler of a crash signal, the one ours replaced.
// A fault is the application's to judge first when it has such a handler:
// the handler may recover (open a guard page on demand, jump away with
// siglongjmp), and then there is no crash to report. When it returns, the
// fault counts as not recovered if the handler put another action in place,
// raised the signal again, or left the fault to happen again; when it ends
// the process (exit, _exit), that fault is reported on the way out.
class PreviousHandler
{
public:
    enum class Outcome {
        Ours,        // no handler of the application's: the fault is ours to report
        Recovered,   // the handler dealt with it: the program goes on
        NotRecovered // the handler ran and gave up: report, then the default action
    };
    // Reports a fault whose handling ends the process. Crash context.
    using Reporter = void (*)(int sig, siginfo_t *info, ucontext_t *context);

    using Handler = void (*)(int sig, siginfo_t *info, void *context);

    // Install time: our own handler, how it reports, and what it replaced.
    static void setOwn(Handler handler, Reporter reporter);
    static void keep(int sig, const struct sigaction &previous);
    static const struct sigaction &action(int sig);
    static bool isFunction(int sig);

    // Crash context: lets the application's handler judge the fault. `frame`
    // is the frame of our signal handler; a deeper one while the application's
    // handler runs means that handler faulted itself, which is ours to report.
    static Outcome judge(int sig, siginfo_t *info, ucontext_t *context, const void *frame);
    // The process is ending (exit, _exit) while the application's handler
    // judges a fault on this thread: that fault is reported first.
    static void onProcessEnding();

private:
    static void call(int sig, siginfo_t *info, ucontext_t *context);
    static Outcome afterReturn(int sig, const siginfo_t *info, const ucontext_t *context,
                               const ucontext_t &before);
};

} // namespace pelnora
