#!/usr/bin/env bash
# Installs what building, running and testing the daemon need on Debian 12.
# Run as root (or through sudo).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
    build-essential cmake pkg-config ca-certificates \
    qtbase5-dev libqt5svg5-dev libqt5svg5 \
    libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev \
    fonts-noto-cjk \
    tinyproxy microsocks
# The sanitizer build and the fuzz harness that .ci/run also runs use clang.
apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
