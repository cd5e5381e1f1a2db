// PelnoraClient.dll only: every thread made after install is equipped for a
// stack overflow (a stack guarantee), as a ThreadGuard would.
#include "../CrashCapture.h"

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_THREAD_ATTACH && pelnora::CrashCapture::isInstalled()) {
        bool ok = false;
        pelnora::CrashCapture::equipThread(&ok);
    }
    return TRUE;
}
