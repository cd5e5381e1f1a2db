/* pelnora-c-example: the crash handler through the C interface, as a C
 * program, or one that Visual Studio builds against PelnoraClient.dll, sets
 * it up; then it crashes the way its command line says.
 *
 *   pelnora-c-example [--log PATH] [--server NAME] [--remarks TEXT]
 *                     [--proxy-port PORT] [--wait-ms MS] [--hang-ms MS]
 *                     [--ensure-running] [--report-first] [--wait-for PATH]
 *                     [--update-remarks TEXT] [--exit-code CODE] MODE
 *   After install, in this order: --ensure-running starts the daemon beside
 *   the program (pelnora_daemon_ensure_running), --report-first sends a
 *   crash report from a normal context, --wait-for makes PATH.waiting and
 *   waits until PATH exists, --update-remarks updates the fields; then the
 *   mode runs.
 *   MODE: null-write, stack-overflow, abort, fatal-error, fatal-error-raw,
 *         exit-zero, exit-one, exit-minus-one, watch-other-process (asks
 *         the daemon to watch process 1, which is not this one), and on
 *         Windows invalid-parameter, invalid-parameter-recovered, pure-call,
 *         heap-corruption, heap-corruption-resolved, stack-guarantees,
 *         fastfail, fail-fast-exception, terminate-access-violation, hang
 *         (a window whose thread stops taking messages for good) and
 *         hang-then-recover (for 10 s), idle-window (a window that takes its
 *         messages for 2 minutes), heap-corruption-real,
 *         busy-then-exit (the main thread busy for 9 s, then ExitProcess(0)),
 *         busy-then-messages-then-exit (the same after 200 ms of messages),
 *         watch-other-thread (a request naming another process's thread),
 *         and quit-daemon-then-fastfail (CrashModesWindows.c); everywhere
 *         exit-process (ends by itself with --exit-code, default 0) */
#include "CrashModes.h"

#include <pelnora/pelnora.h>
#include <pelnora/runtime_hooks.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct Settings {
    const char *mode;
    const char *log_path;
    const char *server_name;
    const char *remarks;
    const char *proxy_port;
    int wait_ms;
    int hang_ms;
    int ensure_running;
    int report_first;
    const char *wait_for;
    const char *update_remarks;
    unsigned int exit_code;
} Settings;

static int usage(void)
{
    fputs("usage: pelnora-c-example [--log PATH] [--server NAME] [--remarks TEXT]\n"
          "       [--proxy-port PORT] [--wait-ms MS] [--hang-ms MS] [--ensure-running]\n"
          "       [--report-first] [--wait-for PATH] [--update-remarks TEXT] [--exit-code CODE] MODE\n",
          stderr);
    return 2;
}

static int parse(int argc, char **argv, Settings *settings)
{
    int i;
    for (i = 1; i < argc; ++i) {
        const int has_value = i + 1 < argc;
        if (strcmp(argv[i], "--log") == 0 && has_value)
            settings->log_path = argv[++i];
        else if (strcmp(argv[i], "--server") == 0 && has_value)
            settings->server_name = argv[++i];
        else if (strcmp(argv[i], "--remarks") == 0 && has_value)
            settings->remarks = argv[++i];
        else if (strcmp(argv[i], "--proxy-port") == 0 && has_value)
            settings->proxy_port = argv[++i];
        else if (strcmp(argv[i], "--wait-ms") == 0 && has_value)
            settings->wait_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--hang-ms") == 0 && has_value)
            settings->hang_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--ensure-running") == 0)
            settings->ensure_running = 1;
        else if (strcmp(argv[i], "--report-first") == 0)
            settings->report_first = 1;
        else if (strcmp(argv[i], "--wait-for") == 0 && has_value)
            settings->wait_for = argv[++i];
        else if (strcmp(argv[i], "--update-remarks") == 0 && has_value)
            settings->update_remarks = argv[++i];
        else if (strcmp(argv[i], "--exit-code") == 0 && has_value)
            settings->exit_code = (unsigned int)strtoul(argv[++i], NULL, 0);
        else if (argv[i][0] != '-' && !settings->mode)
            settings->mode = argv[i];
        else
            return 0;
    }
    return settings->mode != NULL;
}

/* The report's fields as the application sets them, with these remarks;
 * null when they cannot be made. */
static pelnora_fields *make_fields(const Settings *settings, const char *remarks)
{
    pelnora_fields *fields = pelnora_fields_new();
    if (!fields)
        return NULL;
    pelnora_fields_set(fields, PELNORA_FIELD_CLIENT_VERSION, "1.0-c-example");
    pelnora_fields_set(fields, PELNORA_FIELD_OS_VERSION, "example OS");
    pelnora_fields_set(fields, PELNORA_FIELD_CUSTOMER_CODE, "EXAMPLE");
    pelnora_fields_set(fields, PELNORA_FIELD_REMARKS, remarks);
    if (settings->proxy_port) {
        pelnora_fields_set(fields, PELNORA_FIELD_PROXY_TYPE, "1");
        pelnora_fields_set(fields, PELNORA_FIELD_HOST, "127.0.0.1");
        pelnora_fields_set(fields, PELNORA_FIELD_PORT, settings->proxy_port);
    }
    return fields;
}

/* The fields and options as an application sets them; the library copies them. */
static int install(const Settings *settings)
{
    pelnora_fields *fields = make_fields(settings, settings->remarks);
    pelnora_options *options = pelnora_options_new();
    int result = fields && options ? PELNORA_OK : PELNORA_FAILED;
    if (result == PELNORA_OK) {
        if (settings->log_path)
            pelnora_options_set_log_path(options, settings->log_path);
        pelnora_options_set_server_name(options, settings->server_name);
        pelnora_options_set_daemon_wait_ms(options, settings->wait_ms);
        pelnora_options_set_hang_ms(options, settings->hang_ms);
        result = pelnora_install(fields, options);
    }
    pelnora_options_free(options);
    pelnora_fields_free(fields);
    return result;
}

/* A watch request that names another process than the one that sends it. */
static int watch_other_process(const Settings *settings)
{
    const char *keys[] = {"type", "pid", "remarks"};
    const char *values[] = {"watch", "1", settings->remarks};
    char message[4096];
    size_t length = 0;
    pelnora_daemon_address address;
    pelnora_daemon_address_init(&address);
    address.server_name = settings->server_name;
    if (pelnora_json_object(keys, values, 3, 1, message, sizeof message, &length) != PELNORA_OK)
        return 1;
    return pelnora_daemon_send_raw(message, length, &address) == PELNORA_OK ? 0 : 1;
}

/* The daemon that watches this process quits first; then the process ends
 * with a fail-fast exit that nobody sees. */
static int quit_daemon_then_fastfail(const Settings *settings)
{
    pelnora_daemon_address address;
    int waited;
    pelnora_daemon_address_init(&address);
    address.server_name = settings->server_name;
    if (pelnora_daemon_send_quit(&address) != PELNORA_OK)
        return 1;
    for (waited = 0; pelnora_daemon_is_running(&address) && waited < 100; ++waited)
        crash_modes_sleep_ms(100);
    return crash_modes_crash_on_platform("fastfail");
}

/* What the application does between install and the crash, in the order
 * of the options' description; 0 when a step failed. */
static int before_the_mode(const Settings *settings)
{
    int waited;
    if (settings->ensure_running) {
        const int result = pelnora_daemon_ensure_running(NULL, 5000);
        printf("c-example: ensure_running: %s at %lld, watched: %d\n", pelnora_status_string(result),
               crash_modes_wall_clock_micros(), pelnora_daemon_is_watching(NULL));
        fflush(stdout);
    }
    if (settings->report_first) {
        pelnora_fields *fields = make_fields(settings, settings->remarks);
        const int result = fields ? pelnora_daemon_send_crash_report(fields, NULL) : PELNORA_FAILED;
        pelnora_fields_free(fields);
        printf("c-example: a report from a normal context: %s\n", pelnora_status_string(result));
        fflush(stdout);
    }
    if (settings->wait_for) {
        /* PATH.waiting says that the wait has begun. */
        char waiting[1024];
        FILE *marker;
        snprintf(waiting, sizeof waiting, "%s.waiting", settings->wait_for);
        marker = fopen(waiting, "w");
        if (marker)
            fclose(marker);
        printf("c-example: waiting for %s\n", settings->wait_for);
        fflush(stdout);
        for (waited = 0; !crash_modes_file_exists(settings->wait_for); ++waited) {
            if (waited == 6000)
                return 0;
            crash_modes_sleep_ms(20);
        }
    }
    if (settings->update_remarks) {
        pelnora_fields *fields = make_fields(settings, settings->update_remarks);
        const int result = fields ? pelnora_update(fields) : PELNORA_FAILED;
        pelnora_fields_free(fields);
        if (result != PELNORA_OK)
            return 0;
    }
    printf("c-example: watched: %d\n", pelnora_daemon_is_watching(NULL));
    fflush(stdout);
    return 1;
}

int main(int argc, char **argv)
{
    Settings settings = {NULL, NULL, "PelnoraDaemon", "crashed on purpose", NULL, 2000, 10000, 0, 0, NULL, NULL, 0};
    int result;
    if (!parse(argc, argv, &settings))
        return usage();
    crash_modes_prepare_on_platform(settings.mode);
    result = install(&settings);
    if (result != PELNORA_OK) {
        fprintf(stderr, "c-example: the crash handler could not be installed: %s\n", pelnora_status_string(result));
        return 1;
    }
    /* abort and the C runtime's own fatal handlers, in this program's runtime. */
    pelnora_install_runtime_hooks();
    printf("c-example: PelnoraClient %s, %s at %lld\n", pelnora_version(), settings.mode,
           crash_modes_wall_clock_micros());
    fflush(stdout);
    if (!before_the_mode(&settings))
        return 1;
    if (strcmp(settings.mode, "watch-other-process") == 0)
        return watch_other_process(&settings);
    if (strcmp(settings.mode, "exit-process") == 0)
        crash_modes_exit_process(settings.exit_code);
    if (strcmp(settings.mode, "quit-daemon-then-fastfail") == 0)
        return quit_daemon_then_fastfail(&settings);
    if (!crash_modes_crash(settings.mode))
        return usage();
    return 0;
}
