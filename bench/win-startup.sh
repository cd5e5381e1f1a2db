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

. "$root/tools/lib.sh"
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

trap stop_wine EXIT
start_wine /dev/null "$build/wineprefix"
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
