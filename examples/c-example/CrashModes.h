#ifndef CRASH_MODES_H
#define CRASH_MODES_H

/* Crashes the way the name says, each in a function of its own; returns 0
 * for a name it does not know, 1 when the crash did not end the process. */
int crash_modes_crash(const char *name);
/* The ones only this platform has. */
int crash_modes_crash_on_platform(const char *name);
/* What a mode needs set up before the crash handler is installed, as an
 * application that sets its own handlers first does. */
void crash_modes_prepare_on_platform(const char *name);
void crash_modes_sleep_ms(int milliseconds);
/* Ends the process at once, by itself, with the code (ExitProcess, _exit). */
void crash_modes_exit_process(unsigned int code);
int crash_modes_file_exists(const char *path);
/* Wall-clock time in microseconds since 1970, for timing a crash. */
long long crash_modes_wall_clock_micros(void);

#if defined(_MSC_VER) || (defined(_WIN32) && defined(__clang__) && !defined(__MINGW32__))
#define EXAMPLE_NOINLINE __declspec(noinline)
#else
#define EXAMPLE_NOINLINE __attribute__((noinline))
#endif

#endif
