#include "CrashModes.h"

#include <pelnora/pelnora.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Read at run time, so that the compiler cannot see the fault coming. */
static int *volatile null_target = NULL;
static volatile int depth_limit = INT_MAX;

EXAMPLE_NOINLINE static void c_null_write(void)
{
    *null_target = 42;
}

EXAMPLE_NOINLINE static int c_overflow_stack(volatile char *previous, int depth)
{
    volatile char frame[1024];
    frame[0] = (char)depth;
    frame[sizeof frame - 1] = previous ? previous[0] : 0;
    if (depth >= depth_limit)
        return 0;
    /* The addition after the call keeps this from being a tail call, so each level holds on to its
       1024-byte frame until the stack runs out. */
    return c_overflow_stack(frame, depth + 1) + frame[1];
}

EXAMPLE_NOINLINE static void c_abort(void)
{
    abort();
}

/* As an assertion handler does: report, then end the process. */
EXAMPLE_NOINLINE static void c_fatal_error(void)
{
    pelnora_report_fatal("the C example gives up: an invariant does not hold");
    abort();
}

/* A cause as untidy as an assertion's text can be: a line break, a tab and
 * a bell, two bytes that are no UTF-8, and more two-byte characters than
 * the trace keeps (the cut falls inside one of them). */
EXAMPLE_NOINLINE static void c_fatal_error_raw(void)
{
    char cause[700] = "first line\nsecond\tcolumn \a bell, bad \xff\xfe bytes, then ";
    size_t used = strlen(cause);
    while (used + 2 < sizeof cause) {
        cause[used++] = '\xc3';
        cause[used++] = '\xa9';
    }
    cause[used] = '\0';
    pelnora_report_fatal(cause);
    abort();
}

int crash_modes_crash(const char *name)
{
    if (strcmp(name, "null-write") == 0)
        c_null_write();
    else if (strcmp(name, "stack-overflow") == 0)
        return c_overflow_stack(NULL, 0) == 0;
    else if (strcmp(name, "abort") == 0)
        c_abort();
    else if (strcmp(name, "fatal-error") == 0)
        c_fatal_error();
    else if (strcmp(name, "fatal-error-raw") == 0)
        c_fatal_error_raw();
    else if (strcmp(name, "exit-zero") == 0)
        exit(0);
    else if (strcmp(name, "exit-one") == 0)
        exit(1);
    else if (strcmp(name, "exit-minus-one") == 0)
        exit(-1);
    else
        return crash_modes_crash_on_platform(name);
    fprintf(stderr, "c-example: %s did not crash\n", name);
    return 1;
}
