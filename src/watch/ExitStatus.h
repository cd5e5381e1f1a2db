#pragma once

#include <QString>

// A Windows process's exit code, read as a crash or not. A crash ends with
// an NTSTATUS error of Microsoft's (error severity, the customer bit clear,
// facility 0: an exception, a fail-fast exit, a corrupted heap), or with one
// of the exceptions of warning severity (guard page, datatype misalignment,
// breakpoint, single step). The codes a program returns on purpose (0, 1,
// 3, -1, HRESULTs such as E_FAIL) are none, and neither is the end of a
// console program by Ctrl+C.
class ExitStatus
{
public:
    static bool isCrash(quint32 code);
    // "0xC0000409 (fail-fast: stack buffer overrun)", or the code alone.
    static QString describe(quint32 code);
};
