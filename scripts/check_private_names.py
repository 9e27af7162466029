#!/usr/bin/env python3
"""Checks that no two sources of a library keep the same name to themselves.
Every configuration compiles a library's sources eight to a unit
(ORVEL_UNITY), where a name each source keeps to itself becomes one name of
the unit: a second definition breaks the build as soon as the two sources
share a unit. A library is a folder of cmake/layers.txt whose CMakeLists.txt
calls orvel_library: its sources are the .cpp files of the folder, or of its
PARTS. A private name is one defined at namespace scope with "static", a
const or constexpr variable, or anything declared in an anonymous namespace
(functions, variables, types, aliases, unscoped enumerators). Operators are
left out: they are told apart by their operands. The test files of a folder
are compiled together too, those of one kind to a program (orvel_folder_tests
in cmake/orvel.cmake): they are checked as the sources of a library are.

  check_private_names.py [--root DIR]   check a tree
  check_private_names.py --self-test    check the checker

Exit status: 0 clean, 1 when a name is kept by two sources of a library (one
line per name, with the sources), 2 on a usage error.
"""
import argparse
import os
import re
import sys
import tempfile

LIBRARY_RE = re.compile(r"\borvel_library\s*\(([^)]*)\)", re.S)
SET_RE = re.compile(r"\bset\s*\(\s*(\w+)\s+([^)]*)\)", re.S)
IDENT = r"[A-Za-z_]\w*"
TEMPLATE_RE = re.compile(r"^template\s*<")
ATTRIBUTE_RE = re.compile(r"\[\[.*?\]\]|\b(?:__attribute__|alignas)\s*\(\([^)]*\)\)|\balignas\s*\([^)]*\)")
UNNAMED_RE = re.compile(r"^(?:typedef\s+)?(class|struct|union|enum)\s*(?::.*)?$")
CLASS_RE = re.compile(r"^(?:typedef\s+)?(class|struct|union|enum(?:\s+(?:class|struct))?)\s+(" + IDENT + r")\b")
ENUMERATOR_RE = re.compile(r"(?:^|,)\s*(" + IDENT + r")")
ALIAS_RE = re.compile(r"^using\s+(" + IDENT + r")\s*=")
NAMESPACE_RE = re.compile(r"^(?:inline\s+)?namespace\b\s*([\w:]*)\s*$")
LINKAGE_RE = re.compile(r'^extern\s*""\s*$')
# Preprocessor lines (with their continuations), comments, raw and plain
# string literals, character literals (not a digit separator as in 1'000).
NOISE_RE = re.compile(r"""(?=[ \t#/"'RuUL])(?:(?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)|(?P<line>//[^\n]*)|(?P<block>/\*.*?\*/)"""
                      r"""|(?P<raw>\b(?:u8|[uUL])?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")"""
                      r"""|(?P<string>"(?:\\.|[^"\\\n])*")|(?P<char>(?<!\w)'(?:\\.|[^'\\\n])*'))""", re.M | re.S)
BOUNDARY_RE = re.compile(r"[{};]")
BRACE_RE = re.compile(r"[{}]")
NOISE_FOR = {"directive": "", "line": "", "block": " ", "raw": '""', "delim": '""', "string": '""', "char": "''"}
GTEST_MACRO_RE = re.compile(r"^(?:(?:TYPED_)?TEST(?:_F|_P)?|INSTANTIATE_\w+|REGISTER_\w+|TYPED_TEST_SUITE\w*)\s*\("
                            r"|^(MATCHER|ACTION)(?:_P\d*)?\s*\(\s*(" + IDENT + r")")
USING_DECLARATION_RE = re.compile(r"^using\s+(?:typename\s+)?((?:\w+)?(?:::\w+)*::(" + IDENT + r"))$")
SPECIFIER_RE = re.compile(r"\b(static|const|constexpr|extern|inline|typedef|thread_local)\b")


def libraries(root):
    """[(folder, [source paths relative to root])] of the unit-built libraries."""
    found = []
    with open(os.path.join(root, "cmake", "layers.txt")) as layers:
        folders = [w for line in layers for w in line.split("#", 1)[0].split()]
    for folder in folders:
        try:
            with open(os.path.join(root, folder, "CMakeLists.txt")) as cmake:
                text = re.sub(r"#[^\n]*", "", cmake.read())
        except OSError:
            continue
        call = LIBRARY_RE.search(text)
        if not call:
            continue
        variables = {m.group(1): m.group(2).split() for m in SET_RE.finditer(text)}
        words, parts, in_parts = call.group(1).split(), [], False
        for word in words[1:]:
            if word in ("STATIC", "LIBS", "PARTS"):
                in_parts = word == "PARTS"
            elif in_parts:
                ref = re.fullmatch(r"\$\{(\w+)\}", word)
                parts += variables.get(ref.group(1), []) if ref else [word]
        sources = []
        for d in [os.path.join(folder, p) for p in parts] or [folder]:
            if os.path.isdir(os.path.join(root, d)):
                sources += sorted(os.path.join(d, n) for n in os.listdir(os.path.join(root, d)) if n.endswith(".cpp"))
        found.append((folder, sources))
    return found


FOLDER_TESTS_RE = re.compile(r"\borvel_folder_tests\s*\(([^)]*)\)", re.S)
TEST_LIST_RE = re.compile(r"\bset\s*\(\s*ORVEL_(\w+)_TESTS\s+([^)]*)\)", re.S)


def test_lists(root):
    """{"PER_CASE": {file names}, ...} of the cmake/*_tests.cmake lists."""
    lists = {}
    cmake = os.path.join(root, "cmake")
    for name in sorted(os.listdir(cmake)) if os.path.isdir(cmake) else []:
        if name.endswith("_tests.cmake"):
            with open(os.path.join(cmake, name)) as f:
                for m in TEST_LIST_RE.finditer(re.sub(r"#[^\n]*", "", f.read())):
                    lists[m.group(1)] = set(m.group(2).split())
    return lists


def test_programs(root):
    """[(name, [test sources relative to root])] of the programs that compile
    test files together: a folder's test files of one kind, less those kept
    apart."""
    lists = test_lists(root)
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt")) as cmake:
            text = re.sub(r"#[^\n]*", "", cmake.read())
        call = FOLDER_TESTS_RE.search(text)
        if not call:
            continue
        variables = {m.group(1): m.group(2).split() for m in SET_RE.finditer(text)}
        words, parts, apart, section = call.group(1).split(), [], set(), None
        if "ONE_PER_FILE" in words:
            continue
        for word in words[1:]:
            if word in ("LIBS", "PARTS", "APART"):
                section = word
                continue
            ref = re.fullmatch(r"\$\{(\w+)\}", word)
            values = variables.get(ref.group(1), []) if ref else [word]
            if section == "PARTS":
                parts += values
            elif section == "APART":
                apart.update(values)
        rel = os.path.relpath(folder, root)
        kinds = {}
        for d in [os.path.join(rel, p) for p in parts] or [rel]:
            test_dir = os.path.join(root, d, "test")
            if not os.path.isdir(test_dir):
                continue
            for n in sorted(os.listdir(test_dir)):
                stem = n[:-len(".cpp")]
                if not n.endswith("_test.cpp") or stem in apart:
                    continue
                with open(os.path.join(test_dir, n), errors="replace") as source:
                    if re.search(r'AddGlobalTestEnvironment|extern "C"', source.read()):
                        continue
                kind = next((k for k in ("PER_CASE", "SPLIT") if stem in lists.get(k, ())), "FILES")
                if stem in lists.get("THREADED", ()):
                    kind = "THREADS_" + kind
                kinds.setdefault(kind, []).append(os.path.join(d, "test", n))
        found += [(f"{rel} tests ({kind.lower()})", sources) for kind, sources in sorted(kinds.items())]
    return found


def strip(text):
    """The code without comments, string and character contents, and preprocessor lines."""
    return NOISE_RE.sub(lambda m: NOISE_FOR[m.lastgroup], text)


def skip_template(head):
    """head without a leading template<...> (or several)."""
    while TEMPLATE_RE.match(head):
        depth, i = 0, head.find("<")
        while i < len(head):
            depth += {"<": 1, ">": -1}.get(head[i], 0)
            i += 1
            if depth == 0:
                break
        head = head[i:].strip()
    return head


def declarator_name(head):
    """The name a declaration head declares: the identifier before its first
    "=", "(", "[" or "{" outside brackets, or its last identifier."""
    depth = 0
    for i, c in enumerate(head):
        if c == "<":
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0 and c in "=([{":
            names = re.findall(r"(?:~|::)?" + IDENT + r"\s*$", head[:i])
            return names[0].strip() if names else None, head[:i]
    names = re.findall(r"(?:~|::)?" + IDENT + r"\s*$", head)
    return (names[0].strip() if names else None), head


def private_names(head, anonymous, body):
    """The private names a namespace-scope declaration defines."""
    head = " ".join(ATTRIBUTE_RE.sub(" ", head).split())
    head = skip_template(head)
    if not head or head.startswith(("using namespace", "static_assert", "friend ")) or head == "static":
        return []
    specifiers = set(SPECIFIER_RE.findall(head))
    cls = UNNAMED_RE.match(head) or CLASS_RE.match(head)
    if cls:
        if not anonymous:
            return []
        names = cls.groups()[1:]
        if cls.group(1) == "enum":
            # Unscoped enumerators belong to the enclosing namespace.
            names += tuple(ENUMERATOR_RE.findall(body or ""))
        return list(names)
    alias = ALIAS_RE.match(head)
    if alias:
        return [alias.group(1)] if anonymous else []
    using = USING_DECLARATION_RE.match(head)
    if using:
        # It brings the name into the namespace for the rest of the unit: the
        # same declaration in another source is no clash; anything else is.
        return [using.group(2) + "\0" + using.group(1)]
    if head.startswith("using ") or "extern" in specifiers:
        return []
    # GoogleTest's macros: a case names a class of its suite's and its own
    # name, which the compiler tells apart; a matcher or action defines the
    # name it is given.
    macro = GTEST_MACRO_RE.match(head)
    if macro:
        return [macro.group(2)] if macro.group(2) and anonymous else []
    name, before = declarator_name(head)
    # A qualified name defines a member or a function declared elsewhere.
    if name is None or name.startswith(("::", "~")) or re.search(r"\boperator\b", before):
        return []
    if "typedef" in specifiers:
        pointer = re.search(r"\(\s*\*\s*(" + IDENT + r")\s*\)", head)
        return [pointer.group(1) if pointer else name] if anonymous else []
    if anonymous or "static" in specifiers:
        return [name]
    # A constexpr variable, or a const object (not a pointer to const).
    is_variable = head[len(before):len(before) + 1] != "("
    if not is_variable or "inline" in specifiers:
        return []
    if "constexpr" in specifiers or ("const" in specifiers and before.rfind("*") < before.rfind("const")):
        return [name]
    return []


def body_end(code, start):
    """The index just past the brace that closes the one before start."""
    depth = 1
    for brace in BRACE_RE.finditer(code, start):
        depth += 1 if brace.group() == "{" else -1
        if depth == 0:
            return brace.end()
    return len(code)


def definitions(text):
    """{(named namespace path, name)} of the private names of a source."""
    code = strip(text)
    found = set()
    # The enclosing namespaces and linkage blocks: (path, anonymous).
    scopes = [("", False)]
    head_start = 0
    boundary = BOUNDARY_RE.search(code)
    while boundary:
        i, c = boundary.start(), boundary.group()
        path, anonymous = scopes[-1]
        head = code[head_start:i].strip()
        next_start = i + 1
        if c == "}":
            if len(scopes) > 1:
                scopes.pop()
        elif c == ";":
            found.update((path, name) for name in private_names(head, anonymous, None))
        elif ns := NAMESPACE_RE.match(head):
            name = ns.group(1)
            scopes.append((path + "::" + name if name else path, anonymous or not name))
        elif LINKAGE_RE.match(head):
            scopes.append((path, anonymous))
        else:
            # A function body, a class body or an initializer: the head
            # declares the name; an enum's body its enumerators.
            next_start = body_end(code, i + 1)
            found.update((path, name) for name in private_names(head, anonymous, code[i + 1:next_start - 1]))
            # An initializer or a class body goes on to its ";", which may
            # declare a variable of the class.
            bare = skip_template(" ".join(ATTRIBUTE_RE.sub(" ", head).split()))
            before = declarator_name(bare)[1]
            if bare[len(before):len(before) + 1] != "(" or UNNAMED_RE.match(bare) or CLASS_RE.match(bare):
                end = code.find(";", next_start)
                end = len(code) if end < 0 else end
                rest = code[next_start:end].strip()
                if rest and anonymous:
                    found.update((path, name) for name in re.findall(IDENT, rest.split("=")[0])[-1:])
                next_start = end + 1
        head_start = next_start
        boundary = BOUNDARY_RE.search(code, next_start)
    return found


def check_tree(root):
    """The names kept by two sources of a library, one line each."""
    clashes = []
    for folder, sources in libraries(root) + test_programs(root):
        owners = {}
        for path in sources:
            with open(os.path.join(root, path), errors="replace") as source:
                for ns, name in definitions(source.read()):
                    name, _, imported = name.partition("\0")
                    owners.setdefault((ns, name), []).append((path, imported))
        for (ns, name), kept in sorted(owners.items()):
            paths = sorted({path for path, _ in kept})
            if len(paths) > 1 and not (len({imported for _, imported in kept}) == 1 and kept[0][1]):
                where = (ns[2:] + "::" if ns else "") + name
                clashes.append(f"{folder}: {where} is private to each of " + ", ".join(sorted(paths)))
    return clashes


def plant(tree, path, text):
    """Writes a file of the self-test's tree."""
    os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
    with open(os.path.join(tree, path), "w") as out:
        out.write(text)


def self_test():
    """Plants each kind of clash in a small tree; the clean tree passes."""
    with tempfile.TemporaryDirectory() as t:
        def write(path, text):
            plant(t, path, text)

        write("cmake/layers.txt", "# lowest first\nlib/a\nlib/b\ntools\n")
        write("lib/a/CMakeLists.txt", "orvel_library(a LIBS x)\n")
        write("lib/b/CMakeLists.txt", "set(_parts one two)\norvel_library(b PARTS ${_parts} LIBS a)\n"
              "orvel_folder_tests(b PARTS ${_parts} APART d_test LIBS b)\n")
        write("cmake/per_case_tests.cmake", "set(ORVEL_PER_CASE_TESTS\n  # once per process\n  c_test\n)\n")
        # A test name kept by test files of other kinds, or kept apart.
        write("lib/b/one/test/a_test.cpp", "namespace { int in_test; }\nusing outer::imported;\n")
        write("lib/b/one/test/g_test.cpp", "using outer::imported;\n")
        write("lib/b/two/test/c_test.cpp", "namespace { int in_test; }\n")
        write("lib/b/two/test/d_test.cpp", "namespace { int in_test; }\n")
        write("lib/b/two/test/e_test.cpp", "namespace { int in_test; }\n"
              "const auto* g = testing::AddGlobalTestEnvironment(new E);\n")
        write("lib/b/two/test/f_util.cpp", "namespace { int in_test; }\n")
        write("tools/CMakeLists.txt", "add_library(t STATIC t.cpp)\n")
        # Names that are no one's private, or private in another scope.
        write("lib/a/one.cpp", """#include "x.h"
namespace {
constexpr int kOne = 1;  // static int kTwo = 2;
const char* const k_text = "a { b";
int helper(int x) { static int calls = 0; return x + ++calls; }
struct rec { int a; static const int b = 2; };
enum { A_FIRST, A_SECOND };
}  // namespace
const char* exported = "x";
int public_function(const char* p) { return p[0] == '}'; }
namespace outer {
static int in_outer = 0;
}
""")
        write("lib/a/two.cpp", """namespace {
constexpr int kTwo = 2;
bool operator==(const rec2&, const rec2&) { return true; }
}
static int in_outer = 0;  // another namespace than outer's
const char* exported_too = "x";
void rec::method() { static int calls = 0; }
namespace elsewhere { constexpr auto k_text = R"(x { y)"; }
extern "C" { int public_c(void); }
""")
        write("lib/b/two/t.cpp", "namespace { int kept_here; }\n")
        write("lib/b/test/t.cpp", "namespace { int kept_here; }\n")
        write("tools/t.cpp", "namespace { int kept_here; }\n")
        write("tools/u.cpp", "namespace { int kept_here; }\n")
        cases = [
            ("lib/a/three.cpp", "namespace {\nconstexpr int kOne = 1;\n}\n", "lib/a: kOne is private"),
            ("lib/a/three.cpp", "static const char k_text[] = \"t\";\n", "lib/a: k_text is private"),
            ("lib/a/three.cpp", "constexpr const char* k_text = \"t\";\n", "lib/a: k_text is private"),
            ("lib/a/three.cpp", "namespace {\nconst char* const k_text = \"t\";\n}\n", "lib/a: k_text is private"),
            ("lib/a/three.cpp", "static int helper(int x) {\n  return x;\n}\n", "lib/a: helper is private"),
            ("lib/a/three.cpp", "namespace { class rec : public base {}; }\n", "lib/a: rec is private"),
            ("lib/a/three.cpp", "namespace { enum { A_FIRST }; }\n", "lib/a: A_FIRST is private"),
            ("lib/a/three.cpp", "namespace { using kTwo = int; }\n", "lib/a: kTwo is private"),
            ("lib/a/three.cpp", "namespace outer { namespace { int in_outer; } }\n", "lib/a: outer::in_outer is"),
            ("lib/a/three.cpp", "namespace {\nstatic auto kTwo = [](int x) { return x; };\n}\n",
             "lib/a: kTwo is private"),
            ("lib/a/three.cpp", "namespace {\ntemplate <class T> int helper(T t) { return 0; }\n}\n",
             "lib/a: helper is private"),
            ("lib/b/one/s.cpp", "namespace { int kept_here; }\n", "lib/b: kept_here is private"),
            ("lib/b/two/test/b_test.cpp", "namespace { int in_test; }\n", "lib/b tests (files): in_test is"),
            ("lib/b/two/test/b_test.cpp", "using other::in_test;\n", "lib/b tests (files): in_test is"),
            ("lib/b/two/test/b_test.cpp", "namespace {\nint imported(int x) { return x; }\n}\n",
             "lib/b tests (files): imported is"),
        ]

        def reported(path, text):
            write(path, text)
            found = check_tree(t)
            os.remove(os.path.join(t, path))
            return found

        failures = [f"the clean tree: {line}" for line in check_tree(t)]
        for path, text, expected in cases:
            found = reported(path, text)
            if not any(line.startswith(expected) for line in found):
                failures.append(f"{text!r} in {path}: not reported: " + " | ".join(found))
        # Not private: a pointer to const, an extern const, an inline constexpr.
        for text in ("const char* k_text = \"t\";\n", "extern const int kOne;\n", "inline constexpr int kOne = 1;\n"):
            failures += [f"{text!r}: {line}" for line in reported("lib/a/three.cpp", text)]
    for failure in failures:
        print("self-test: " + failure)
    if failures:
        return 1
    print("self-test: every planted private name was found twice; the clean tree passes")
    return 0


def main():
    parser = argparse.ArgumentParser(description="Checks that no two sources of a library keep the same name.")
    parser.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
    parser.add_argument("--self-test", action="store_true", help="check the checker")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    clashes = check_tree(args.root)
    print("\n".join(clashes) if clashes else "private names: no two sources of a library keep the same name")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
