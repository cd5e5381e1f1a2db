/*
 * Does the waiting, timing and exit with POSIX calls, and knows no crash modes of its own.
 */
#include "CrashModes.h"

#include <time.h>
#include <unistd.h>

int crash_modes_crash_on_platform(const char *name)
{
    (void)name;
    return 0;
}

void crash_modes_prepare_on_platform(const char *name)
{
    (void)name;
}

void crash_modes_sleep_ms(int milliseconds)
{
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    /* 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second. */
    pause.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

long long crash_modes_wall_clock_micros(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

void crash_modes_exit_process(unsigned int code)
{
    /* Skips atexit handlers and stdio flushing, unlike exit. */
    _exit((int)code);
}

int crash_modes_file_exists(const char *path)
{
    return access(path, F_OK) == 0;
}
