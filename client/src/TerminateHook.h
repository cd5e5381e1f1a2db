#pragma once

namespace pelnora {

// std::terminate (an uncaught C++ exception, among others): notes the cause
// for the trace, then lets the handler that was there before run, which
// ends in abort(), and so in the platform's SIGABRT handling.
class TerminateHook
{
public:
    static void install();

private:
    static void onTerminate();
};

} // namespace pelnora
