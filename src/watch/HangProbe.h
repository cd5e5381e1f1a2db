#pragma once

#include <QtGlobal>

// Whether a thread of another process has stopped taking window messages:
// Windows' own sign, IsHungAppWindow, of the thread's top-level windows
// (true about 5 s after the thread last took a message). It answers at once
// and sends the thread nothing. Elsewhere no thread counts as hung.
class HangProbe
{
public:
    static bool isHung(qint64 threadId);
};
