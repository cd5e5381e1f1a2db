#!/usr/bin/env bash
# The Windows daemon built against the static Qt made with -optimize-size
# (as the prepare script makes it, and as the prebuilt archive is) and
# against the same Qt made without it, side by side in one run under wine:
# stripped size, start-up until the pipe accepts (rounds alternating), and
# a large log uploaded to pelnora-collector --discard on the Linux side
# (rounds alternating, win-upload.py): win-qt-compare.sh with the two folders
# checked for the flag first.
#
# Usage: bench/win-qt-optimize.sh QT-SIZE QT-SPEED [rounds] [upload-MiB] [build-dir] [linux-build-dir]
#   the two Qt folders, made by the prepare script:
#     PELNORA_WIN_QT_DIR=QT-SIZE [PELNORA_WIN_QT_ARCHIVE=...] tools/prepare-windows-toolchain.sh
#     PELNORA_WIN_QT_DIR=QT-SPEED PELNORA_WIN_QT_OPTIMIZE_SIZE=0 tools/prepare-windows-toolchain.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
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

exec bash "$here/win-qt-compare.sh" "-Os=$qt_size" "without=$qt_speed" "$rounds" "$mib" "$build" "$linux_build"
