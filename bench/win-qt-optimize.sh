#!/usr/bin/env bash
# The Windows daemon built against the static Qt made with -optimize-size
# (as the prepare script makes it, and as the prebuilt archive is) and
# against the same Qt made without it, side by side in one run under wine:
# stripped size, start-up until the pipe accepts (rounds alternating), and
# a large log uploaded to pelnora-collector --discard on the Linux side
# (rounds alternating, win-upload.py).
#
# Usage: bench/win-qt-optimize.sh QT-SIZE QT-SPEED [rounds] [upload-MiB] [build-dir] [linux-build-dir]
#   the two Qt folders, made by the prepare script:
#     PELNORA_WIN_QT_DIR=QT-SIZE [PELNORA_WIN_QT_ARCHIVE=...] tools/prepare-windows-toolchain.sh
#     PELNORA_WIN_QT_DIR=QT-SPEED PELNORA_WIN_QT_OPTIMIZE_SIZE=0 tools/prepare-windows-toolchain.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/tools/lib.sh"
qt_size=${1:?Qt folder made with -optimize-size}
qt_speed=${2:?Qt folder made without -optimize-size}
rounds=${3:-10}
mib=${4:-256}
build=${5:-$root/build-windows-qt-optimize}
linux_build=${6:-$root/build}

# Qt records the flag in its build configuration.
grep -qw optimize_size "$qt_size/mkspecs/qmodule.pri" ||
    { echo "$qt_size is not made with -optimize-size" >&2; exit 1; }
! grep -qw optimize_size "$qt_speed/mkspecs/qmodule.pri" ||
    { echo "$qt_speed is made with -optimize-size" >&2; exit 1; }

# The collector on the Linux side, on the crash port both daemons are built for.
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$linux_build" --target pelnora-collector -j"$(nproc)" > /dev/null
port=$(crash_port_for "$build/size")
declare -A bytes
for side in size speed; do
    qt=qt_$side
    cmake -S "$root" -B "$build/$side" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DPELNORA_WIN_QT_DIR="${!qt}" -DCMAKE_BUILD_TYPE=Release -DPELNORA_BUILD_TOOLS=ON \
        -DPELNORA_BUILD_BENCH=ON -DPELNORA_CRASH_HOST="127.0.0.1:$port" > /dev/null
    cmake --build "$build/$side" -j"$(nproc)" > /dev/null
    x86_64-w64-mingw32-strip -o "$build/$side/stripped.exe" "$build/$side/bin/PelnoraDaemon.exe"
    bytes[$side]=$(stat -c %s "$build/$side/stripped.exe")
done
echo "stripped PelnoraDaemon.exe: -optimize-size ${bytes[size]} bytes, without ${bytes[speed]} bytes," \
     "ratio $(python3 -c "print(round(${bytes[size]} / ${bytes[speed]}, 3))")"

trap stop_wine EXIT
start_wine /dev/null "$build/wineprefix"
# One start of each first, so that wine's own services are up and warm.
probe=$build/size/bench/win-startup-probe.exe
daemons=("Z:$build/size/bin/PelnoraDaemon.exe" "Z:$build/speed/bin/PelnoraDaemon.exe")
/usr/lib/wine/wine64 "$probe" 1 PelnoraDaemon "${daemons[@]}" < /dev/null > /dev/null
/usr/lib/wine/wine64 "$probe" $((2 * rounds)) PelnoraDaemon "${daemons[@]}" < /dev/null |
    tee "$build/startup.txt"
awk '{ for (i = 1; i < NF; i++) if ($i == "median") m[n++] = $(i + 1) }
     END { printf "start-up until the pipe accepts, -optimize-size / without: %.3f\n", m[0] / m[1] }' \
    "$build/startup.txt"

PELNORA_BENCH_BUILD=$linux_build PELNORA_BENCH_PORT=$port \
    python3 "$here/win-upload.py" "$rounds" "$mib" "-Os=$build/size" "without=$build/speed"
