#include "CrashModes.h"

#include <pelnora/pelnora.h>

#include <windows.h>

#include <stdint.h>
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

static int *volatile null_target = NULL;

EXAMPLE_NOINLINE static void c_null_write_after(const char *what)
{
    fprintf(stderr, "c-example: %s, the program carries on\n", what);
    fflush(stderr);
    *null_target = 43;
}

/* The application's own invalid-parameter handler, set before the crash
 * handler: it lets the call fail with EINVAL, and the program goes on. */
static void __cdecl carry_on(const wchar_t *expression, const wchar_t *function, const wchar_t *file,
                             unsigned int line, uintptr_t reserved)
{
    (void)expression;
    (void)function;
    (void)file;
    (void)line;
    (void)reserved;
}

EXAMPLE_NOINLINE static void c_invalid_parameter_recovered(void)
{
    char tooShort[4];
    const char *volatile text = "longer than four";
    char what[64];
    const errno_t result = strcpy_s(tooShort, sizeof tooShort, text);
    sprintf_s(what, sizeof what, "strcpy_s failed with error %d", (int)result);
    c_null_write_after(what);
    sink = tooShort[0];
}

/* A handler of the application's, added after the crash handler's, that
 * resolves the heap-corruption code the application raises itself. */
static LONG CALLBACK resolve_heap_code(EXCEPTION_POINTERS *pointers)
{
    return pointers->ExceptionRecord->ExceptionCode == heap_corruption ? EXCEPTION_CONTINUE_EXECUTION
                                                                       : EXCEPTION_CONTINUE_SEARCH;
}

EXAMPLE_NOINLINE static void c_heap_corruption_resolved(void)
{
    if (!AddVectoredExceptionHandler(0, &resolve_heap_code))
        return;
    RaiseException(heap_corruption, 0, 0, NULL);
    c_null_write_after("the raised heap-corruption code was resolved");
    sink = 1;
}

/* What stack guarantee a thread gets, for a thread of this reserve. */
static DWORD WINAPI report_guarantee(void *reserve_kib)
{
    ULONG guarantee = 0;
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    SetThreadStackGuarantee(&guarantee);
    GetCurrentThreadStackLimits(&low, &high);
    printf("c-example: a thread of %u KiB (stack %lu KiB) has a stack guarantee of %lu bytes\n",
           (unsigned)(uintptr_t)reserve_kib, (unsigned long)((high - low) / 1024), (unsigned long)guarantee);
    return 0;
}

static int show_stack_guarantees(void)
{
    static const unsigned reserves_kib[] = {128, 1024};
    size_t i;
    for (i = 0; i < sizeof reserves_kib / sizeof reserves_kib[0]; ++i) {
        const HANDLE thread = CreateThread(NULL, reserves_kib[i] * 1024, &report_guarantee,
                                           (void *)(uintptr_t)reserves_kib[i], STACK_SIZE_PARAM_IS_A_RESERVATION,
                                           NULL);
        if (!thread)
            return 0;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    fflush(stdout);
    return 1;
}

/* The heap corrupted for real: a write past a block, over the heap's own
 * data of the block after it, which is then freed, and a block freed twice.
 * Windows' heap manager ends the process with 0xC0000374 at such a free;
 * wine 8's answers FALSE (measured), and the program goes on. */
EXAMPLE_NOINLINE static void c_heap_corruption_real(void)
{
    const HANDLE heap = GetProcessHeap();
    char *volatile first = (char *)HeapAlloc(heap, 0, 32);
    char *volatile second = (char *)HeapAlloc(heap, 0, 32);
    BOOL freed[3];
    if (!first || !second)
        return;
    memset(first, 0xAB, 48);
    freed[0] = HeapFree(heap, 0, second);
    freed[1] = HeapFree(heap, 0, first);
    freed[2] = HeapFree(heap, 0, first);
    printf("c-example: the heap let it pass: HeapFree answered %d, %d, %d\n", freed[0], freed[1], freed[2]);
    fflush(stdout);
    sink = 1;
}

/* The ends that no handler inside the process sees. */
EXAMPLE_NOINLINE static void c_fastfail(void)
{
    /* __fastfail(FAST_FAIL_FATAL_APP_EXIT), written out for every compiler. */
    __asm__ __volatile__("int $0x29" : : "c"(7) : "memory");
    sink = 1;
}

/* Looked up, since not every SDK's headers declare it. */
typedef VOID(WINAPI *RaiseFailFast)(PEXCEPTION_RECORD, PCONTEXT, DWORD);

EXAMPLE_NOINLINE static void c_fail_fast_exception(void)
{
    const RaiseFailFast raise_fail_fast =
        (RaiseFailFast)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RaiseFailFastException");
    if (raise_fail_fast)
        raise_fail_fast(NULL, NULL, 0);
    sink = 1;
}

EXAMPLE_NOINLINE static void c_terminate_access_violation(void)
{
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
    sink = 1;
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    return DefWindowProcW(window, message, w, l);
}

/* A visible window of the main thread, as an application's main window. */
static int make_window(void)
{
    WNDCLASSW window_class;
    HWND window;
    memset(&window_class, 0, sizeof window_class);
    window_class.lpfnWndProc = &window_procedure;
    window_class.hInstance = GetModuleHandleW(NULL);
    window_class.lpszClassName = L"PelnoraExampleWindow";
    RegisterClassW(&window_class);
    window = CreateWindowExW(0, L"PelnoraExampleWindow", L"pelnora-c-example", WS_OVERLAPPEDWINDOW, 0, 0, 240, 120,
                             NULL, NULL, GetModuleHandleW(NULL), NULL);
    if (!window)
        return 0;
    ShowWindow(window, SW_SHOW);
    return 1;
}

static void take_messages(DWORD milliseconds)
{
    const ULONGLONG end = GetTickCount64() + milliseconds;
    MSG message;
    while (GetTickCount64() < end) {
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

/* The main thread takes no messages any more, as in a deadlock. */
EXAMPLE_NOINLINE static void c_hang_forever(void)
{
    for (;;) {
        Sleep(1000);
        sink = 1;
    }
}

EXAMPLE_NOINLINE static void c_hang_for_a_while(void)
{
    Sleep(10000);
    sink = 1;
}

/* The main thread busy for 9 s (as hung as a frozen window, to Windows and
 * the daemon), then, after taking messages for `messages_ms` when asked,
 * it ends the process by itself with 0. */
EXAMPLE_NOINLINE static void c_busy(void)
{
    Sleep(9000);
    sink = 1;
}

static int busy_then_exit(DWORD messages_ms)
{
    if (!make_window())
        return 0;
    take_messages(500);
    printf("c-example: the main thread is busy\n");
    fflush(stdout);
    c_busy();
    if (messages_ms) {
        take_messages(messages_ms);
        printf("c-example: the main thread took messages for %lu ms\n", (unsigned long)messages_ms);
        fflush(stdout);
    }
    ExitProcess(0);
}

/* A watch request of this process that names a thread of another: a
 * suspended child's main thread. */
static int watch_other_thread(void)
{
    wchar_t self[MAX_PATH];
    wchar_t command[MAX_PATH + 16];
    STARTUPINFOW startup;
    PROCESS_INFORMATION child;
    char pid[32];
    char thread[32];
    const char *keys[] = {"type", "pid", "thread"};
    const char *values[] = {"watch", pid, thread};
    char message[512];
    size_t length = 0;
    int sent;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!GetModuleFileNameW(NULL, self, MAX_PATH))
        return 0;
    lstrcpyW(command, L"\"");
    lstrcatW(command, self);
    lstrcatW(command, L"\" exit-zero");
    if (!CreateProcessW(self, command, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &startup, &child))
        return 0;
    snprintf(pid, sizeof pid, "%lu", (unsigned long)GetCurrentProcessId());
    snprintf(thread, sizeof thread, "%lu", (unsigned long)child.dwThreadId);
    sent = pelnora_json_object(keys, values, 3, 0, message, sizeof message, &length) == PELNORA_OK
           && pelnora_daemon_send_raw(message, length, NULL) == PELNORA_OK;
    TerminateProcess(child.hProcess, 0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    printf("c-example: asked to watch thread %s of another process: %s\n", thread, sent ? "sent" : "not sent");
    fflush(stdout);
    return 1;
}

static int hang(int recover)
{
    if (!make_window())
        return 0;
    take_messages(500);
    printf("c-example: the main thread stops taking messages\n");
    fflush(stdout);
    if (!recover)
        c_hang_forever();
    c_hang_for_a_while();
    printf("c-example: the main thread takes messages again\n");
    fflush(stdout);
    take_messages(4000);
    return 1;
}

void crash_modes_prepare_on_platform(const char *name)
{
    if (strcmp(name, "invalid-parameter-recovered") == 0)
        _set_invalid_parameter_handler(&carry_on);
}

int crash_modes_crash_on_platform(const char *name)
{
    if (strcmp(name, "stack-guarantees") == 0)
        return show_stack_guarantees();
    if (strcmp(name, "hang") == 0 || strcmp(name, "hang-then-recover") == 0)
        return hang(strcmp(name, "hang-then-recover") == 0);
    if (strcmp(name, "busy-then-exit") == 0)
        return busy_then_exit(0);
    if (strcmp(name, "busy-then-messages-then-exit") == 0)
        return busy_then_exit(200);
    if (strcmp(name, "watch-other-thread") == 0)
        return watch_other_thread();
    if (strcmp(name, "idle-window") == 0) {
        if (!make_window())
            return 0;
        take_messages(120000);
        return 1;
    }
    if (strcmp(name, "invalid-parameter") == 0)
        c_invalid_parameter();
    else if (strcmp(name, "invalid-parameter-recovered") == 0)
        c_invalid_parameter_recovered();
    else if (strcmp(name, "heap-corruption-resolved") == 0)
        c_heap_corruption_resolved();
    else if (strcmp(name, "fastfail") == 0)
        c_fastfail();
    else if (strcmp(name, "heap-corruption-real") == 0)
        c_heap_corruption_real();
    else if (strcmp(name, "fail-fast-exception") == 0)
        c_fail_fast_exception();
    else if (strcmp(name, "terminate-access-violation") == 0)
        c_terminate_access_violation();
    else if (strcmp(name, "pure-call") == 0)
        c_pure_call();
    else if (strcmp(name, "heap-corruption") == 0)
        c_heap_corruption();
    else
        return 0;
    fprintf(stderr, "c-example: %s did not crash\n", name);
    return 1;
}

void crash_modes_sleep_ms(int milliseconds)
{
    Sleep((DWORD)milliseconds);
}

void crash_modes_exit_process(unsigned int code)
{
    ExitProcess(code);
}

int crash_modes_file_exists(const char *path)
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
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
