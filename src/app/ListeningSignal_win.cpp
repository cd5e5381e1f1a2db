#include "app/ListeningSignal.h"

#include <string>

#include <windows.h>

void ListeningSignal::send()
{
    const std::wstring name = L"Local\\PelnoraDaemonListening-" + std::to_wstring(GetCurrentProcessId());
    const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event)
        return;
    SetEvent(event);
    CloseHandle(event);
}

// The starter waits on the process too.
void ListeningSignal::drop()
{
}
