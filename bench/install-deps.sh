#!/usr/bin/env bash
# What the benchmarks need beyond tools/install-deps.sh. Run as root.
set -euo pipefail
. "$(dirname "$0")/../tools/lib.sh"
apt_install hyperfine time curl python3 linux-perf
