#include "TerminateHook.h"

#include "CrashState.h"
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
char causeText[400];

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
    TraceBuffer cause(causeText, sizeof causeText - 1);
    cause.text("std::terminate");
    if (const char *type = currentExceptionType())
        cause.text(", uncaught exception of type ").text(type);
    causeText[cause.size()] = '\0';
    CrashState::setCause(causeText);
    if (previousHandler)
        previousHandler();
    std::abort();
}

} // namespace pelnora
