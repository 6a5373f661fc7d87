#!/usr/bin/env bash
# scripts/fuzz.sh [TARGET] [SECONDS] [libFuzzer flags...]: runs fuzz targets under real libFuzzer.
# Builds the targets of tests/fuzz/ with clang (-fsanitize=fuzzer,address,undefined) in build-fuzz/
# and runs each one (TARGET alone when given, e.g. backend-message) for SECONDS (default 60). New
# inputs collect in build-fuzz/corpus/TARGET/, the checked-in seeds in tests/fuzz/corpus/ stay as
# they are; a crash leaves its input in build-fuzz/artifacts/. Installs clang and its libFuzzer
# runtime when missing. The test suite runs the same targets with its own driver instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only=${1:-}; seconds=${2:-60}; shift $(( $# < 2 ? $# : 2 ))
"$root/scripts/deps.sh" --fuzz

dir=$root/build-fuzz
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_LIBFUZZER=ON \
  -DZQ_BUILD_BENCH=OFF >/dev/null

targets=()
for source in "$root"/tests/fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  targets+=("$name")
done
if ((${#targets[@]} == 0)); then
  echo "No fuzz target ${only}" >&2
  exit 2
fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz-}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for name in "${targets[@]}"; do
  corpus=$dir/corpus/$name
  mkdir -p "$corpus" "$dir/artifacts"
  flags=(-max_total_time="$seconds" -timeout=20 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-")
  [ ! -f "$root/tests/fuzz/corpus/$name.dict" ] || flags+=(-dict="$root/tests/fuzz/corpus/$name.dict")
  echo "== $name: ${seconds} s"
  # New inputs go to the first folder only.
  "$dir/fuzz/fuzz-$name" "${flags[@]}" "$@" "$corpus" "$root/tests/fuzz/corpus/$name" || status=$?
done
exit $status
