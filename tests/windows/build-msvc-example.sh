#!/usr/bin/env bash
# Builds examples/c-example as a program for Microsoft's ABI and C runtime,
# as Visual Studio would link it against the SDK: clang for the
# x86_64-pc-windows-msvc target with wine's ucrtbase headers, lld-link with
# the SDK's import library PelnoraClient.lib, wine's import libraries of
# ucrtbase.dll, vcruntime140.dll, kernel32.dll and user32.dll, and a PDB. The DLL goes
# beside the program.
# Usage: build-msvc-example.sh SDK_PREFIX OUT_DIR [SYMBOL_STORE]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
sdk=${1:?the prefix the SDK is installed in}/sdk
out=${2:?the output folder}
store=${3:-}
wine_libs=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
# Debian's clang-14 and lld-14 (tools/install-deps.sh), or unversioned ones.
clang=$(command -v clang-14 || command -v clang)
lld_link=$(command -v lld-link-14 || command -v lld-link)
clang_include=$("$clang" -print-resource-dir)/include
mkdir -p "$out"
objects=()
for source in main.c CrashModes.c CrashModesWindows.c; do
    object="$out/${source%.c}.obj"
    "$clang" --target=x86_64-pc-windows-msvc -D_UCRT -O1 -g -gcodeview -fno-omit-frame-pointer \
        -nostdinc -isystem "$clang_include" \
        -I/usr/include/wine/wine/msvcrt -I/usr/include/wine/wine/windows -I"$sdk/include" \
        -Wall -Wno-pragma-pack -c "$root/examples/c-example/$source" -o "$object"
    objects+=("$object")
done
"$lld_link" /nologo /out:"$out/pelnora-c-example-msvc.exe" /subsystem:console /entry:mainCRTStartup \
    /debug /pdb:"$out/pelnora-c-example-msvc.pdb" "${objects[@]}" "$sdk/lib/PelnoraClient.lib" \
    "$wine_libs/libwinecrt0.a" "$wine_libs/libucrtbase.a" "$wine_libs/libvcruntime140.a" \
    "$wine_libs/libkernel32.a" "$wine_libs/libuser32.a" /nodefaultlib
cp "$sdk/bin/PelnoraClient.dll" "$out/"
# As a Visual Studio build would after linking: the exe and its PDB go into
# the symbol store, with the SDK's own pelnora-symbolize.
if [ -n "$store" ]; then
    python3 "$sdk/bin/pelnora-symbolize" add --store "$store" \
        "$out/pelnora-c-example-msvc.exe" "$out/pelnora-c-example-msvc.pdb"
fi
