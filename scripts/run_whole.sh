#!/usr/bin/env bash
# Runs every test program of a build whole (no filter), once in its written
# order and once with --gtest_shuffle, each in the working directory and with
# the environment CTest gives it and the sanitizer options of test.sh, and
# lists those that fail: a test that passes only when some other case ran
# first, or that leaves state behind for the next, fails here although CTest,
# which runs some programs case by case, passes it.
#
#   run_whole.sh [-j JOBS] [--seed N] [--timeout S] [--only REGEX] [--skip-per-case] BUILD_DIR
#
# A program that holds several test files runs each file's cases whole, as
# CTest gives it each file (ORVEL_TEST_FILE). The programs of
# cmake/per_case_tests.cmake are meant to run case by case; they are run whole
# all the same and marked "per-case" in the list, unless --skip-per-case
# leaves them out. Entries that are no run of cases (the check of a program's
# cases' files, and the tests of the test main, judged by their output) are
# left out. Each run's output goes to
# BUILD_DIR/whole/<program>[.<file>].<plain|shuffle>.log. The shuffled run uses seed N
# (default 1; 0 lets GoogleTest choose and print it). Exit status: 0 when
# every program passed both runs, 1 otherwise, 2 on a usage error.
set -euo pipefail

jobs=4 seed=1 timeout=600 only=. skip=0
while (($# > 1)); do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --skip-per-case) skip=1; shift ;;
    *) break ;;
  esac
done
if (($# != 1)) || [ ! -f "$1/CTestTestfile.cmake" ]; then
  echo "usage: $0 [-j JOBS] [--seed N] [--timeout S] [--only REGEX] [--skip-per-case] BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$build/whole"

symbolizer=$(command -v llvm-symbolizer || clang -print-prog-name=llvm-symbolizer 2> /dev/null || true)
san_common=symbolize=0
[ -x "$symbolizer" ] && san_common="external_symbolizer_path=$symbolizer"
export ASAN_OPTIONS=detect_leaks=1:$san_common UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$san_common
export TSAN_OPTIONS=$san_common

ctest --test-dir "$build" --show-only=json-v1 > "$build/whole/tests.json"
per_case=$(sed -n '/^set(ORVEL_PER_CASE_TESTS/,/^)/p' "$(dirname "$0")/../cmake/per_case_tests.cmake" |
             grep -v '^ *#' | tr -s ' ()' '\n' | grep '_test$' || true)
export PER_CASE="$per_case"
python3 - "$build" "$jobs" "$seed" "$timeout" "$only" "$skip" << 'EOF'
import concurrent.futures, json, os, re, subprocess, sys

build, jobs, seed, timeout, only, skip = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
per_case = set(os.environ["PER_CASE"].split())

def is_per_case(name):
    return name.endswith("each_case_tests") or any(name.endswith("_" + f) for f in per_case)

programs = {}
for test in json.load(open(os.path.join(build, "whole", "tests.json")))["tests"]:
    command = test.get("command") or []
    if not command or not command[0].startswith(os.path.join(build, "tests") + "/"):
        continue
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    environment = props.get("ENVIRONMENT", [])
    if any(e.startswith("ORVEL_TEST_CASE_FILES=") for e in environment):
        continue  # the check of the program's cases' files, which runs none
    if "PASS_REGULAR_EXPRESSION" in props or props.get("WILL_FAIL"):
        continue  # a test of the test main, whose verdict is its output, not a run of cases
    # One run per file of the program, or one for all its cases.
    file = next((e.partition("=")[2] for e in environment if e.startswith("ORVEL_TEST_FILE=")), "")
    programs.setdefault((command[0], file), (props.get("WORKING_DIRECTORY", build), environment))

def run(item):
    (program, file), (cwd, environment), mode = item
    env = dict(os.environ)
    for pair in environment:
        name, _, value = pair.partition("=")
        env[name] = value
    args = [program] + (["--gtest_shuffle", "--gtest_random_seed=" + seed] if mode == "shuffle" else [])
    name = os.path.basename(program) + ("." + file[:-len(".cpp")] if file else "")
    log = os.path.join(build, "whole", f"{name}.{mode}.log")
    with open(log, "wb") as out:
        try:
            rc = subprocess.run(args, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            rc = "time-out"
    text = open(log, errors="replace").read()
    failed = sorted(set(re.findall(r"^\[  FAILED  \] ([A-Za-z_]\S*)", text, re.M)))
    return name, mode, rc, failed

items = [(p, programs[p], m) for p in sorted(programs) if re.search(only, os.path.basename(p[0]) + " " + p[1])
         and not (skip == "1" and is_per_case(os.path.basename(p[0]))) for m in ("plain", "shuffle")]
bad = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for name, mode, rc, failed in pool.map(run, items):
        if rc != 0:
            bad += 1
            mark = " per-case" if is_per_case(name) else ""
            print(f"FAIL {name} {mode} exit={rc}{mark} {' '.join(failed)}", flush=True)
print(f"{len(items)} runs of {len(items) // 2} programs, {bad} failed")
sys.exit(1 if bad else 0)
EOF
