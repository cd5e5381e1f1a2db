#include "CrashModes.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The C runtime's pure-call handler, as a call through a destroyed object's
 * vtable reaches it. */
int __cdecl _purecall(void);

static volatile DWORD heap_corruption = 0xC0000374;
/* Written after each call, so that the call is no jump that drops the frame. */
static volatile int sink;

EXAMPLE_NOINLINE static void c_invalid_parameter(void)
{
    char tooShort[4];
    const char *volatile text = "longer than four";
    strcpy_s(tooShort, sizeof tooShort, text);
    sink = tooShort[0];
}

EXAMPLE_NOINLINE static void c_pure_call(void)
{
    _purecall();
    sink = 1;
}

/* What the heap raises when it finds itself corrupted. */
EXAMPLE_NOINLINE static void c_heap_corruption(void)
{
    RaiseException(heap_corruption, EXCEPTION_NONCONTINUABLE, 0, NULL);
    sink = 1;
}

int crash_modes_crash_on_platform(const char *name)
{
    if (strcmp(name, "invalid-parameter") == 0)
        c_invalid_parameter();
    else if (strcmp(name, "pure-call") == 0)
        c_pure_call();
    else if (strcmp(name, "heap-corruption") == 0)
        c_heap_corruption();
    else
        return 0;
    fprintf(stderr, "c-example: %s did not crash\n", name);
    return 1;
}

long long crash_modes_wall_clock_micros(void)
{
    FILETIME now;
    unsigned long long ticks;
    GetSystemTimePreciseAsFileTime(&now);
    ticks = (unsigned long long)now.dwHighDateTime << 32 | now.dwLowDateTime;
    /* 100 ns ticks since 1601 to microseconds since 1970. */
    return (long long)(ticks / 10 - 11644473600000000ULL);
}
