#include "watch/ExitStatus.h"

namespace {

const quint32 controlCExit = 0xC000013A;

const char *nameOf(quint32 code)
{
    switch (code) {
    case 0xC0000409: return "fail-fast: stack buffer overrun";
    case 0xC0000602: return "fail-fast exception";
    case 0xC0000374: return "heap corruption";
    case 0xC0000005: return "access violation";
    case 0xC00000FD: return "stack overflow";
    case 0xC0000094: return "integer divide by zero";
    case 0xC000001D: return "illegal instruction";
    case 0xC0000417: return "invalid parameter passed to a C runtime function";
    case 0xC0000420: return "assertion failure";
    case 0x80000001: return "guard page violation";
    case 0x80000002: return "datatype misalignment";
    case 0x80000003: return "breakpoint";
    case 0x80000004: return "single step";
    default: return nullptr;
    }
}

// The exceptions of warning severity: what a debugger's breakpoint or a
// stack's guard page raise and nobody handled.
bool isWarningException(quint32 code)
{
    return code >= 0x80000001 && code <= 0x80000004;
}

} // namespace

// An NTSTATUS error of Microsoft's own: severity 3, the customer bit clear,
// facility 0. An HRESULT a program returns on purpose (E_FAIL 0x80004005,
// 0x80070005) has warning severity or another facility.
bool ExitStatus::isCrash(quint32 code)
{
    const quint32 severity = code >> 30;
    const quint32 customer = (code >> 29) & 1;
    const quint32 facility = (code >> 16) & 0x0FFF;
    if (isWarningException(code))
        return true;
    return severity == 3 && !customer && facility == 0 && code != controlCExit;
}

QString ExitStatus::describe(quint32 code)
{
    const QString hex = QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0')).toUpper().replace(
        QLatin1String("0X"), QLatin1String("0x"));
    const char *name = nameOf(code);
    return name ? QStringLiteral("%1 (%2)").arg(hex, QLatin1String(name)) : hex;
}
