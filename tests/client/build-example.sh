#!/usr/bin/env bash
# Installs the client library's package from a build of this project and
# builds examples/ against it, as an integrator's project would find it.
# Usage: build-example.sh BUILD PREFIX EXAMPLE_BUILD [cmake options for examples/...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build folder of this project}
prefix=${2:?install prefix}
example_build=${3:?build folder of the example}
shift 3
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" --component client_sdk
package_dir=$(dirname "$(find "$prefix" -name PelnoraClientConfig.cmake | head -n 1)")
cmake -S "$root/examples" -B "$example_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPelnoraClient_DIR="$package_dir" "$@"
cmake --build "$example_build" -j2
