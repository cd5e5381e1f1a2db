#!/usr/bin/env bash
# Installs the client library's package from a build of this project, builds
# the C-only project beside this script against it, crashes the C example
# (a null write) and checks the trace that the handler appended to the log:
# a crash trace whose first frames pelnora-symbolize names c_null_write.
# Usage: check.sh BUILD PREFIX WORK [RUNNER [cmake options for the project...]]
#   RUNNER: what runs the program (wine-run.sh for a Windows build), or "";
#   a Windows program's log is given to it on drive Z:, wine's Linux root
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder of this project}
prefix=${2:?install prefix}
work=${3:?work folder}
runner=${4:-}
shift 3
[ $# -eq 0 ] || shift
fail() { echo "c-only: $*" >&2; exit 1; }

rm -rf "$prefix" "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" --component client_sdk > "$work/install.log"
package_dir=$(dirname "$(find "$prefix" -name PelnoraClientConfig.cmake | head -n 1)")
cmake -S "$here" -B "$work/build" -DPelnoraClient_DIR="$package_dir" "$@" > "$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" -j2 > "$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build failed"; }

program=$(find "$work/build" -maxdepth 1 \( -name pelnora-c-only -o -name pelnora-c-only.exe \) | head -n 1)
[ -n "$program" ] || fail "no pelnora-c-only in $work/build"
# A Windows program stands alone: no libstdc++ or other MinGW DLL beside it.
case $program in
    *.exe) "$here/../../tools/windows/check-imports.sh" "$program" ;;
esac
log=$work/log.txt
printf 'the log before the crash\n' > "$log"
status=0
# A server name that no daemon has: the report goes nowhere but the log.
server=pelnora-c-only-$$
if [ -n "$runner" ]; then
    timeout 120 "$runner" "$program" --log "Z:$log" --server "$server" null-write > "$work/run.out" 2>&1 || status=$?
else
    timeout 120 "$program" --log "$log" --server "$server" null-write > "$work/run.out" 2>&1 || status=$?
fi
[ "$status" -ne 0 ] || { cat "$work/run.out"; fail "the null write ended with 0"; }
[ "$status" -ne 124 ] || fail "the crashed program did not end within 120 s"
grep -q 'crash trace' "$log" || { cat "$work/run.out" "$log"; fail "no crash trace in the log"; }
grep -q 'end of crash trace' "$log" || { cat "$log"; fail "the trace has no end"; }
grep -q '^\[pelnora-crash\] fault: .*write at address 0x0' "$log" || { cat "$log"; fail "the fault is not the null write"; }
symbolize=$(find "$prefix" -type f -path "*/bin/pelnora-symbolize" | head -n 1)
python3 "$symbolize" --modules "$work/build" "$log" > "$work/symbols.txt" 2> "$work/symbolize.err" ||
    { cat "$work/symbolize.err"; fail "pelnora-symbolize failed"; }
grep -E '^#[0-2] ' "$work/symbols.txt" | grep -q 'c_null_write' ||
    { cat "$work/symbols.txt" "$work/symbolize.err"; fail "the first frames do not name c_null_write"; }
echo "c-only: $(basename "$program") links the package as C alone and reports its crash"
