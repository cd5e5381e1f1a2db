#!/usr/bin/env bash
# What the client library adds to a program: PelnoraClient.dll's size, and
# how much larger a stripped program gets when it links the static library
# and installs the handler, against the same program without it; for
# mingw-w64 (-static, as the examples link) and for Linux. Not part of CI.
# Usage: bench/client-size.sh LINUX_BUILD WINDOWS_BUILD
#   (builds in which the tests ran: their installed SDKs in
#    tests/client/sdk and tests/windows/sdk/sdk)
set -euo pipefail
linux_sdk=$(cd "${1:?Linux build}/tests/client/sdk" && pwd)
windows_sdk=$(cd "${2:?Windows build}/tests/windows/sdk/sdk" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/bare.cpp" <<'CPP'
#include <cstdio>
int main(int argc, char **) { std::printf("%d\n", argc); return 0; }
CPP
cat > "$work/with.cpp" <<'CPP'
#include <cstdio>
#include <pelnora/CrashHandler.h>
#include <pelnora/runtime_hooks.h>
int main(int argc, char **) {
    pelnora::CrashFields fields;
    fields.clientVersion = "1.0";
    std::printf("%d %d\n", argc, pelnora::CrashHandler::install(fields) ? 1 : 0);
    pelnora_install_runtime_hooks();
    return 0;
}
CPP
size() { stat -c %s "$1"; }
x86_64-w64-mingw32-g++-posix -O2 -static -s "$work/bare.cpp" -o "$work/bare.exe"
x86_64-w64-mingw32-g++-posix -O2 -static -s -DPELNORA_STATIC -I"$windows_sdk/include" "$work/with.cpp" \
    -o "$work/with.exe" "$windows_sdk/lib/libpelnoraclient.a" -ladvapi32 -lntdll
x86_64-w64-mingw32-strip -o "$work/PelnoraClient.dll" "$windows_sdk/bin/PelnoraClient.dll"
g++ -O2 -s "$work/bare.cpp" -o "$work/bare"
g++ -O2 -s -DPELNORA_STATIC -I"$linux_sdk/include" "$work/with.cpp" -o "$work/with" \
    "$linux_sdk/lib/libpelnoraclient.a" -lunwind -lpthread -Wl,--wrap=_exit,--wrap=_Exit
echo "PelnoraClient.dll, stripped: $(size "$work/PelnoraClient.dll") bytes"
echo "mingw-w64 exe (-static, stripped): $(size "$work/bare.exe") bytes bare, $(size "$work/with.exe") with the static library (+$(( $(size "$work/with.exe") - $(size "$work/bare.exe") )))"
echo "Linux exe (stripped): $(size "$work/bare") bytes bare, $(size "$work/with") with the static library (+$(( $(size "$work/with") - $(size "$work/bare") )))"
