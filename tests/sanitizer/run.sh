#!/usr/bin/env bash
# Builds everything with clang under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (plus the fuzz harness), and runs the test suite
# with every report fatal. Daemons started by the tests inherit the options;
# the tests that end them with a quit message check their exit code, which a
# sanitizer report makes non-zero.
# Usage: tests/sanitizer/run.sh [build-dir] [ctest -R regex]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-sanitize}
only=${2:-}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DPELNORA_SANITIZE=ON -DPELNORA_FUZZ=ON
cmake --build "$build" -j"$(nproc)"

# Reports go to files as well as failing the process (see options.sh).
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
. "$here/options.sh"
sanitizer_options "$reports/report"
export QT_QPA_PLATFORM=offscreen
cd "$build"
status=0
if [ -n "$only" ]; then
    ctest --output-on-failure -j2 -R "$only" || status=$?
else
    ctest --output-on-failure -j2 || status=$?
fi
if compgen -G "$reports/*" > /dev/null; then
    echo "Sanitizer reports:"
    for report in "$reports"/*; do
        echo "== $report"
        cat "$report"
    done
    status=1
fi
exit $status
