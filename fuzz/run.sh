#!/usr/bin/env bash
# Fuzzes the client message for a bounded time, starting from the committed
# corpus. New inputs go to a scratch folder; a crashing input is kept as
# <build>/fuzz-artifacts/crash-* (or leak-*, and so on) and fails the run:
# add it to fuzz/corpus/ and to a test.
# Usage: fuzz/run.sh <build-dir made by tests/sanitizer/run.sh> [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
seconds=${2:-60}
harness=$build/bin/fuzz_clientmessage
artifacts=$build/fuzz-artifacts
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

# Qt's own known leaks are suppressed as in the test suite; full unwinding on
# malloc, as deep as it goes, lets the stacks reach the Qt frames that the
# suppressions name (Qt's JSON parser recurses once or twice per level).
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:print_stacktrace=1:fast_unwind_on_malloc=0:malloc_context_size=255
export LSAN_OPTIONS=suppressions=$here/../tests/sanitizer/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$here/clientmessage.dict" -artifact_prefix="$artifacts/" \
    -print_final_stats=1 "$scratch" "$here/corpus"
