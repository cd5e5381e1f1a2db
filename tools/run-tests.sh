#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: the
# Linux build's, then the Windows build's under wine (tools/test-windows.sh).
# Usage: tools/run-tests.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

. "$root/tools/lib.sh"
as_root "$root/tools/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
# Widgets draw offscreen; each test sets up its own temporary folder and ports.
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2
cd "$root"
PELNORA_DEPS_READY=1 bash "$root/tools/test-windows.sh" "$root/build-windows-tests" "$build"
