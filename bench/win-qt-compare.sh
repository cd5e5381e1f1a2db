#!/usr/bin/env bash
# The Windows daemon built against two static Qt folders, side by side in one
# run under wine: stripped size (and that of the bare Qt program of 6),
# start-up until the pipe accepts (starts alternating), and a large log
# uploaded to pelnora-collector --discard on the Linux side (rounds
# alternating, win-upload.py). Every ratio is the first side's over the
# second's.
#
# Usage: bench/win-qt-compare.sh LABEL-A=QT-A LABEL-B=QT-B [rounds] [upload-MiB] [build-dir] [linux-build-dir]
#   each Qt folder made by the prepare script, e.g.
#     PELNORA_WIN_QT_DIR=QT-A tools/prepare-windows-toolchain.sh
#   starts: 2 x rounds of each; uploads: rounds of each
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/tools/lib.sh"
side_a=${1:?LABEL=Qt folder}
side_b=${2:?LABEL=Qt folder}
rounds=${3:-10}
mib=${4:-256}
build=${5:-$root/build-windows-qt-compare}
linux_build=${6:-$root/build}
labels=("${side_a%%=*}" "${side_b%%=*}")
qts=("${side_a#*=}" "${side_b#*=}")
[ "${labels[0]}" != "${labels[1]}" ] || { echo "give the two sides different labels" >&2; exit 2; }
for qt in "${qts[@]}"; do
    [ -f "$qt/lib/cmake/Qt5/Qt5Config.cmake" ] || { echo "$qt: no Qt there" >&2; exit 1; }
done

# The collector on the Linux side, on the crash port both daemons are built for.
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$linux_build" --target pelnora-collector -j"$(nproc)" > /dev/null
port=$(crash_port_for "$build/${labels[0]}")
strip_size() {
    x86_64-w64-mingw32-strip -o "$2" "$1"
    stat -c %s "$2"
}
declare -A bytes bare
for i in 0 1; do
    out=$build/${labels[$i]}
    cmake -S "$root" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DPELNORA_WIN_QT_DIR="${qts[$i]}" -DCMAKE_BUILD_TYPE=Release -DPELNORA_BUILD_TOOLS=ON \
        -DPELNORA_BUILD_BENCH=ON -DPELNORA_CRASH_HOST="127.0.0.1:$port" > /dev/null
    cmake --build "$out" -j"$(nproc)" > /dev/null
    bytes[$i]=$(strip_size "$out/bin/PelnoraDaemon.exe" "$out/stripped.exe")
    bare[$i]=$(strip_size "$out/bench/bare-startup.exe" "$out/bare-stripped.exe")
    echo "${labels[$i]} (${qts[$i]}): stripped PelnoraDaemon.exe ${bytes[$i]} bytes," \
         "bare-startup.exe ${bare[$i]} bytes"
done
ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }
echo "stripped PelnoraDaemon.exe, ${labels[0]} / ${labels[1]}: $(ratio "${bytes[0]}" "${bytes[1]}")"
echo "stripped bare-startup.exe, ${labels[0]} / ${labels[1]}: $(ratio "${bare[0]}" "${bare[1]}")"

trap stop_wine EXIT
start_wine /dev/null "$build/wineprefix"
# One start of each first, so that wine's own services are up and warm.
probe=$build/${labels[0]}/bench/win-startup-probe.exe
daemons=("Z:$build/${labels[0]}/bin/PelnoraDaemon.exe" "Z:$build/${labels[1]}/bin/PelnoraDaemon.exe")
/usr/lib/wine/wine64 "$probe" 1 PelnoraDaemon "${daemons[@]}" < /dev/null > /dev/null
/usr/lib/wine/wine64 "$probe" $((2 * rounds)) PelnoraDaemon "${daemons[@]}" < /dev/null |
    tee "$build/startup.txt"
awk -v a="${labels[0]}" -v b="${labels[1]}" \
    '{ for (i = 1; i < NF; i++) if ($i == "median") m[n++] = $(i + 1) }
     END { printf "start-up until the pipe accepts, %s / %s: %.3f\n", a, b, m[0] / m[1] }' \
    "$build/startup.txt"

PELNORA_BENCH_BUILD=$linux_build PELNORA_BENCH_PORT=$port \
    python3 "$here/win-upload.py" "$rounds" "$mib" \
        "${labels[0]}=$build/${labels[0]}" "${labels[1]}=$build/${labels[1]}"
