#!/usr/bin/env bash
# Builds the Windows daemon and its tests with mingw-w64 and runs them as
# Windows programs under wine, on Xvfb, through ctest. The Linux side (the
# collector on the crash port the test daemon is built for, tinyproxy and
# microsocks) is a ctest fixture; the collector comes from a Linux build.
#
# Usage: tools/test-windows.sh [build-dir] [linux-build-dir]
#   PELNORA_WIN_QT_DIR, PELNORA_WIN_QT_ARCHIVE: see prepare-windows-toolchain.sh
#   PELNORA_WINDOW_SHOT=FILE.png keeps the screenshot of the notice window
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows-tests}
linux_build=${2:-$root/build}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo --preserve-env=PELNORA_WIN_QT_DIR,PELNORA_WIN_QT_ARCHIVE,XDG_CACHE_HOME,HOME "$@"; fi; }
# run-tests.sh has installed them already.
[ "${PELNORA_DEPS_READY:-}" = 1 ] || as_root "$root/tools/install-deps.sh"
qt_dir=$(as_root "$root/tools/prepare-windows-toolchain.sh" | tail -n 1)

# The collector runs on the Linux side, and so does the driver of the
# client library's crash tests.
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$linux_build" --target pelnora-collector tst_crashclient -j"$(nproc)"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_is_free() {
    python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
# The test daemon is built for a crash port on loopback: keep the one this
# build already has while it is free, so that a rerun does not rebuild.
port=$(sed -n 's/^PELNORA_CRASH_HOST:STRING=127\.0\.0\.1:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$port" ] || ! port_is_free "$port"; then
    port=$(free_port)
fi
cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DPELNORA_WIN_QT_DIR="$qt_dir" \
    -DCMAKE_BUILD_TYPE=Release \
    -DPELNORA_BUILD_TOOLS=ON \
    -DPELNORA_CRASH_HOST="127.0.0.1:$port" \
    -DPELNORA_NATIVE_COLLECTOR="$linux_build/bin/pelnora-collector" \
    -DPELNORA_NATIVE_CRASH_TEST="$linux_build/tests/client/tst_crashclient"
cmake --build "$build" -j"$(nproc)"

# A display of our own, and a wine prefix of the build's own, made once
# (about 20 s); Qt reads QT_* variables there only from the prefix's registry.
display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp > "$build/xvfb.log" 2>&1 &
xvfb=$!
export DISPLAY=":$display"
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
if [ ! -f "$WINEPREFIX/.pelnora-ready" ]; then
    rm -rf "$WINEPREFIX"
    /usr/lib/wine/wine64 wineboot -i > /dev/null 2>&1
    /usr/lib/wine/wine64 reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f > /dev/null
    /usr/lib/wine/wineserver -w
    touch "$WINEPREFIX/.pelnora-ready"
fi
# No crash debugger, as on a test machine: an unhandled exception then ends
# the program with its code instead of starting winedbg.
if [ ! -f "$WINEPREFIX/.pelnora-no-aedebug" ]; then
    aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    /usr/lib/wine/wine64 reg add "$aedebug" /v Auto /d 1 /f > /dev/null
    /usr/lib/wine/wine64 reg add "$aedebug" /v Debugger /d 'pelnora-no-debugger.exe' /f > /dev/null
    /usr/lib/wine/wineserver -w
    touch "$WINEPREFIX/.pelnora-no-aedebug"
fi
# One wine server for the whole run: each program then starts in well under a second.
/usr/lib/wine/wineserver -p
cd "$build"
ctest --output-on-failure --timeout 900
