#!/usr/bin/env bash
# Builds the daemon for benchmarking (its crash server compiled in as the
# local collector's port) together with the reference programs, then runs
# every benchmark. Takes a quiet machine about ten minutes; not run in CI.
# Usage: bench/run-all.sh [build-dir]
# PELNORA_BENCH_BEFORE=OTHER_BUILD adds the outbox benchmark (12) against a
# build of another commit, made the same way (section 12 says how).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export PELNORA_BENCH_BUILD=${1:-$root/build-bench}
export PELNORA_BENCH_PORT=${PELNORA_BENCH_PORT:-18471}

cmake -S "$root" -B "$PELNORA_BENCH_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELNORA_BUILD_TESTS=OFF -DPELNORA_BUILD_BENCH=ON \
    -DPELNORA_CRASH_HOST="127.0.0.1:$PELNORA_BENCH_PORT"
cmake --build "$PELNORA_BENCH_BUILD" -j"$(nproc)"

cd "$here"
echo "== 1. large log";   python3 upload.py 3 1024
echo "== 2. latency";     python3 latency.py 50
echo "== 3. burst";       python3 burst.py 500 16
echo "== 4. connections"; python3 connections.py 10000 5
echo "== 5. start-up";    python3 startup.py 20 10
if [ -n "${PELNORA_BENCH_BEFORE:-}" ]; then
    echo "== 12. outbox"; python3 outbox.py "$PELNORA_BENCH_BEFORE" "$PELNORA_BENCH_BUILD" --rounds 10 --idle 180
fi
