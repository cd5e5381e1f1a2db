#!/usr/bin/env bash
# Installs what building, running and testing the daemon need on Debian 12.
# Run as root (or through sudo).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
# libcpp-httplib-dev brings the OpenSSL, zlib and Brotli headers its
# pkg-config file requires; libqt5svg5-dev brings libqt5svg5.
# The sanitizer build and the fuzz harness that .ci/run also runs use clang;
# llvm-14's symbolizer puts file and line into their reports. The client
# library walks a crash's frames with libunwind; pelnora-symbolize is Python
# and calls binutils, and llvm-14's llvm-symbolizer for modules with a PDB.
# Its test builds such a module: clang-14 and lld-14's lld-link for
# Microsoft's ABI, against wine's ucrtbase import libraries (libwine-dev),
# and a mingw-w64 module with DWARF (the Windows build's compilers); it
# serves a store with Debian's debuginfod (in a network namespace of its
# own, set up with iproute2) and watches the files the symbolizer opens with
# strace.
apt_install \
    build-essential cmake pkg-config \
    qtbase5-dev libqt5svg5-dev libcpp-httplib-dev \
    fonts-noto-cjk \
    tinyproxy microsocks \
    clang-14 libclang-rt-14-dev llvm-14 lld-14 libwine-dev \
    libunwind-dev python3 binutils debuginfod strace iproute2 \
    gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
