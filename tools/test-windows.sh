#!/usr/bin/env bash
# Builds the Windows daemon and its tests with mingw-w64 and runs them as
# Windows programs under wine, on Xvfb, through ctest. The Linux side (the
# collector on the crash port the test daemon is built for, tinyproxy and
# microsocks) is a ctest fixture; the collector comes from a Linux build.
#
# The release itself (tools/build-windows.sh) is made first, for the test of
# its symbol store.
#
# Usage: tools/test-windows.sh [build-dir] [linux-build-dir] [release-build-dir]
#   release-build-dir: default PELNORA_RELEASE_BUILD, else build-windows
#   PELNORA_WIN_QT_DIR, PELNORA_WIN_QT_ARCHIVE: see prepare-windows-toolchain.sh
#   PELNORA_WINDOW_SHOT=FILE.png keeps the screenshot of the notice window
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows-tests}
linux_build=${2:-$root/build}
release_build=${3:-${PELNORA_RELEASE_BUILD:-$root/build-windows}}

. "$root/tools/lib.sh"
# run-tests.sh has installed them already.
[ "${PELNORA_DEPS_READY:-}" = 1 ] || as_root "$root/tools/install-deps.sh"
qt_dir=$(as_root "$root/tools/prepare-windows-toolchain.sh" | tail -n 1)

# The collector runs on the Linux side, and so does the driver of the
# client library's crash tests.
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$linux_build" --target pelnora-collector tst_crashclient tst_wineusers -j"$(nproc)"

# The release zip and its symbol store, as tools/build-windows.sh makes them.
bash "$root/tools/build-windows.sh" "$release_build"

# The test daemon is built for a crash port on loopback.
port=$(crash_port_for "$build")
cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DPELNORA_WIN_QT_DIR="$qt_dir" \
    -DCMAKE_BUILD_TYPE=Release \
    -DPELNORA_BUILD_TESTS=ON \
    -DPELNORA_BUILD_TOOLS=ON \
    -DPELNORA_CRASH_HOST="127.0.0.1:$port" \
    -DPELNORA_NATIVE_COLLECTOR="$linux_build/bin/pelnora-collector" \
    -DPELNORA_NATIVE_CRASH_TEST="$linux_build/tests/client/tst_crashclient" \
    -DPELNORA_NATIVE_USERS_TEST="$linux_build/tests/tst_wineusers" \
    -DPELNORA_RELEASE_BUILD="$release_build"
cmake --build "$build" -j"$(nproc)"

# A display of our own, and a wine prefix of the build's own, where QtTest's
# output goes to standard error.
trap stop_wine EXIT
start_wine "$build/xvfb.log" "$build/wineprefix" QT_FORCE_STDERR_LOGGING=1
# No crash debugger, as on a test machine: an unhandled exception then ends
# the program with its code instead of starting winedbg.
if [ ! -f "$WINEPREFIX/.pelnora-no-aedebug" ]; then
    aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    /usr/lib/wine/wine64 reg add "$aedebug" /v Auto /d 1 /f > /dev/null
    /usr/lib/wine/wine64 reg add "$aedebug" /v Debugger /d 'pelnora-no-debugger.exe' /f > /dev/null
    touch "$WINEPREFIX/.pelnora-no-aedebug"
fi
cd "$build"
ctest --output-on-failure --timeout 900
