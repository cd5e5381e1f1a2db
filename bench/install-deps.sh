#!/usr/bin/env bash
# What the benchmarks need beyond tools/install-deps.sh. Run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends hyperfine time curl python3 linux-perf
