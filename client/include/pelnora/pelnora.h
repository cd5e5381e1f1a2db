/* The Pelnora crash-capture library's C interface: the same for every
 * compiler (MSVC, clang-cl, mingw-w64, gcc), for C and C++ programs, for the
 * DLL (PelnoraClient.dll with its import library) and the static library.
 *
 * Strings are NUL-terminated UTF-8 (paths too, never the ANSI code page);
 * the library copies what it is given and never hands out memory to free.
 * No call lets an exception out. Each function says from where it may be
 * called: "any thread", "once, main thread", or "crash-safe" (from a
 * crashing thread, a signal handler, an assertion handler).
 *
 * Link the DLL: nothing to define. Link the static library: define
 * PELNORA_STATIC (the CMake target PelnoraClient::PelnoraClient does). */
#ifndef PELNORA_PELNORA_H
#define PELNORA_PELNORA_H

#include <stddef.h>

#define PELNORA_VERSION_MAJOR 1
#define PELNORA_VERSION_MINOR 2
#define PELNORA_VERSION_PATCH 0
#define PELNORA_VERSION_STRING "1.2.0"
/* 0xMMmmpp */
#define PELNORA_VERSION_NUM \
    ((PELNORA_VERSION_MAJOR << 16) | (PELNORA_VERSION_MINOR << 8) | PELNORA_VERSION_PATCH)
#define PELNORA_AT_LEAST_VERSION(major, minor, patch) \
    (PELNORA_VERSION_NUM >= (((major) << 16) | ((minor) << 8) | (patch)))

#if defined(PELNORA_BUILDING_DLL) && defined(PELNORA_STATIC)
#error "PELNORA_BUILDING_DLL and PELNORA_STATIC exclude each other"
#endif

#if defined(_WIN32)
#  if defined(PELNORA_BUILDING_DLL)
#    define PELNORA_API __declspec(dllexport)
#  elif defined(PELNORA_STATIC)
#    define PELNORA_API
#  else
#    define PELNORA_API __declspec(dllimport)
#  endif
#  define PELNORA_CALL __cdecl
#else
#  if defined(PELNORA_BUILDING_DLL)
#    define PELNORA_API __attribute__((visibility("default")))
#  else
#    define PELNORA_API
#  endif
#  define PELNORA_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. The numbers never change; new ones are added at the end. */
enum {
    PELNORA_OK = 0,                /* done; for a message: the daemon has it */
    PELNORA_NO_DAEMON = 1,         /* nothing listens on the server name */
    PELNORA_TIMED_OUT = 2,         /* the write or the daemon's close outlasted the wait */
    PELNORA_FAILED = 3,            /* the server is not this user's, or another error */
    PELNORA_INVALID_ARGUMENT = 4,  /* a null pointer, an unknown field, a value out of range */
    PELNORA_ALREADY_INSTALLED = 5,
    PELNORA_NOT_INSTALLED = 6,
    PELNORA_CRASHING = 7,          /* a crash is being reported: nothing changes any more */
    PELNORA_TOO_LONG = 8,          /* the proxy fields alone are longer than the daemon reads */
    PELNORA_NOT_SUPPORTED = 9,     /* the platform refused (signal stack, handlers) */
    PELNORA_NO_LOG_PATH = 10       /* install without a log path: give one (no default off Windows) */
};

/* The longest wait any call takes, in milliseconds (10 minutes). */
#define PELNORA_MAX_WAIT_MS 600000
/* A short English text for a result; never null. Any thread. */
PELNORA_API const char *PELNORA_CALL pelnora_status_string(int status);

/* "1.2.0", and PELNORA_VERSION_NUM of the library that runs. Any thread. */
PELNORA_API const char *PELNORA_CALL pelnora_version(void);
PELNORA_API unsigned int PELNORA_CALL pelnora_version_num(void);

/* The report's text fields, named after the daemon's message keys. */
typedef enum pelnora_field {
    PELNORA_FIELD_CLIENT_VERSION = 0,
    PELNORA_FIELD_OS_VERSION = 1,
    PELNORA_FIELD_DONGLE_ID = 2,
    PELNORA_FIELD_REMOTE_ID = 3,
    PELNORA_FIELD_CUSTOMER_CODE = 4,
    PELNORA_FIELD_REMARKS = 5,
    /* The proxy the daemon uploads through: "" or "0" none of its own,
     * "1" HTTP, "2" SOCKS5, "3" the system's. */
    PELNORA_FIELD_PROXY_TYPE = 6,
    PELNORA_FIELD_HOST = 7,
    PELNORA_FIELD_PORT = 8,
    PELNORA_FIELD_USER_NAME = 9,
    PELNORA_FIELD_PASSWORD = 10,
    PELNORA_FIELD_REALM = 11
} pelnora_field;

/* A set of fields, all empty at first; a null text is refused (give ""
 * to empty a field). Any thread; one set per thread at a time. */
typedef struct pelnora_fields pelnora_fields;
PELNORA_API pelnora_fields *PELNORA_CALL pelnora_fields_new(void);
PELNORA_API void PELNORA_CALL pelnora_fields_free(pelnora_fields *fields); /* null: nothing */
PELNORA_API int PELNORA_CALL pelnora_fields_set(pelnora_fields *fields, pelnora_field field, const char *utf8);
PELNORA_API int PELNORA_CALL pelnora_fields_set_n(pelnora_fields *fields, pelnora_field field, const char *utf8,
                                                  size_t length);

/* How the handler works; defaults until set. */
typedef struct pelnora_options pelnora_options;
PELNORA_API pelnora_options *PELNORA_CALL pelnora_options_new(void);
PELNORA_API void PELNORA_CALL pelnora_options_free(pelnora_options *options);
/* The log the trace is appended to, and that the daemon uploads. Default:
 * C:/Pelnora/Log/PelnoraLog.txt on Windows; elsewhere none, give one
 * (install refuses an empty one with PELNORA_NO_LOG_PATH). */
PELNORA_API int PELNORA_CALL pelnora_options_set_log_path(pelnora_options *options, const char *utf8);
/* The daemon's local server name; default "PelnoraDaemon". */
PELNORA_API int PELNORA_CALL pelnora_options_set_server_name(pelnora_options *options, const char *utf8);
/* How long the crashing process waits for the daemon to take the report
 * (connect, write and its close together); default 2000. Below 0 is
 * refused; above PELNORA_MAX_WAIT_MS counts as PELNORA_MAX_WAIT_MS. */
PELNORA_API int PELNORA_CALL pelnora_options_set_daemon_wait_ms(pelnora_options *options, int milliseconds);
/* Whether install asks the daemon to watch the process (default 1): the
 * daemon then reports the ends that no handler inside the process sees (on
 * Windows: fail-fast exits, a corrupted heap, a frozen window that was
 * killed) as it reports a crash. Install, update and ensure_running send it
 * the process id, the main thread's id and the fields, and return once a
 * daemon that listens has taken them (install waits up to the address's
 * time-outs, 1 s each; update and ensure_running up to 500 ms each); one
 * that no daemon took goes again from a thread of the library's own until
 * one does. A daemon that starts later watches on what the one before it
 * watched. 0 sends nothing. */
PELNORA_API int PELNORA_CALL pelnora_options_set_daemon_watch(pelnora_options *options, int enabled);
/* How long the main thread may take no window messages before the daemon
 * counts the application as hung (default 10000; at least 1000, at most
 * PELNORA_MAX_WAIT_MS). */
PELNORA_API int PELNORA_CALL pelnora_options_set_hang_ms(pelnora_options *options, int milliseconds);

/* Installs the crash handlers, once per process; options may be null (the
 * defaults: on Windows only, where there is a default log). An update that
 * runs meanwhile on another thread gets PELNORA_NOT_INSTALLED.
 * Once, main thread, early in main(). */
PELNORA_API int PELNORA_CALL pelnora_install(const pelnora_fields *fields, const pelnora_options *options);
/* Replaces the report's fields; safe against a crash at any moment. Any thread. */
PELNORA_API int PELNORA_CALL pelnora_update(const pelnora_fields *fields);
/* 1 when installed. Any thread. */
PELNORA_API int PELNORA_CALL pelnora_is_installed(void);

/* Equips the calling thread for a stack overflow (Linux: an alternate
 * signal stack; Windows: a stack guarantee, which the DLL also sets on every
 * new thread). Call at a thread's start, and pelnora_thread_release with
 * what it returned (may be null) before the thread ends. The installing
 * thread is equipped already. */
PELNORA_API void *PELNORA_CALL pelnora_thread_equip(int *ok);
PELNORA_API void PELNORA_CALL pelnora_thread_release(void *token);

/* A fatal error the application reports itself: writes the calling thread's
 * trace with "cause: " and the text, sends the report, and returns; the
 * caller then ends the process (one report per process: a crash that follows
 * sends no second one). Crash-safe; any thread; after pelnora_install. */
PELNORA_API int PELNORA_CALL pelnora_report_fatal(const char *cause_utf8);

/* The C runtime's fatal events, forwarded by the hooks that
 * pelnora/runtime_hooks.h compiles into the application. Only an event that
 * ends the process is one: the hooks hand an invalid parameter on to the
 * application's own handler first, and report it only when there is none. */
enum {
    PELNORA_EVENT_ABORT = 1,             /* SIGABRT (abort) */
    PELNORA_EVENT_INVALID_PARAMETER = 2, /* the CRT's invalid-parameter handler */
    PELNORA_EVENT_PURE_CALL = 3          /* the CRT's pure-call handler */
};
/* Reports the event with the calling thread's trace, once per process.
 * Crash-safe. */
PELNORA_API void PELNORA_CALL pelnora_report_runtime_event(int event);
/* Keeps a line about what led to the coming fault ("std::terminate, ...")
 * for the calling thread's report. Crash-safe. */
PELNORA_API void PELNORA_CALL pelnora_set_cause(const char *utf8);
/* Ends the process at once with this exit code, running nothing else.
 * Crash-safe. */
PELNORA_API void PELNORA_CALL pelnora_terminate(unsigned int exit_code);
/* Ends the process after the event as Microsoft's C runtime (release build)
 * does when the application set no handler: for an invalid parameter a
 * fail-fast exit (__fastfail(FAST_FAIL_INVALID_ARG), exit code 0xC0000409;
 * 0xC0000417 where the processor has no fail-fast); elsewhere, and for
 * other events, as abort() ends it. Crash-safe. */
PELNORA_API void PELNORA_CALL pelnora_runtime_exit(int event);

/* The daemon's local server and how long a call waits for it. Fill one with
 * pelnora_daemon_address_init; a null address means the defaults. A time-out
 * below 0 counts as 0, one above PELNORA_MAX_WAIT_MS as PELNORA_MAX_WAIT_MS. */
typedef struct pelnora_daemon_address {
    size_t size;              /* the size of the struct the caller was built with, set by _init */
    const char *server_name;  /* null: "PelnoraDaemon"; Windows \\.\pipe\NAME, elsewhere NAME in TMPDIR */
    int connect_timeout_ms;   /* 2000 */
    int close_timeout_ms;     /* 2000 */
} pelnora_daemon_address;
/* Sets size and the defaults of the fields within size: a library newer
 * than the caller's header writes nothing past the caller's struct. */
PELNORA_API void PELNORA_CALL pelnora_daemon_address_init_sized(pelnora_daemon_address *address, size_t size);
/* Compiled by the caller, with the size its compiler sees. */
static inline void pelnora_daemon_address_init(pelnora_daemon_address *address)
{
    pelnora_daemon_address_init_sized(address, sizeof *address);
}

/* Talking to the daemon from a normal context, each call bounded by the
 * address's time-outs. Any thread. */
/* Starts the daemon beside the program unless one answers: PELNORA_OK once
 * one does, as soon as it listens (it says so itself), and
 * PELNORA_NO_DAEMON at once when the one started ended first.
 * start_timeout_ms is bounded as the address's time-outs are. */
PELNORA_API int PELNORA_CALL pelnora_daemon_ensure_running(const pelnora_daemon_address *address,
                                                           int start_timeout_ms);
/* 1 when a daemon of this user listens. */
PELNORA_API int PELNORA_CALL pelnora_daemon_is_running(const pelnora_daemon_address *address);
/* 1 when a daemon of this user listens and watches this process now (its
 * watch list names it); 0 otherwise, and always where the daemon cannot
 * watch a process (off Windows). */
PELNORA_API int PELNORA_CALL pelnora_daemon_is_watching(const pelnora_daemon_address *address);
PELNORA_API int PELNORA_CALL pelnora_daemon_send_crash_report(const pelnora_fields *fields,
                                                              const pelnora_daemon_address *address);
PELNORA_API int PELNORA_CALL pelnora_daemon_send_quit(const pelnora_daemon_address *address);
/* Any bytes as they stand (the daemon drops a message longer than 1 MiB). */
PELNORA_API int PELNORA_CALL pelnora_daemon_send_raw(const char *bytes, size_t size,
                                                     const pelnora_daemon_address *address);

/* The crash message for the fields, as the daemon gets it. Writes at most
 * capacity bytes (no NUL) and sets *length to the whole message's length:
 * PELNORA_OK when it fitted, PELNORA_TOO_LONG (with *length 0) when the proxy
 * fields alone are too long, PELNORA_FAILED when the buffer is too small;
 * PELNORA_INVALID_ARGUMENT, writing nothing, without length. Any thread. */
PELNORA_API int PELNORA_CALL pelnora_crash_message(const pelnora_fields *fields, char *buffer, size_t capacity,
                                                   size_t *length);
/* One compact JSON object of the string pairs, in order (a later duplicate
 * key replaces the earlier value), with a UTF-8 byte-order mark when asked;
 * buffer as for pelnora_crash_message. Any thread. */
PELNORA_API int PELNORA_CALL pelnora_json_object(const char *const *keys, const char *const *values, size_t count,
                                                 int byte_order_mark, char *buffer, size_t capacity,
                                                 size_t *length);

/* Where the handler puts its trace by default on this platform (UTF-8),
 * into the buffer as for pelnora_crash_message. Any thread. */
PELNORA_API int PELNORA_CALL pelnora_default_log_path(char *buffer, size_t capacity, size_t *length);

#ifdef __cplusplus
}
#endif

#endif /* PELNORA_PELNORA_H */
