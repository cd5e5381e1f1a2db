#!/usr/bin/env bash
# The crash road on one machine: installs the dependencies, builds the daemon
# against a local collector, starts both, and runs the daemon in the
# foreground. Send it a crash report from another terminal with pelnora-send.
# Usage: tools/run-demo.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-demo}
port=${PELNORA_DEMO_PORT:-18080}
demo=${PELNORA_DEMO_DIR:-/tmp/pelnora-demo}

. "$root/tools/lib.sh"
as_root "$root/tools/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELNORA_CRASH_HOST="127.0.0.1:$port" -DPELNORA_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

# The daemon reads its log file from "C:/Pelnora/Log/PelnoraLog.txt",
# which on Linux is relative to its working directory.
mkdir -p "$demo/work/C:/Pelnora/Log" "$demo/reports"
[ -f "$demo/work/C:/Pelnora/Log/PelnoraLog.txt" ] ||
    printf '%s demo log line\n' "$(date -Is)" > "$demo/work/C:/Pelnora/Log/PelnoraLog.txt"

"$build/bin/pelnora-collector" --host 127.0.0.1 --port "$port" --dir "$demo/reports" &
collector=$!
trap 'kill "$collector" 2>/dev/null || true' EXIT

# Without a display, Qt draws offscreen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi

cat <<INFO
Collector: http://127.0.0.1:$port, reports land in $demo/reports
Daemon:    $build/bin/PelnoraDaemon (foreground; Ctrl-C or pelnora-send quit ends it)
Send a crash report from another terminal:
  $build/bin/pelnora-send crash clientVersion=1.0 osVersion=Debian remarks=hello
  $build/bin/pelnora-send quit
INFO
cd "$demo/work"
"$build/bin/PelnoraDaemon"
