#!/usr/bin/env bash
# Configures the shipped build in build/ (what setup.sh builds and users run);
# "TESTS" is ON or OFF, the test programs being built by test.sh only.
# Line tables and function names are what profiles and backtraces of this
# build use; full debug information took a third of its compile time.
set -euo pipefail
cd "$(dirname "$0")/.."
tests="${1:?usage: $0 ON|OFF}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_TESTS="$tests" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
