// PelnoraClient.dll only: every thread made after install is equipped for a
// stack overflow (a stack guarantee), as a ThreadGuard would, when its stack
// has room for it. Windows takes the guarantee from the thread's own stack:
// a thread made with a small stack would overflow that much sooner.
#include "../CrashCapture.h"
#include "../CrashState.h"
#include "../OwnExit.h"

#include <windows.h>

namespace {

// Four times the guarantee (64 KiB): a thread's stack at least this large
// gives up at most a quarter of itself.
const ULONG_PTR smallestEquippedStack = 256 * 1024;

bool stackHasRoom()
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return high - low >= smallestEquippedStack;
}

} // namespace

// DllMain sees the process's own end: a detach with the reserved argument
// set is the process ending through ExitProcess (exit and the end of main
// go there), not a FreeLibrary.
void pelnora::OwnExit::hook()
{
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_THREAD_ATTACH && pelnora::CrashCapture::isInstalled() && stackHasRoom()) {
        bool ok = false;
        pelnora::CrashCapture::equipThread(&ok);
    }
    if (reason == DLL_PROCESS_DETACH && reserved && !pelnora::CrashState::isCrashing())
        pelnora::OwnExit::tell();
    return TRUE;
}
