#include "TerminateHook.h"

#include "CrashState.h"
#include "Platform.h"
#include "TraceBuffer.h"

#include <cstdlib>
#include <exception>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define PELNORA_HAVE_CXXABI 1
#endif

namespace pelnora {

namespace {

std::terminate_handler previousHandler = nullptr;

// The type of the exception in flight, as the compiler names it; no
// allocation (what() would need a rethrow, which allocates).
const char *currentExceptionType()
{
#ifdef PELNORA_HAVE_CXXABI
    if (const std::type_info *type = abi::__cxa_current_exception_type())
        return type->name();
#endif
    return nullptr;
}

} // namespace

void TerminateHook::install()
{
    previousHandler = std::set_terminate(&TerminateHook::onTerminate);
    if (previousHandler == &TerminateHook::onTerminate)
        previousHandler = nullptr;
}

void TerminateHook::onTerminate()
{
    // On this thread's stack: threads may terminate at the same time.
    char causeText[400];
    TraceBuffer cause(causeText, sizeof causeText - 1);
    cause.text("std::terminate");
    if (const char *type = currentExceptionType())
        cause.text(", uncaught exception of type ").text(type);
    causeText[cause.size()] = '\0';
    CrashState::setCause(Platform::threadId(), causeText);
    if (previousHandler)
        previousHandler();
    std::abort();
}

} // namespace pelnora
