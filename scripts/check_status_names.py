#!/usr/bin/env python3
"""Checks that header comments name the statuses they give: a status number
of 1000 and more that has a name (an enumerator NAME_ST_... = number in a
header) may not stand bare in a "//" comment of a header of lib/tbs or a
layer above it (cmake/layers.txt) or of testing/. Sizes ("1024 bytes"),
ranges ("1001-1050", "30001 to 30004") and numbers that say what they
count ("set 20010", "type 1055", "at most 1023") are not statuses.

  check_status_names.py [--root DIR]   check a tree
  check_status_names.py --self-test    check the checker

Exit status: 0 clean, 1 when a bare status is found (each on its own line,
with the name to write), 2 on a usage error.
"""
import os
import re
import sys
import tempfile

# The lowest layer whose headers can name the shared statuses; the database
# engine above it has statuses of its own (DB_E_*) and counts in its numbers.
FIRST_LAYER = "lib/tbs"
OWN_STATUSES = ["lib/dbengine"]
EXTRA_FOLDERS = ["testing"]

NAME_RE = re.compile(r"\b([A-Z0-9]+_ST_[A-Z0-9_]+)\s*=\s*(\d+)\b")
NUMBER_RE = re.compile(r"(?<![\w.%-])(\d{4,6})(?!\w|\.\d)")
# After the number: a unit, or the end of a range.
NOT_AFTER = re.compile(r"^(\s*(-?bytes?|characters|chars?|entries|records|ms\b|seconds|milliseconds|KiB|MiB|"
                       r"x\b|times|lines|names|slots|words|-bit|bits|\+|\*|/)|-\d|\s+to\s+\d)")
# Before the number: what it counts, or the start of a range's second end.
NOT_BEFORE = re.compile(r"(-|\btype\s|at most\s|\bbelow\s|\bthan\s|[A-Z]+_[A-Z_]+ \(|\bup to\s|\bset\s|"
                        r"\brecord\s|\bmessage\s|\bfield\s|\bsize\s|\bover\s|\bport\s|\bfrom\s|\d\s+to\s)$")


def layer_folders(root):
    """The folders of FIRST_LAYER and the layers above it but OWN_STATUSES, and EXTRA_FOLDERS."""
    folders, on = [], False
    with open(os.path.join(root, "cmake", "layers.txt")) as layers:
        for line in layers:
            words = line.split("#", 1)[0].split()
            if FIRST_LAYER in words:
                on = True
            if on:
                folders += words
    return [f for f in folders if f not in OWN_STATUSES] + EXTRA_FOLDERS


def headers(root):
    """Every header of the tree, tests and fuzz targets apart, relative to root."""
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not (d.startswith(".") or d.startswith("build") or d in ("test", "fuzz"))]
        for name in files:
            if name.endswith((".h", ".hpp")):
                found.append(os.path.normpath(os.path.join(rel, name)))
    return sorted(found)


def status_names(root, files):
    """number -> the first name a header gives it."""
    names = {}
    for path in files:
        with open(os.path.join(root, path), errors="replace") as text:
            for match in NAME_RE.finditer(text.read()):
                number = int(match.group(2))
                if number >= 1000:
                    names.setdefault(number, match.group(1))
    return names


def bare_statuses(comment, names):
    """(number, name) of each bare status of a comment."""
    found = []
    for match in NUMBER_RE.finditer(comment):
        number = int(match.group(1))
        if number not in names:
            continue
        if NOT_AFTER.match(comment[match.end():]) or NOT_BEFORE.search(comment[:match.start()]):
            continue
        found.append((number, names[number]))
    return found


def check_tree(root):
    """The breaches of the tree at root, one line each."""
    files = headers(root)
    names = status_names(root, files)
    folders = layer_folders(root)
    breaches = []
    for path in files:
        if not any(path == f or path.startswith(f + "/") for f in folders):
            continue
        with open(os.path.join(root, path), errors="replace") as text:
            for number, line in enumerate(text, 1):
                at = line.find("//")
                if at < 0 or line.lstrip().startswith("#"):
                    continue
                for status, name in bare_statuses(line[at:], names):
                    breaches.append(f"{path}:{number}: status {status} without its name {name}")
    return breaches


def self_test():
    """Plants each kind of bare status in a small tree; the clean tree passes."""
    failures = 0
    with tempfile.TemporaryDirectory() as t:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(t, path)), exist_ok=True)
            with open(os.path.join(t, path), "w") as out:
                out.write(text)

        write("cmake/layers.txt", "# lowest first\nlib/low\nlib/tbs\nlib/high\n")
        write("lib/tbs/st.h", "enum { TBS_ST_ERR = 1001, TBS_ST_NOT_FOUND = 1002 };\n"
                              "// Ranges: 1001-1050 repository statuses.\n")
        write("lib/high/ok.h", "// 0, TBS_ST_NOT_FOUND when none; at most 1023 bytes, a buffer of 1002 bytes,\n"
                               "// set 1002, statuses 1001 to 1002.\n")
        write("lib/low/below.h", "// 1002 here is no status of this layer.\n")
        write("lib/high/test/t.h", "// returns 1002\n")
        cases = [
            ("lib/high/new.h", "// Finds it: 0, or 1002 when it is missing.\n",
             "lib/high/new.h:1: status 1002 without its name TBS_ST_NOT_FOUND"),
            ("lib/high/tail.h", "int f();  // 1001 on failure\n",
             "lib/high/tail.h:1: status 1001 without its name TBS_ST_ERR"),
            ("testing/double.h", "// gives 1001.\n", "testing/double.h:1: status 1001"),
        ]
        clean = check_tree(t)
        if clean:
            print("self-test: clean tree: failed, expected to pass:\n" + "\n".join(clean))
            failures += 1
        for path, text, expected in cases:
            write(path, text)
            found = check_tree(t)
            if not any(line.startswith(expected) for line in found):
                print(f"self-test: {path}: not reported:\n" + "\n".join(found))
                failures += 1
            os.remove(os.path.join(t, path))
    if failures:
        return 1
    print("self-test: every planted bare status was found; the clean tree passes")
    return 0


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = argv[1:]
    if args == ["--self-test"]:
        return self_test()
    if len(args) == 2 and args[0] == "--root":
        root = args[1]
    elif args:
        print(f"usage: {argv[0]} [--root DIR] | --self-test", file=sys.stderr)
        return 2
    breaches = check_tree(root)
    if breaches:
        print("\n".join(breaches))
        return 1
    print("status names: every status in a header comment is named")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
