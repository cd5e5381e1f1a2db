/* The C runtime's fatal hooks, compiled by the application's own compiler.
 *
 * SIGABRT, the invalid-parameter and pure-call handlers and std::terminate
 * belong to one C or C++ runtime: ucrtbase.dll and vcruntime140.dll for a
 * program built with Visual Studio or clang-cl, msvcrt.dll and libstdc++ for
 * mingw-w64, each with a table of its own. Set from inside the library they
 * would land in the library's runtime, not in the application's. So these
 * hooks are static inline functions that the application compiles: call
 * pelnora_install_runtime_hooks() once, on the main thread, right after
 * pelnora_install (or CrashHandler::install), in C or C++. What the
 * application recovers from is no crash: each hook reports through the
 * library only what ends the process, and does what the runtime would have
 * done:
 *   abort            reported; the handler that was there before runs, then
 *                    abort() ends the process as the runtime does
 *   invalid parameter  the handler before decides: when it returns, the call
 *                    fails with EINVAL and nothing is reported; without one,
 *                    reported, and the process ends as Microsoft's runtime
 *                    ends it (pelnora_runtime_exit: fail-fast, 0xC0000409)
 *   pure call        reported; the handler before runs, then abort()
 *   std::terminate   (C++) the exception's type becomes the report's cause;
 *                    the handler before runs, then abort()
 * On Linux there is one runtime per process and the library sets its own
 * hooks; only std::terminate is set here, where a program may carry a
 * libstdc++ of its own. */
#ifndef PELNORA_RUNTIME_HOOKS_H
#define PELNORA_RUNTIME_HOOKS_H

#include "pelnora/pelnora.h"

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
#include "pelnora/HandlerChain.h"

#include <cstdio>
#include <exception>
#include <typeinfo>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pelnora_runtime_hooks_state_ {
#if defined(_WIN32)
    void(__cdecl *previous_abort)(int);
    _invalid_parameter_handler previous_invalid_parameter;
    _purecall_handler previous_pure_call;
#endif
    int installed;
} pelnora_runtime_hooks_state_;

static inline pelnora_runtime_hooks_state_ *pelnora_runtime_hooks_state_get_(void)
{
    static pelnora_runtime_hooks_state_ state;
    return &state;
}

#if defined(_WIN32)

static inline void __cdecl pelnora_on_abort_(int sig)
{
    void(__cdecl * previous)(int) = pelnora_runtime_hooks_state_get_()->previous_abort;
    pelnora_report_runtime_event(PELNORA_EVENT_ABORT);
    if (previous && previous != SIG_DFL && previous != SIG_IGN && previous != SIG_ERR)
        previous(sig);
    /* Returning lets abort() end the process. */
}

static inline void __cdecl pelnora_on_invalid_parameter_(const wchar_t *expression, const wchar_t *function,
                                                          const wchar_t *file, unsigned int line, uintptr_t reserved)
{
    _invalid_parameter_handler previous = pelnora_runtime_hooks_state_get_()->previous_invalid_parameter;
    if (previous) {
        previous(expression, function, file, line, reserved);
        return;
    }
    pelnora_report_runtime_event(PELNORA_EVENT_INVALID_PARAMETER);
    pelnora_runtime_exit(PELNORA_EVENT_INVALID_PARAMETER);
}

static inline void __cdecl pelnora_on_pure_call_(void)
{
    _purecall_handler previous = pelnora_runtime_hooks_state_get_()->previous_pure_call;
    pelnora_report_runtime_event(PELNORA_EVENT_PURE_CALL);
    if (previous)
        previous();
    abort();
}

#endif /* _WIN32 */

#ifdef __cplusplus
} /* extern "C" */

/* The C++ runtime's terminate handler, kept per program (and per thread in
 * Microsoft's runtime: call pelnora_install_runtime_hooks on each thread
 * there, or pelnora::installTerminateHook). Installed any number of times,
 * with handlers of the application's between, each handler runs once. */
namespace pelnora {
namespace detail {

inline HandlerChain<std::terminate_handler> &terminateChain()
{
    static HandlerChain<std::terminate_handler> chain;
    return chain;
}

inline void onTerminate()
{
    static thread_local int passes = 0;
    const HandlerPass pass(passes);
    if (pass.number() == 0) {
        char cause[300] = "std::terminate";
        try {
            if (std::exception_ptr current = std::current_exception())
                std::rethrow_exception(current);
        } catch (const std::exception &exception) {
            std::snprintf(cause, sizeof cause, "std::terminate, uncaught exception of type %s",
                          typeid(exception).name());
        } catch (...) {
            std::snprintf(cause, sizeof cause, "std::terminate, uncaught exception");
        }
        pelnora_set_cause(cause);
    }
    if (std::terminate_handler next = terminateChain().next(pass.number()))
        next();
    std::abort();
}

} // namespace detail

inline void installTerminateHook()
{
    detail::terminateChain().keep(std::set_terminate(&detail::onTerminate), &detail::onTerminate);
}

} // namespace pelnora

extern "C" {
#endif /* __cplusplus */

/* Sets the hooks in the application's own runtime. Once, main thread, after
 * pelnora_install. */
static inline void pelnora_install_runtime_hooks(void)
{
    pelnora_runtime_hooks_state_ *state = pelnora_runtime_hooks_state_get_();
    if (state->installed)
        return;
    state->installed = 1;
#if defined(_WIN32)
    state->previous_abort = signal(SIGABRT, &pelnora_on_abort_);
    if (state->previous_abort == &pelnora_on_abort_)
        state->previous_abort = NULL;
    state->previous_invalid_parameter = _set_invalid_parameter_handler(&pelnora_on_invalid_parameter_);
    state->previous_pure_call = _set_purecall_handler(&pelnora_on_pure_call_);
#endif
#ifdef __cplusplus
    pelnora::installTerminateHook();
#endif
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PELNORA_RUNTIME_HOOKS_H */
