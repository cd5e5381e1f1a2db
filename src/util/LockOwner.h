#pragma once

#include <QString>

class QLockFile;

// Who a lock file names. A process that was killed leaves its lock behind;
// when the PID it names has come round to this very process (after a
// reboot, in a fresh PID namespace or wine session), the lock looks alive,
// yet its holder is long gone.
class LockOwner
{
public:
    // The lock names this process on this machine. scratchPath: where a
    // lock of its own may be made for a moment, to learn the machine's name
    // as QLockFile writes it (on Windows not QSysInfo's).
    static bool namesThisProcess(QLockFile &lock, const QString &scratchPath);
};
