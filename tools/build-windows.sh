#!/usr/bin/env bash
# Builds the Windows daemon with mingw-w64 against a static Qt and packs
# PelnoraDaemon-<version>-win64.zip: PelnoraDaemon.exe and pelnora-send.exe,
# self-contained, with a short text on deployment, and sdk/ with the client
# library for the main application.
#
# Usage: tools/build-windows.sh [build-dir]
#   PELNORA_CRASH_HOST       the crash server, host or host:port (default 127.0.0.1)
#   PELNORA_WIN_QT_DIR, PELNORA_WIN_QT_ARCHIVE: see prepare-windows-toolchain.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}

. "$root/tools/lib.sh"
qt_dir=$(as_root "$root/tools/prepare-windows-toolchain.sh" | tail -n 1)

cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DPELNORA_WIN_QT_DIR="$qt_dir" \
    -DCMAKE_BUILD_TYPE=Release \
    -DPELNORA_BUILD_TESTS=OFF \
    -DPELNORA_CRASH_HOST="${PELNORA_CRASH_HOST:-127.0.0.1}"
cmake --build "$build" -j"$(nproc)"
"$root/tools/windows/check-imports.sh" "$build/bin/PelnoraDaemon.exe" "$build/bin/pelnora-send.exe"
(cd "$build" && cpack -G ZIP)
ls -l "$build"/PelnoraDaemon-*-win64.zip
# The zip's sdk/ (the client library's header, static library and CMake
# package) must build the example as it stands.
"$root/tools/windows/check-sdk.sh" "$(ls "$build"/PelnoraDaemon-*-win64.zip | head -n 1)" "$qt_dir"
