#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# scripts/test.sh [--sanitize]: the sanitizer build (ASan+UBSan) goes to build-sanitize/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
dir=$root/build; opts=()
if [ "${1:-}" = --sanitize ]; then
  dir=$root/build-sanitize; opts=(-DZQ_SANITIZE=ON -DZQ_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
"$root/scripts/build.sh" "$dir" "${opts[@]}"
cd "$dir" && ctest -j "$(nproc)" --output-on-failure --timeout 300
