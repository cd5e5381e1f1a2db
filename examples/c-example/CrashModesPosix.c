#include "CrashModes.h"

#include <time.h>

int crash_modes_crash_on_platform(const char *name)
{
    (void)name;
    return 0;
}

void crash_modes_prepare_on_platform(const char *name)
{
    (void)name;
}

long long crash_modes_wall_clock_micros(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}
