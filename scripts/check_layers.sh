#!/usr/bin/env bash
# Checks that the static libraries form the stack of cmake/layers.txt: every
# #include "a/b/c.h" of a library folder names its own folder or one of a
# lower layer, every library links only libraries of lower layers (read from
# the build's target graph), and no link cycle is declared. Tests, fuzz
# targets, benchmarks and testing/ may use any library. docs/architecture.md
# must show the same order.
#
#   check_layers.sh [--root DIR] [--build DIR]   check a tree (and a build)
#   check_layers.sh --self-test                  check the checker
#
# Needs only bash, coreutils, grep, sed and awk. Exit status: 0 clean, 1 when
# a rule is broken (each breach on its own line), 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=
self_test=0
while (($#)); do
  case "$1" in
    --root) root="$2"; shift ;;
    --build) build="$2"; shift ;;
    --self-test) self_test=1 ;;
    *) echo "usage: $0 [--root DIR] [--build DIR] | --self-test" >&2; exit 2 ;;
  esac
  shift
done

# The lines of a layers file without comments and blank lines.
layer_lines() {
  awk '{ sub(/#.*/, ""); sub(/[ \t]+$/, "") } NF' "$1"
}

# "<level> <folder>" for each folder of a layers file, lowest level first.
read_layers() {
  layer_lines "$1" | awk '{ ++level; for (i = 1; i <= NF; ++i) print level, $i }'
}

# Prints each path read on standard input with its layer folder (the longest
# one the path lies in, "-" for none), tab-separated.
folder_of() {
  awk -v layers="$1" '
    BEGIN { while ((getline line < layers) > 0) { split(line, f, " "); folders[f[2]] = 1 } }
    {
      best = "-"
      for (d in folders)
        if ((index($0, d "/") == 1 || $0 == d) && (best == "-" || length(d) > length(best))) best = d
      print $0 "\t" best
    }'
}

# Applies the rule to "<kind> <user> <user's folder> <used folder> <where>
# <used>" lines (kind "include" or "link"; <where> is "file:line" of an
# include); prints one line per breach.
judge() {
  awk -v layers="$1" '
    BEGIN { while ((getline line < layers) > 0) { split(line, f, " "); level[f[2]] = f[1] } }
    {
      if ($3 == $4) next
      who = $1 == "link" ? "target " $2 " (" $3 ") links " : $5 ": " $2 " (" $3 ") includes "
      if ($4 == "-") print who $6 ", which lies in no layer"
      else if (level[$4] >= level[$3]) print who $6 " of " $4 ", which is not below it"
    }'
}

# Checks the tree at $1, and the target graph $2 when given; prints breaches.
check_tree() {
  local tree="$1" graph="$2"
  local layers_file="$tree/cmake/layers.txt" doc="$tree/docs/architecture.md"
  if [ ! -f "$layers_file" ]; then
    echo "$layers_file: missing"
    return 1
  fi
  local work status=0
  work=$(mktemp -d)
  read_layers "$layers_file" > "$work/layers"

  # The documented order is the block after the marker line.
  layer_lines "$layers_file" > "$work/order"
  if [ -f "$doc" ]; then
    awk '/^<!-- layers: cmake\/layers.txt -->$/ { mark = 1; next }
         mark && /^```/ { if (inside) exit; inside = 1; next }
         inside' "$doc" > "$work/doc_block"
    layer_lines "$work/doc_block" > "$work/doc"
  else
    : > "$work/doc"
  fi
  if ! cmp -s "$work/order" "$work/doc"; then
    echo "docs/architecture.md: the layer block differs from cmake/layers.txt"
    status=1
  fi

  # The folder tree reads as the stack: no layer's folder lies inside another's.
  awk '{ print $2 }' "$work/layers" | awk '{ f[NR] = $0 }
    END { for (i = 1; i <= NR; ++i) for (j = 1; j <= NR; ++j)
            if (i != j && index(f[j], f[i] "/") == 1)
              print "cmake/layers.txt: folder " f[j] " lies inside folder " f[i] " of another layer" }' \
    > "$work/nesting"
  if [ -s "$work/nesting" ]; then
    cat "$work/nesting"
    status=1
  fi

  # Includes of the library sources (tests and fuzz targets apart).
  (cd "$tree" && find . \( -name .git -o -name 'build*' -o -name .cache \) -prune -o \
      -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print) |
    sed 's#^\./##' | sort | folder_of "$work/layers" |
    awk -F'\t' '$2 != "-" { rel = substr($1, length($2) + 2)
                            if (rel !~ /(^|\/)(test|fuzz)\//) print }' > "$work/lib_files"
  : > "$work/includes"
  if [ -s "$work/lib_files" ]; then
    cut -f1 "$work/lib_files" | tr '\n' '\0' |
      (cd "$tree" && xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/[^"]+"' || true) |
      sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1\t\2\t\3/' \
      > "$work/includes"
  fi
  # A path in no layer folder counts only when it is a file of the tree:
  # system and package headers are not.
  cut -f3 "$work/includes" | sort -u | folder_of "$work/layers" |
    while IFS=$'\t' read -r path folder; do
      if [ "$folder" = "-" ] && [ ! -e "$tree/$path" ]; then folder=extern; fi
      printf '%s\t%s\n' "$path" "$folder"
    done > "$work/include_folders"
  awk -F'\t' 'FILENAME == ARGV[1] { of[$1] = $2; next }
              FILENAME == ARGV[2] { used[$1] = $2; next }
              used[$3] != "extern" { print "include", $1, of[$1], used[$3], $1 ":" $2, $3 }' \
    "$work/lib_files" "$work/include_folders" "$work/includes" |
    judge "$work/layers" > "$work/breaches"

  # Links, from the target graph that cmake/orvel.cmake writes: one line per
  # target, "<target> <type> <folder> <role> <linked project targets...>".
  # Only libraries are held to the rule; a linked interface library in no
  # layer folder (the umbrella `ks`) stands for what it links.
  if [ -n "$graph" ]; then
    if [ ! -f "$graph" ]; then
      echo "$graph: missing (configure the build first)"
      status=1
    else
      awk '{ print $3 }' "$graph" | sort -u | folder_of "$work/layers" | tr '\t' ' ' > "$work/target_folders"
      awk 'FILENAME == ARGV[1] { fold[$1] = $2; next }
        { type[$1] = $2; dir[$1] = $3; role[$1] = $4; deps[$1] = ""
          for (i = 5; i <= NF; ++i) deps[$1] = deps[$1] " " $i }
        function expand(t, from,    n, d, i) {
          n = split(deps[t], d, " ")
          for (i = 1; i <= n; ++i) {
            if (d[i] in seen) continue
            seen[d[i]] = 1
            if (fold[dir[d[i]]] == "-" && type[d[i]] == "INTERFACE_LIBRARY") expand(d[i], from)
            else print "link", from, fold[dir[from]], fold[dir[d[i]]], "-", d[i]
          }
        }
        END {
          for (t in type) {
            if (type[t] !~ /_LIBRARY$/ || role[t] == "test" || fold[dir[t]] == "-") continue
            split("", seen)
            expand(t, t)
          }
        }' "$work/target_folders" "$graph" | judge "$work/layers" >> "$work/breaches"
      # A declared cycle among any targets.
      awk '{ print $1, $1; for (i = 5; i <= NF; ++i) print $i, $1 }' "$graph" > "$work/edges"
      if ! tsort < "$work/edges" > /dev/null 2> "$work/tsort"; then
        echo "target graph: a link cycle is declared:"
        sed 's/^/  /' "$work/tsort"
        status=1
      fi
    fi
  fi

  if [ -s "$work/breaches" ]; then
    sort -u "$work/breaches"
    status=1
  fi
  rm -rf "$work"
  return $status
}

# Plants each kind of breach in a small tree and checks that it is found, and
# that the clean tree passes.
run_self_test() {
  local t failures=0
  t=$(mktemp -d)
  mkdir -p "$t/cmake" "$t/docs" "$t/low" "$t/mid/test" "$t/high" "$t/other"
  printf '# lowest first\nlow\nmid  # the middle\nhigh\n' > "$t/cmake/layers.txt"
  printf '# Layers\n\n<!-- layers: cmake/layers.txt -->\n```text\nlow\nmid\nhigh\n```\n' > "$t/docs/architecture.md"
  printf '#pragma once\n' > "$t/low/a.h"
  printf '#pragma once\n' > "$t/other/o.h"
  printf '#pragma once\n#include "low/a.h"\n#include <vector>\n#include "gtest/gtest.h"\n' > "$t/mid/m.h"
  printf '#include "high/h.h"\n#include "other/o.h"\n' > "$t/mid/test/m_test.cpp"
  printf '#pragma once\n#include "mid/m.h"\n' > "$t/high/h.h"
  printf '%s\n' 'low_lib STATIC_LIBRARY low lib' 'mid_lib STATIC_LIBRARY mid lib low_lib' \
    'high_lib STATIC_LIBRARY high lib mid_lib low_lib' 'mid_util STATIC_LIBRARY mid test high_lib' \
    'mid_test EXECUTABLE mid test mid_lib high_lib' > "$t/graph.clean"
  cp "$t/graph.clean" "$t/graph"

  expect() {  # expect pass|fail <case> [the breach line expected]
    local out rc=0
    out=$(check_tree "$t" "$t/graph" 2>&1) || rc=$?
    if [ "$1" = pass ] && [ $rc -ne 0 ]; then
      printf 'self-test: %s: failed, expected to pass:\n%s\n' "$2" "$out"
      failures=$((failures + 1))
    elif [ "$1" = fail ] && { [ $rc -eq 0 ] || ! grep -q -- "$3" <<< "$out"; }; then
      printf 'self-test: %s: not reported (status %d):\n%s\n' "$2" "$rc" "$out"
      failures=$((failures + 1))
    fi
  }

  expect pass "clean tree"
  printf '#include "high/h.h"\n' > "$t/low/up.cpp"
  expect fail "planted upward include" 'low/up.cpp:1: low/up.cpp (low) includes high/h.h of high, which is not below it'
  rm "$t/low/up.cpp"
  printf '#include "mid/m.h"\n  #  include "low/a.h"  // below\n#include "high/x.h"\n' > "$t/mid/peer.cpp"
  expect fail "upward include after lawful ones" 'mid/peer.cpp:3: .* includes high/x.h of high'
  rm "$t/mid/peer.cpp"
  printf '#include "other/o.h"\n' > "$t/low/o.cpp"
  expect fail "include of a folder in no layer" 'low/o.cpp:1: .* includes other/o.h, which lies in no layer'
  rm "$t/low/o.cpp"
  echo 'low_up STATIC_LIBRARY low lib high_lib' >> "$t/graph"
  expect fail "planted upward link" 'target low_up (low) links high_lib of high, which is not below it'
  cp "$t/graph.clean" "$t/graph"
  printf '%s\n' 'umbrella INTERFACE_LIBRARY . lib mid_lib' 'low_via STATIC_LIBRARY low lib umbrella' >> "$t/graph"
  expect fail "upward link through an umbrella" 'low_via (low) links mid_lib of mid'
  cp "$t/graph.clean" "$t/graph"
  printf '%s\n' 'x_a STATIC_LIBRARY high lib x_b' 'x_b STATIC_LIBRARY high lib x_a' >> "$t/graph"
  expect fail "declared cycle" 'a link cycle is declared'
  cp "$t/graph.clean" "$t/graph"
  sed -i 's/^mid$/lib/' "$t/docs/architecture.md"
  expect fail "documented order differs" 'layer block differs'
  cp "$t/cmake/layers.txt" "$t/layers.clean"
  printf 'mid/inner\n' >> "$t/cmake/layers.txt"
  printf 'mid/inner\n' >> "$t/docs/architecture.md"
  expect fail "layer folder inside another layer's folder" 'folder mid/inner lies inside folder mid'
  cp "$t/layers.clean" "$t/cmake/layers.txt"
  rm -rf "$t"
  if [ $failures -ne 0 ]; then return 1; fi
  echo "self-test: every planted breach was found; the clean tree passes"
}

if [ $self_test -eq 1 ]; then
  run_self_test
  exit $?
fi
graph=
if [ -n "$build" ]; then graph="$build/target_graph.txt"; fi
if check_tree "$root" "$graph"; then
  echo "layers: every include and link goes down the stack"
else
  exit 1
fi
