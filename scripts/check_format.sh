#!/usr/bin/env bash
# Checks that every C++ file of the project is as .clang-format lays it out;
# names the files that are not. "--fix" lays them out instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "check_format.sh: clang-format is not installed (package clang-format)" >&2
  exit 1
fi
mode=(--dry-run --Werror)
[ "${1:-}" = --fix ] && mode=(-i)
git ls-files -z '*.cpp' '*.h' | xargs -0 -n 50 -P "$(nproc)" clang-format "${mode[@]}" 2>&1 \
  | grep -o '^[^:]*\.\(cpp\|h\):' | sort -u | sed 's/:$//' > "${TMPDIR:-/tmp}/check_format.$$" || true
if [ -s "${TMPDIR:-/tmp}/check_format.$$" ]; then
  echo "check_format.sh: not laid out as .clang-format says (bash scripts/check_format.sh --fix):" >&2
  cat "${TMPDIR:-/tmp}/check_format.$$" >&2
  rm -f "${TMPDIR:-/tmp}/check_format.$$"
  exit 1
fi
rm -f "${TMPDIR:-/tmp}/check_format.$$"
