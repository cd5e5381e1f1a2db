#!/usr/bin/env bash
# Builds the Windows daemon with mingw-w64 against a static Qt and packs
# PelnoraDaemon-<version>-win64.zip: PelnoraDaemon.exe and pelnora-send.exe,
# self-contained, with a short text on deployment, and sdk/ with the client
# library for the main application; beside it PelnoraDaemon-<version>-win64-symbols/,
# the release's symbol store, for pelnora-symbolize --store.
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
zip=$(ls "$build"/PelnoraDaemon-*-win64.zip | head -n 1)
ls -l "$zip"
# The programs go into the zip stripped, which gives them a key of their
# own: each is filed under the shipped file's identity with its unstripped
# build, whose DWARF names the frames (every module is compiled with -g and
# linked with --build-id, whose GUID strip keeps and add checks).
store=${zip%.zip}-symbols
shipped=$(mktemp -d)
trap 'rm -rf "$shipped"' EXIT
rm -rf "$store"
unzip -q "$zip" -d "$shipped"
for program in PelnoraDaemon.exe pelnora-send.exe PelnoraClient.dll; do
    packed=$(find "$shipped" -name "$program" | head -n 1)
    built=$(find "$build" -name "$program" -not -path '*/_CPack_Packages/*' | head -n 1)
    python3 "$root/tools/pelnora-symbolize" add --store "$store" "$packed=$built"
done
# The zip's sdk/ (the client library's header, static library and CMake
# package) must build the example as it stands.
"$root/tools/windows/check-sdk.sh" "$zip" "$qt_dir"
