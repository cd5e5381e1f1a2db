// The static library's part of OwnExit: the program's own TLS callback,
// which Windows calls as the process ends through ExitProcess, and atexit,
// for exit() and the end of main.
#include "../OwnExit.h"

#include "../CrashState.h"

#include <windows.h>

#include <cstdlib>

namespace {

void NTAPI onProgramDetach(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_PROCESS_DETACH && !pelnora::CrashState::isCrashing())
        pelnora::OwnExit::tell();
}

void atProgramExit()
{
    if (!pelnora::CrashState::isCrashing())
        pelnora::OwnExit::tell();
}

} // namespace

// The linker gathers the callbacks between the runtime's markers of section
// .CRT$XL; `used` keeps this one though nothing names it.
extern "C" __attribute__((section(".CRT$XLP"), used)) const PIMAGE_TLS_CALLBACK pelnora_tls_detach = onProgramDetach;

void pelnora::OwnExit::hook()
{
    std::atexit(&atProgramExit);
}
