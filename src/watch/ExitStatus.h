#pragma once

#include <QString>

// A Windows process's exit code, read as a crash or not. A crash ends with
// an NTSTATUS of Microsoft's (the customer bit clear) of error or warning
// severity: an exception, a fail-fast exit, a corrupted heap. The codes a
// program returns on purpose (0, 1, 3, -1 and the like) are none, and
// neither is the end of a console program by Ctrl+C.
class ExitStatus
{
public:
    static bool isCrash(quint32 code);
    // "0xC0000409 (fail-fast: stack buffer overrun)", or the code alone.
    static QString describe(quint32 code);
};
