/*
 * Goes through a thread's top-level windows and stops at the first visible hung one; a thread
 * without windows is not hung.
 */
#include "watch/HangProbe.h"

#include <windows.h>

namespace {

BOOL CALLBACK findHungWindow(HWND window, LPARAM found)
{
    if (IsWindowVisible(window) && IsHungAppWindow(window)) {
        *reinterpret_cast<bool *>(found) = true;
        return FALSE;
    }
    return TRUE;
}

} // namespace

bool HangProbe::isHung(qint64 threadId)
{
    bool hung = false;
    EnumThreadWindows(DWORD(threadId), &findHungWindow, reinterpret_cast<LPARAM>(&hung));
    return hung;
}
