// _exit and _Exit, as the application's own code calls them when it links
// with --wrap=_exit --wrap=_Exit (the CMake package adds both): a crash
// handler of the application's that ends the process this way has given up
// on the fault it was judging, and that fault is reported first. Linked only
// where those options bring it in.
#include "PreviousHandler.h"

extern "C" {

[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real__Exit(int status);

[[noreturn]] void __wrap__exit(int status)
{
    pelnora::PreviousHandler::onProcessEnding();
    __real__exit(status);
}

[[noreturn]] void __wrap__Exit(int status)
{
    pelnora::PreviousHandler::onProcessEnding();
    __real__Exit(status);
}

} // extern "C"
