#include "watch/ExitStatus.h"

namespace {

const quint32 customerBit = 0x20000000;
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
    case 0x80000003: return "breakpoint";
    default: return nullptr;
    }
}

} // namespace

bool ExitStatus::isCrash(quint32 code)
{
    const quint32 severity = code >> 30;
    return severity >= 2 && !(code & customerBit) && code != controlCExit;
}

QString ExitStatus::describe(quint32 code)
{
    const QString hex = QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0')).toUpper().replace(
        QLatin1String("0X"), QLatin1String("0x"));
    const char *name = nameOf(code);
    return name ? QStringLiteral("%1 (%2)").arg(hex, QLatin1String(name)) : hex;
}
