#!/usr/bin/env bash
# Builds the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-test/ and runs every test. "--tsan" builds build-tsan/ with
# ThreadSanitizer instead; "--fuzz SECONDS" also builds the fuzz targets with
# clang in build-fuzz/ and runs each for that long on its seeds first. After
# configuring, scripts/check_layers.sh checks the layers of the libraries.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=asan fuzz_seconds=0
while (($#)); do
  case "$1" in
    --tsan) mode=tsan ;;
    --fuzz) fuzz_seconds="$2"; shift ;;
    *) echo "usage: $0 [--tsan] [--fuzz SECONDS]" >&2; exit 2 ;;
  esac
  shift
done
jobs=$(nproc)

if [ "$mode" = tsan ]; then
  dir=build-tsan san=thread
else
  dir=build-test san="address,undefined"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE="$san" -DORVEL_BENCH=OFF
# Every include and link goes down the stack of cmake/layers.txt.
bash scripts/check_layers.sh --build "$dir"
cmake --build "$dir"

if [ "$fuzz_seconds" -gt 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DORVEL_SANITIZE="address,undefined" -DORVEL_FUZZ=ON -DORVEL_BENCH=OFF
  cmake --build build-fuzz --target fuzz_targets
  for manifest in build-fuzz/fuzz/*.seeds; do
    [ -e "$manifest" ] || continue
    target="${manifest%.seeds}"
    name="$(basename "$target")"
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="$(cat "$manifest")"
    [ -d "$seeds" ] || seeds=
    if "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" $seeds \
         > "build-fuzz/$name.log" 2>&1; then
      echo "fuzz $name: $(tail -n 1 "build-fuzz/$name.log")"
    else
      tail -n 60 "build-fuzz/$name.log"
      echo "fuzz $name: failed" >&2
      exit 1
    fi
  done
fi

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
