#!/usr/bin/env bash
# Builds the test configuration in build-test/ with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer, and the fuzz targets' coverage instrumentation) and
# runs every test; then builds the tests of the shipped build in build/ (the one
# setup.sh makes) and runs them there too. "--fuzz SECONDS" also runs each fuzz
# target for that long on its seeds. "--tsan" instead builds build-tsan/ with clang and ThreadSanitizer and the
# test programs labelled "threads" only, and runs those. After configuring,
# scripts/check_layers.sh checks the layers of the libraries and
# scripts/check_status_names.py that header comments name their statuses,
# scripts/check_private_names.py that no two sources of a library keep the
# same name to themselves (they share a unit), and scripts/check_format.sh
# that the C++ files are laid out as .clang-format says.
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
# Test programs spend part of their time waiting for the programs they start
# and for their timers: two more than the cores keep the cores busy.
test_jobs=$((jobs + 2))

started=$SECONDS
took() {
  echo "test.sh: $1 took $((SECONDS - started)) s"
  started=$SECONDS
}

# Both test builds use clang: libFuzzer needs it, and it compiles the
# sanitized code in about two thirds of gcc's time.
clang=(-DCMAKE_C_COMPILER="$(command -v clang)" -DCMAKE_CXX_COMPILER="$(command -v clang++)")
# The sanitizers' reports need files and lines only; full debug information
# made the test programs a quarter larger and their links slower.
clang+=(-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
if [ "$mode" = tsan ]; then
  dir=build-tsan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" -DORVEL_SANITIZE=thread \
    -DORVEL_TESTS=threads -DORVEL_BENCH=OFF
else
  # One build serves the tests and the fuzz targets.
  dir=build-test
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
    -DORVEL_SANITIZE="address,undefined" -DORVEL_FUZZ=ON -DORVEL_TESTS=ON -DORVEL_BENCH=OFF
fi
# Every include and link goes down the stack of cmake/layers.txt.
bash scripts/check_layers.sh --build "$dir"
# Header comments give statuses by name, not as bare numbers.
python3 scripts/check_status_names.py
# No two sources of a library keep the same name: eight share a unit.
python3 scripts/check_private_names.py
# Each trace scope names its own function, and the docs name functions that are there.
python3 scripts/check_trace_names.py
# Every C++ file is laid out as .clang-format says.
bash scripts/check_format.sh
cmake --build "$dir"
took "building $dir"

# The sanitizers name functions and lines through llvm-symbolizer. Debian's
# runtimes look for /usr/bin/llvm-symbolizer-14 (package llvm-14); the
# unversioned name comes with the package llvm. Point them at the one that is
# there, the compiler's own when no llvm-symbolizer is on the path.
symbolizer=$(command -v llvm-symbolizer || clang -print-prog-name=llvm-symbolizer)
if [ -x "$symbolizer" ]; then
  san_common="external_symbolizer_path=$symbolizer"
else
  echo "test.sh: no llvm-symbolizer (package llvm-14): sanitizer reports will show addresses only" >&2
  san_common="symbolize=0"
fi

# A failed test does not keep the fuzz targets from running: the run reports both.
status=0
export ASAN_OPTIONS=detect_leaks=1:$san_common UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$san_common
export TSAN_OPTIONS=$san_common
ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 600 || status=1
took "the tests in $dir"

if [ "$mode" = asan ]; then
  # The shipped build links its libraries statically and optimises them: faults
  # of initialisation order or of optimisation show there only.
  bash scripts/configure_release.sh ON
  if cmake --build build; then
    took "building build/ with its tests"
    ctest --test-dir build -j "$test_jobs" --output-on-failure --timeout 600 || status=1
    took "the tests in build/"
  else
    status=1
  fi
fi

if [ "$mode" = asan ] && [ "$fuzz_seconds" -gt 0 ]; then
  # One target per core at a time; each starts from its seeds and keeps what it
  # finds in build-test/corpus/<target>. Every seed runs first: a seed that
  # fails fails the run. An input that fails is written beside the log, as
  # build-test/fuzz/<target>-crash-<hash> (or -leak-, -timeout-...).
  fuzz_one() {
    local manifest="$1" target name corpus seeds
    target="${manifest%.seeds}"
    name="$(basename "$target")"
    corpus="build-test/corpus/$name"
    mkdir -p "$corpus"
    seeds="$(cat "$manifest")"
    [ -d "$seeds" ] || seeds=
    if "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="build-test/fuzz/$name-" \
         "$corpus" $seeds \
         > "build-test/fuzz/$name.log" 2>&1; then
      echo "fuzz $name: $(tail -n 1 "build-test/fuzz/$name.log")"
    else
      tail -n 60 "build-test/fuzz/$name.log"
      echo "fuzz $name: failed" >&2
      return 1
    fi
  }
  export -f fuzz_one
  export fuzz_seconds
  manifests=(build-test/fuzz/*.seeds)
  if [ -e "${manifests[0]}" ]; then
    printf '%s\n' "${manifests[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {} || status=1
    took "fuzzing ${#manifests[@]} targets for ${fuzz_seconds} s each"
  fi
fi
exit $status
