#!/usr/bin/env bash
# Builds examples/ with mingw-w64 against the sdk/ folder of the Windows zip,
# as an integrator would, so that the packed kit is known to work, and checks
# that the example on the static library and PelnoraClient.dll stand alone.
# Usage: check-sdk.sh ZIP QT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
zip=$(cd "$(dirname "${1:?the Windows zip}")" && pwd)/$(basename "$1")
qt_dir=${2:?the static Qt folder the toolchain file wants}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && unzip -q "$zip")
package=$(find "$work" -path '*/sdk/lib/cmake/PelnoraClient/PelnoraClientConfig.cmake' | head -n 1)
[ -n "$package" ] || { echo "check-sdk: no sdk/lib/cmake/PelnoraClient in $zip" >&2; exit 1; }
cmake -S "$root/examples" -B "$work/example" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DPELNORA_WIN_QT_DIR="$qt_dir" \
    -DPelnoraClient_DIR="$(dirname "$package")" > "$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/example" -j2 > "$work/build.log" || { cat "$work/build.log"; exit 1; }
"$root/tools/windows/check-imports.sh" "$work/example/pelnora-crash-example.exe" \
    "$(dirname "$package")/../../../bin/PelnoraClient.dll"
echo "check-sdk: the example builds against $(basename "$zip")'s sdk/"
