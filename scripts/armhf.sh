#!/usr/bin/env bash
# Cross-builds the programs and tests for the controller (armhf) and runs the tests under qemu-user.
# scripts/armhf.sh [--build-only]: the build goes to build-armhf/, the four programs to build-armhf/bin/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --armhf
dir=$root/build-armhf
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
[ "${1:-}" = --build-only ] && exit 0
# Tests that cannot run under the emulator carry the label "native"; those that need a private
# namespace (label "e2e") stay native-only too.
cd "$dir" && ctest -j "$(nproc)" --output-on-failure --timeout 600 -LE '^(native|e2e)$'
