#!/usr/bin/env bash
# The release's own symbol store names the release's frames, with nothing
# else at hand: under wine, in a copy of the build's prefix,
# - a C program (tests/c-only, built against the zip's sdk/) hands the
#   shipped PelnoraClient.dll a bad pointer; the crash trace's first frame,
#   inside the DLL, must resolve to the function and file that wrote;
# - the shipped daemon's main thread is taken from outside as the daemon
#   takes a hung application's (pelnora-capture-stack); its frames must
#   resolve to the daemon's own functions and files (main: Qt's, which the
#   static Qt has no debug information for, stay unnamed).
# Both with tools/pelnora-symbolize --store <the release's symbols> alone.
# Usage: release-symbols.sh RELEASE_BUILD WORK PREFIX RUNNER CAPTURE [cmake options for tests/c-only...]
#   RELEASE_BUILD  the folder where tools/build-windows.sh made the zip and its store
#   PREFIX         the wine prefix to copy; RUNNER wine-run.sh; CAPTURE pelnora-capture-stack.exe
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
release=${1:?release build folder}
work=${2:?work folder}
prefix=${3:?wine prefix}
runner=${4:?wine-run.sh}
capture=${5:?pelnora-capture-stack.exe}
shift 5
fail() { echo "release-symbols: $*" >&2; exit 1; }

zip=$(find "$release" -maxdepth 1 -name 'PelnoraDaemon-*-win64.zip' | head -n 1)
[ -n "$zip" ] || fail "no release zip in $release (tools/build-windows.sh makes it)"
store=${zip%.zip}-symbols
[ -d "$store" ] || fail "no symbol store beside $zip"

export PELNORA_WINEPREFIX=$work/prefix
cleanup() {
    WINEPREFIX=$PELNORA_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
rm -rf "$work"
mkdir -p "$work/shipped"
trap cleanup EXIT
cp -a "$prefix" "$PELNORA_WINEPREFIX"
unzip -q "$zip" -d "$work/shipped"
daemon=$(find "$work/shipped" -name PelnoraDaemon.exe | head -n 1)
package=$(dirname "$(find "$work/shipped" -name PelnoraClientConfig.cmake | head -n 1)")
cmake -S "$root/tests/c-only" -B "$work/app" -DPelnoraClient_DIR="$package" "$@" > "$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure of tests/c-only failed"; }
cmake --build "$work/app" --target pelnora-dll-fault -j2 > "$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; fail "build of pelnora-dll-fault failed"; }

# Resolves $1 from the release's store alone into $1.symbols.
symbolize() {
    python3 "$root/tools/pelnora-symbolize" --store "$store" "$1" > "$1.symbols" 2> "$1.err" ||
        { cat "$1.err"; fail "pelnora-symbolize $1 failed"; }
}
# expect FILE REGEX WHAT: a line of FILE matches.
expect() {
    grep -Eq "$2" "$1" || { cat "$1"; cat "$1.err" 2>/dev/null || true; fail "$3"; }
}

# A fault inside the DLL, as shipped.
log=$work/dll.log
printf 'the log before the crash\r\n' > "$log"
status=0
timeout 120 "$runner" "$work/app/pelnora-dll-fault.exe" "Z:$log" > "$work/dll.out" 2>&1 || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || { cat "$work/dll.out"; fail "pelnora-dll-fault ended with $status"; }
expect "$log" '^\[pelnora-crash\] fault: EXCEPTION_ACCESS_VIOLATION .*write at address 0x10' \
    "the trace's fault is not the DLL's write through the bad pointer"
expect "$log" '^\[pelnora-crash\] #0 [0-9a-f]{16} PelnoraClient\.dll\+0x' "frame #0 is not in PelnoraClient.dll"
symbolize "$log"
expect "$log.symbols" '^#0 pelnora_thread_equip at [^ ]*/client/src/CInterface\.cpp:[0-9]+ \(PelnoraClient\.dll\+0x' \
    "the DLL's frame is not named pelnora_thread_equip in CInterface.cpp from the release's store"

# The daemon's main thread, taken from outside.
stack=$work/daemon.txt
timeout 180 "$runner" "$capture" "Z:$daemon" > "$stack" 2> "$stack.err" ||
    { cat "$stack" "$stack.err"; fail "pelnora-capture-stack failed"; }
expect "$stack" '^\[pelnora-hang\] #[0-9]+ [0-9a-f]{16} PelnoraDaemon\.exe\+0x' "no frame of PelnoraDaemon.exe in the stack"
expect "$stack" '^\[pelnora-hang\] module: PelnoraDaemon\.exe .* guid [0-9A-Fa-f]+' \
    "the daemon's module line has no GUID (linked without --build-id?)"
symbolize "$stack"
expect "$stack.symbols" '^#[0-9]+ main at [^ ]*/src/app/main\.cpp:[0-9]+ \(PelnoraDaemon\.exe\+0x' \
    "the daemon's main is not named in src/app/main.cpp from the release's store"
echo "release-symbols: the DLL's and the daemon's frames resolve from $(basename "$store") alone"
