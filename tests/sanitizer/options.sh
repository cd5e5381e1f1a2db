# The sanitizer options of the test suite and of the fuzz run (source it).
# shellcheck shell=bash
# Every report is fatal. Full unwinding on malloc, as deep as it goes, lets
# leak stacks reach the Qt frames that the suppressions name (Qt's JSON
# parser recurses once or twice per level, and the fuzz corpus holds deep
# JSON). Usage: sanitizer_options [REPORT-PREFIX]: with a prefix, reports go
# to files as well (REPORT-PREFIX.PID), so that one from a child that a test
# stops with a signal is not lost.
sanitizer_options() {
    local to_files=${1:+:log_path=$1} here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:print_stacktrace=1:fast_unwind_on_malloc=0:malloc_context_size=255:strict_string_checks=1:detect_stack_use_after_return=1$to_files
    export LSAN_OPTIONS=suppressions=$here/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1$to_files
}
