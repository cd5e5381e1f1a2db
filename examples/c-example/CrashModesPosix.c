#include "CrashModes.h"

int crash_modes_crash_on_platform(const char *name)
{
    (void)name;
    return 0;
}
