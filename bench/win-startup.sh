#!/usr/bin/env bash
# The Windows daemon's size and start-up under wine, against a bare static
# Qt program (QApplication, a hidden QMainWindow, a QLocalServer) built with
# the same toolchain in the same build, measured in the same run.
# Usage: bench/win-startup.sh [rounds] [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
rounds=${1:-20}
build=${2:-$root/build-windows-bench}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo --preserve-env=PELNORA_WIN_QT_DIR,PELNORA_WIN_QT_ARCHIVE,XDG_CACHE_HOME,HOME "$@"; fi; }
qt_dir=$(as_root "$root/tools/prepare-windows-toolchain.sh" | tail -n 1)
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DPELNORA_WIN_QT_DIR="$qt_dir" -DCMAKE_BUILD_TYPE=Release \
    -DPELNORA_BUILD_TESTS=OFF -DPELNORA_BUILD_TOOLS=OFF -DPELNORA_BUILD_BENCH=ON > /dev/null
cmake --build "$build" -j"$(nproc)" > /dev/null

strip_size() {
    x86_64-w64-mingw32-strip -o "$build/stripped.exe" "$1"
    stat -c %s "$build/stripped.exe"
}
daemon_size=$(strip_size "$build/bin/PelnoraDaemon.exe")
bare_size=$(strip_size "$build/bench/bare-startup.exe")
echo "stripped size: PelnoraDaemon.exe $daemon_size bytes, bare-startup.exe $bare_size bytes," \
     "ratio $(python3 -c "print(round($daemon_size / $bare_size, 3))")"

display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp > /dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$display" WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
/usr/lib/wine/wine64 wineboot -i > /dev/null 2>&1
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
# One start of each first, so that wine's own services are up and warm.
/usr/lib/wine/wine64 "$build/bench/win-startup-probe.exe" 1 PelnoraDaemon \
    "Z:$build/bin/PelnoraDaemon.exe" "Z:$build/bench/bare-startup.exe" > /dev/null
/usr/lib/wine/wine64 "$build/bench/win-startup-probe.exe" "$rounds" PelnoraDaemon \
    "Z:$build/bin/PelnoraDaemon.exe" "Z:$build/bench/bare-startup.exe" < /dev/null | tee "$build/startup.txt"
python3 - "$build/startup.txt" <<'PY'
import re, sys
medians = [float(m) for m in re.findall(r"median ([0-9.]+) ms", open(sys.argv[1]).read())]
print(f"start-up until the pipe accepts, daemon / bare: {medians[0] / medians[1]:.3f}")
PY
