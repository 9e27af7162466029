#!/usr/bin/env bash
# Checks that shipped programs and libraries carry no test hook: no defined
# symbol named *_for_test. The setters through which tests replace a part of
# a library live in its testing/ library, which only tests and fuzz targets
# link; a setter found here would let a program change what the tests
# replace (another process token, other handlers, failures on demand).
#
# The slots those setters fill (*_test_slots.h, and token_int.h for the
# process token) are included only by the sources of their own folder and by
# testing/, test/ and fuzz/ folders.
#
#   check_no_test_hooks.sh [--sources DIR] FILE...
#       FILE: programs, static archives or shared libraries; DIR: the tree
#
# Needs nm, c++filt, grep and find. Exit status: 0 clean, 1 when a file carries a hook
# or a source includes a slot it may not (each on its own line), 2 on a usage
# error or a file nm cannot read.
set -euo pipefail

sources=
if [ "${1:-}" = --sources ]; then
  sources="${2:?usage: $0 [--sources DIR] FILE...}"
  shift 2
fi
if (($# == 0)); then
  echo "usage: $0 [--sources DIR] FILE..." >&2
  exit 2
fi
status=0
if [ -n "$sources" ]; then
  while IFS=: read -r file _ header; do
    header=${header#*\"}
    header=${header%%\"*}
    case "$file" in
      */testing/* | */test/* | */fuzz/*) continue ;;
    esac
    if [ "$(dirname "$file")" != "$(dirname "$header")" ]; then
      echo "$file: includes $header, the slots of another folder's test library"
      status=1
    fi
  done < <(cd "$sources" && find . \( -name .git -o -name 'build*' \) -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) \
             -print | sed 's#^\./##' | xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*(_test_slots|/token_int)\.h"' || true)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for file in "$@"; do
  if ! nm --defined-only "$file" > "$work/symbols" 2> "$work/error"; then
    echo "$file: nm cannot read it: $(cat "$work/error")" >&2
    exit 2
  fi
  # Mangled names hold the identifier as written: only the hits are demangled.
  if grep -F _for_test "$work/symbols" > "$work/hooks"; then
    c++filt < "$work/hooks" | sed "s#^#$file: test hook: #"
    status=1
  fi
done
exit $status
