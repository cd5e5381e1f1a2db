/* pelnora-dll-fault LOG: installs the crash handler of PelnoraClient.dll
 * with LOG as the log, then hands the DLL a pointer that points nowhere, so
 * that the fault, and the trace's first frame, lie inside the DLL. */
#include <pelnora/pelnora.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    pelnora_fields *fields;
    pelnora_options *options;
    int status;
    if (argc != 2) {
        fputs("usage: pelnora-dll-fault LOG\n", stderr);
        return 2;
    }
    fields = pelnora_fields_new();
    options = pelnora_options_new();
    pelnora_fields_set(fields, PELNORA_FIELD_CLIENT_VERSION, "1.0");
    pelnora_options_set_log_path(options, argv[1]);
    status = pelnora_install(fields, options);
    pelnora_fields_free(fields);
    pelnora_options_free(options);
    if (status != PELNORA_OK) {
        fprintf(stderr, "pelnora-dll-fault: install: %s\n", pelnora_status_string(status));
        return 3;
    }
    /* Not null, so the library writes through it. */
    pelnora_thread_equip((int *)16);
    fputs("pelnora-dll-fault: the write did not fault\n", stderr);
    return 4;
}
