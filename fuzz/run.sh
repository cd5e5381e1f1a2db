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

# The test suite's options, Qt's own known leaks suppressed; a report
# fails the run, and libFuzzer keeps the input that made it.
. "$here/../tests/sanitizer/options.sh"
sanitizer_options
"$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$here/clientmessage.dict" -artifact_prefix="$artifacts/" \
    -print_final_stats=1 "$scratch" "$here/corpus"
