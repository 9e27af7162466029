#!/usr/bin/env python3
"""Checks that every trace scope is named after the function it sits in.
A trace line ("Entering", "Exiting", and the lines between) carries the class
and method its KXAgent_Trace was opened with, and docs/flows.md leads from a
trace line to the code by those names: a scope copied into another function,
or left behind by a rename, sends a reader to the wrong place. A member
function's scope gives its class and its name (a constructor's method is
"ctor", a destructor's "dtor"); a free function's gives its module, any text,
and its name. The class may be a literal or a constant of the tree
(constexpr char k_x[] = "..."). Deliberate exceptions, names the system's
trace has always had, are listed in EXCEPTIONS below with their reason.

The docs lead to the code by the same names: a member named in docs/*.md
(`Class::method`, `space::function`) must be one that the class (or a class
it derives from) or the namespace has in the shipped code, and a function
named with its arguments (`f(x, y)`) is read as `f`; a name that only a
comment or a test still holds counts as gone.

  check_trace_names.py [--root DIR]   check a tree
  check_trace_names.py --self-test    check the checker

Exit status: 0 clean, 1 when a scope's name differs from its function (one
line per scope: file, line, trace name, function), 2 on a usage error.
"""
import argparse
import functools
import os
import re
import sys
import tempfile

# (file, function as written, trace "class::method"): a trace name that the
# system's trace has always used for that function.
EXCEPTIONS = {
    # A function split out of another, or the body of one that the layers
    # keep apart, traces as the step it does, under that step's name.
    ("agent/kxagent_abstract_op.cpp", "make_operation", "KXAgent_AbstractOp::create_xml_request_handler"),
    ("agent/kxagent_config_spec.cpp", "KXAgent_ConfigSpec::replace_load_scopes", "KXAgent_ConfigSpec::add_load_scopes"),
    ("agent/kxagent_mountvob.cpp", "KXAgent_IsVobPublic::answer", "KXAgent_IsVobPublic::process_request"),
    ("agent/kxagent_mountvob.cpp", "KXAgent_IsProjectVob::answer", "KXAgent_IsProjectVob::process_request"),
    ("agent/kxagent_set_config_spec.cpp", "KXAgent_SetConfigSpec::parse_request",
     "KXAgent_SetConfigSpec::parse_validate_request"),
    ("agent/kxagent_startup.cpp", "kesto_agent_main", "kesto_agent::main"),
    ("agent/kxagent_surgical_update.cpp", "kxa_run_surgical_update", "KXAgent_Update::surgical_update"),
    ("agent/kxagent_update.cpp", "KXAgent_Update_Cltxt_listener::wait_for_blocking_requests",
     "KXAgent_Update::end_view_update"),
    ("agent/kxagent_update_listeners.cpp", "KXAgent_View_db_listener::store_object",
     "KXAgent_View_db_listener::update_object"),
    ("lib/agentcore/kxagent_conn_handler.cpp", "KXAgent_Conn_Handler_Base::run", "KXAgent_Conn_Handler::run"),
    ("lib/agentcore/kxagent_log.cpp", "KXAgent_Log::write_record", "KXAgent_Log::write_log"),
    ("lib/agentcore/kxagent_server.cpp", "completed_url", "KXAgent_View::customize_url"),
    ("lib/agentcore/kxagent_thread_mgr.cpp", "KXAgent_Thread_Manager_Base::run_pool_thread",
     "KXAgent_Request_Handler_Thread::pool_thread"),
    ("lib/kxadb/kxa_db_reload.cpp", "kxa_db_rebuild_by_state", "kxa_db_reload::kesto_db_rebuild"),
    # The view object's factories trace as the constructors they stand for.
    ("lib/agentcore/kxagent_view.cpp", "KXAgent_View::new_from_storage", "KXAgent_View::ctor-viewstorage"),
    ("lib/agentcore/kxagent_view.cpp", "KXAgent_View::new_from_fields", "KXAgent_View::ctor-list"),
    # The command's trace class is spelt as the server's call.
    ("lib/qclient/qclient_configspec.cpp", "Get_ConfigSpec::unmarshal_response", "Get_Configspec::unmarshal_response"),
}

FOLDERS = ("agent", "lib", "platform", "tools", "testing")
SKIPPED_DIRS = {"test", "fuzz", "bench"}
IDENT = r"[A-Za-z_]\w*"
TRACE_RE = re.compile(r"\bKXAgent_Trace\s+" + IDENT + r"\s*[({]\s*([^,]+?)\s*,\s*([^,]+?)\s*,\s*([^)}]+?)\s*[)}]")
CONSTANT_RE = re.compile(r"\bchar\s+(" + IDENT + r")\s*\[\s*\]\s*=\s*\"([^\"]*)\"|"
                         r"\bchar\s*\*\s*(?:const\s+)?(" + IDENT + r")\s*=\s*\"([^\"]*)\"")
# Comments, and string and character literals whose text must not count as
# braces or parentheses (the literal's text is kept for the trace's names).
NOISE_RE = re.compile(r"""//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|(?<!\w)'(?:\\.|[^'\\\n])*'""", re.S)
CALLED_RE = re.compile(r"(~?" + IDENT + r"(?:\s*::\s*~?" + IDENT + r")*)\s*\(")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "static_assert",
                 "noexcept", "requires", "defined", "__attribute__", "alignas"}


@functools.lru_cache(maxsize=None)
def masked(text):
    """The text with comments blanked and braces, parentheses and semicolons
    inside literals replaced, so that offsets stay those of the file (kept:
    each file's is asked for by every check)."""
    def blank(m):
        s = m.group(0)
        if s.startswith("/"):
            return re.sub(r"[^\n]", " ", s)
        return re.sub(r"[{}();]", "_", s)
    return NOISE_RE.sub(blank, text)


def function_of(head):
    """The name a block's head defines, qualified as written; None when the
    block is no function's body (a namespace, a class, a statement, a lambda)."""
    head = re.sub(r"^\s*template\s*<[^{};]*?>\s*(?=[A-Za-z_~])", "", head.strip())
    if head.count("(") != head.count(")") or "[" in head:
        return None  # a lambda, or a brace inside an expression
    m = CALLED_RE.search(head)
    if not m:
        return None
    name = re.sub(r"\s+", "", m.group(1))
    if name.split("::")[-1] in NOT_FUNCTIONS or head.startswith(("else", "do", "try")):
        return None
    before = head[:m.start()]
    if "=" in before.replace("operator=", "") or re.search(r"\b(return|case|new)\b", before):
        return None  # an initialiser or an expression
    return name


def in_expression(head):
    """Whether a brace with this head opens a braced initialiser or a lambda
    inside a longer head (a call's argument, a constructor's initialiser
    list), so that the head goes on after it closes."""
    head = head.rstrip()
    return (head.count("(") > head.count(")") or head.endswith(("=", ",", "return"))
            or (re.search(r"\)\s*:(?!:)", head) is not None and re.search(r"\w$", head) is not None))


def scopes(text):
    """[(open, close, function name or None)] of each block: the offsets of
    its braces and the function whose body it is."""
    code = masked(text)
    stack, found, last = [], [], 0
    for m in re.finditer(r"[{};]", code):
        c = m.group(0)
        if c == "{":
            head = code[last:m.start()]
            expression = in_expression(head)
            stack.append((m.start(), None if expression else function_of(head), expression))
            if expression:
                continue
        elif c == "}" and stack:
            start, name, expression = stack.pop()
            found.append((start, m.start(), name))
            if expression:
                continue
        last = m.end()
    return found


def constants(files):
    """{name: [value]} of the tree's string constants."""
    found = {}
    for text in files.values():
        for m in CONSTANT_RE.finditer(text):
            name, value = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
            found.setdefault(name, [])
            if value not in found[name]:
                found[name].append(value)
    return found


def value_of(arg, local, tree):
    """The text a class or method argument stands for; None when unknown."""
    if arg.startswith('"') and arg.endswith('"'):
        return arg[1:-1]
    return (local.get(arg) or tree.get(arg) or [None])[0]


def names_match(function, cls, method):
    """Whether a scope named cls::method may sit in the function. One of
    several overloads adds its variant to the name ("marshal_arg-bool",
    "write_log (2)"); a constructor is "ctor" or its class's name, with a
    variant too ("ctor-view", "default-ctor"); a destructor "dtor" or "~" and
    its class's name."""
    parts = function.split("::")
    name = parts[-1]
    if len(parts) > 1 and cls != parts[-2]:
        return False
    if len(parts) > 1 and name == parts[-2]:
        names = ("ctor", name)
    elif name.startswith("~"):
        names = ("dtor", name)
    else:
        names = (name,)
    prefix, suffix = r"(?:\w+-(?=ctor$))?", r"(?:\s*-\s*[\w ]+|\s*\([^()]*\))?"
    return any(re.fullmatch(prefix + re.escape(n) + suffix, method) for n in names)


def check_file(path, text, tree):
    drifts = []
    local = constants({path: text})
    blocks = scopes(text)
    for m in TRACE_RE.finditer(masked(text)):
        at = m.start()
        # The literals' text is the file's, at the masked match's offsets.
        arg = lambda i: text[m.start(i):m.end(i)]
        function = None
        for start, end, name in sorted(blocks, key=lambda b: b[0]):
            if start < at < end and name:
                function = name  # the innermost function wins: blocks come in order of their start
        if function is None:
            continue
        cls = value_of(arg(2), local, tree)
        method = value_of(arg(3), local, tree)
        if cls is None or method is None:
            continue  # a name given at run time: its callers choose it
        if names_match(function, cls, method):
            continue
        if (path, function, f"{cls}::{method}") in EXCEPTIONS:
            continue
        line = text.count("\n", 0, at) + 1
        drifts.append(f"{path}:{line}: trace {cls}::{method} in {function}")
    return drifts


def traces(files, tree):
    """{"class::method"} of every scope of the tree whose names are known."""
    found = set()
    for path, text in files.items():
        local = constants({path: text})
        for m in TRACE_RE.finditer(masked(text)):
            cls, method = (value_of(text[m.start(i):m.end(i)], local, tree) for i in (2, 3))
            if cls is not None and method is not None:
                found.add(f"{cls}::{method}")
    return found


DOC_NAME_RE = re.compile(r"`(~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)?)(?:\([^`]*\))?`")
DOC_TRACE_RE = re.compile(r"\btraces?(?: as)?\s+`([^`]+)`")
SNAKE_RE = re.compile(r"[a-z][a-z0-9]*(?:_[a-z0-9]+)+")
# A class, struct, union, enum or namespace, its name (the last of a nested
# namespace's), and its bases, up to the brace that opens its body.
SCOPE_RE = re.compile(r"\b(class|struct|union|enum(?:\s+class|\s+struct)?|namespace)\s+(?:\[\[[^\]]*\]\]\s*)?"
                      r"(?:" + IDENT + r"::)*(" + IDENT + r")\s*(?:final\s*)?(?::\s*([^{;]*?))?\s*\{")
QUALIFIED_RE = re.compile(r"(" + IDENT + r")\s*::\s*(~?" + IDENT + r")")
KEYWORDS = {"public", "protected", "private", "virtual", "const", "constexpr", "static", "inline", "explicit",
            "override", "final", "noexcept", "operator", "return", "template", "typename", "friend", "using",
            "typedef", "enum", "class", "struct", "union", "namespace", "default", "delete", "void", "int"}
# Namespaces of the language and its libraries: names in them are not the tree's.
EXTERNAL = {"std"}


def closing(code, open_at):
    """The offset of the brace that closes the one at open_at."""
    depth = 0
    for m in re.finditer(r"[{}]", code[open_at:]):
        depth += 1 if m.group(0) == "{" else -1
        if depth == 0:
            return open_at + m.start()
    return len(code)


def declared(body, is_enum):
    """The names a body declares at its own level: functions, data members,
    types, aliases and enumerators; not what its functions' bodies or its
    parameter lists hold."""
    names, braces, parens = set(), 0, 0
    for m in re.finditer(r"~?" + IDENT + r"|[{}()]", body):
        token = m.group(0)
        if token in "{}()":
            braces += {"{": 1, "}": -1}.get(token, 0)
            parens += {"(": 1, ")": -1}.get(token, 0)
            continue
        if braces != 0 or parens != 0 or token.lstrip("~") in KEYWORDS:
            continue
        follows = body[m.end():m.end() + 40].lstrip()[:1]
        if follows in ("(", ";", "=", "{", "[", ":", "<") or (is_enum and follows in (",", "")):
            names.add(token)
    return names


def members_of(codes):
    """({scope name: {member name}}, {class name: {base name}}) of the
    classes, structs, unions, enums and namespaces the code defines, with
    what qualified names (A::b) use: a use compiles only when A has b."""
    members, bases = {}, {}
    for code in codes:
        for m in SCOPE_RE.finditer(code):
            kind, name = m.group(1), m.group(2)
            body_at = m.end() - 1
            body = code[body_at + 1:closing(code, body_at)]
            members.setdefault(name, set()).update(declared(body, kind.startswith("enum")))
            if m.group(3) and not kind.startswith("enum"):
                for base in m.group(3).split(","):
                    words = [w for w in re.findall(IDENT, re.sub(r"<.*", "", base)) if w not in KEYWORDS]
                    if words:
                        bases.setdefault(name, set()).add(words[-1])
        for m in QUALIFIED_RE.finditer(code):
            members.setdefault(m.group(1), set()).add(m.group(2))
    return members, bases


def resolves(scope, name, members, bases, seen=None):
    """Whether the class or namespace scope, or a class it derives from, has
    name."""
    seen = seen or set()
    if scope in seen:
        return False
    seen.add(scope)
    if name in members.get(scope, ()) or name == "~" + scope:
        return True
    return any(resolves(base, name, members, bases, seen) for base in bases.get(scope, ()))


def doc_drifts(root, files, tree):
    """Names in docs/*.md that the shipped code does not define: a member
    (`Class::method`, `space::function`) that the class (or a class it
    derives from) or namespace does not have, a name with an underscore
    (a function read as its name, its arguments aside) that no code of the
    shipped sources, script or build file holds (comments and tests do not
    count), and a trace name (trace `class::method`) that no scope gives."""
    shipped = [masked(text) for text in files.values()]
    members, bases = members_of(shipped)
    words = set()
    for code in shipped:
        words.update(re.findall(IDENT, code))
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in names:
            if name.endswith((".cmake", ".txt", ".py", ".sh")):
                with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                    words.update(re.findall(IDENT, f.read()))
    scopes_known = traces(files, tree)
    methods_known = {name.split("::", 1)[1] for name in scopes_known}
    drifts = []
    docs = os.path.join(root, "docs")
    for doc in sorted(os.listdir(docs)) if os.path.isdir(docs) else []:
        with open(os.path.join(docs, doc), encoding="utf-8") as f:
            text = f.read()
        trace_spans = []
        for m in DOC_TRACE_RE.finditer(text):
            trace_spans.append(m.span(1))
            name = m.group(1)
            if name == "class::method":
                continue  # the pattern itself
            if name not in scopes_known and name not in methods_known:
                drifts.append(f"docs/{doc}:{text.count(chr(10), 0, m.start()) + 1}: no scope traces as {name}")
        for m in DOC_NAME_RE.finditer(text):
            if any(start <= m.start(1) < end for start, end in trace_spans):
                continue  # a trace name, checked above
            parts = m.group(1).split("::")
            if len(parts) == 1:
                name = parts[0].lstrip("~")
                if not SNAKE_RE.fullmatch(name) or name in words:
                    continue  # a word, a type or a constant is not checked
            elif parts[0] in EXTERNAL or resolves(parts[0], parts[1], members, bases):
                continue
            drifts.append(f"docs/{doc}:{text.count(chr(10), 0, m.start()) + 1}: the tree has no {m.group(1)}")
    return drifts


def sources(root):
    found = {}
    for folder in FOLDERS:
        for top, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(top, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        found[os.path.relpath(path, root)] = f.read()
    return found


def check_tree(root):
    files = sources(root)
    tree = constants(files)
    drifts = []
    for path, text in files.items():
        drifts += check_file(path, text, tree)
    return drifts + doc_drifts(root, files, tree)


# A header of the self-test's tree: a method of one class that docs may give
# to another, a derived class, and a comment naming what the code lacks.
COMMANDS = """// KXAgent_Metadata::send_inval_obj_and_name sends through tavo_mcb_cmds.
class KXAgent_TAVO_Ioctl {
public:
    void send_inval_obj_and_name(const int& vob, int oid) { int unused = vob + oid; }
};
class KXAgent_Metadata {
public:
    static int lookup_obj(int x);
    int other_name_of(int y);
};
class Walk final : public KXAgent_Metadata {};
namespace k_space {
int one_name(int a);
}  // namespace k_space
int kxa_send(int* view, int how);
"""


def self_test():
    """Plants each kind of drift in a small tree; the clean tree passes."""
    clean = """namespace {
constexpr char k_cls[] = "Thing";
void helper() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "module", "helper");
    auto f = [&](int x) { KXAgent_Trace inner(KXA_TRACE_AGENT, "module", "helper"); };
}
}  // namespace
Thing::Thing(int a) : a_(a) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cls, "ctor");
}
Thing::~Thing() { KXAgent_Trace trace(KXA_TRACE_AGENT, k_cls, "dtor"); }
int Thing::work(const char* s) const {
    if (s[0] == '{') {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_cls, "work");  // "}" in a comment
    }
    std::thread t([&] { run("(;"); });
    return 0;
}
"""
    cases = [
        ("void helper2() {\n    KXAgent_Trace trace(KXA_TRACE_AGENT, \"module\", \"helper\");\n}\n",
         "trace module::helper in helper2"),
        ("int Thing::other() {\n    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cls, \"work\");\n    return 0;\n}\n",
         "trace Thing::work in Thing::other"),
        ("void Other::work() {\n    KXAgent_Trace trace(KXA_TRACE_AGENT, k_cls, \"work\");\n}\n",
         "trace Thing::work in Other::work"),
        ("Other::Other() : a_{1}, b_(2) {\n    KXAgent_Trace trace(KXA_TRACE_AGENT, \"Other\", \"build\");\n}\n",
         "trace Other::build in Other::Other"),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as t:
        os.makedirs(os.path.join(t, "lib/a/test"))
        with open(os.path.join(t, "lib/a/a.cpp"), "w") as f:
            f.write(clean)
        with open(os.path.join(t, "lib/a/cmd.h"), "w") as f:
            f.write(COMMANDS)
        # Names that only comments and tests hold are no longer the tree's.
        with open(os.path.join(t, "lib/a/test/a_test.cpp"), "w") as f:
            f.write("void x() { KXAgent_Trace trace(KXA_TRACE_AGENT, \"m\", \"y\"); }\n"
                    "void y(View* view) { tavo_mcb_cmds(view); KXAgent_Metadata::send_inval_obj_and_name(); }\n")
        os.makedirs(os.path.join(t, "docs"))
        with open(os.path.join(t, "docs/roads.md"), "w") as f:
            f.write("`helper` (trace `module::helper`) calls `Thing::work()`; a `Word` is not checked.\n"
                    "`KXAgent_TAVO_Ioctl::send_inval_obj_and_name(vob, oid)` sends, `Walk::lookup_obj` looks up\n"
                    "(`KXAgent_Metadata`'s), `kxa_send(view, 1)` calls `std::move`; `k_space::one_name`.\n")
        failures += [f"the clean tree: {line}" for line in check_tree(t)]
        for doc, want in (("`gone_helper` runs", "the tree has no gone_helper"),
                          ("`Thing::gone` runs", "the tree has no Thing::gone"),
                          ("`Thing::work` (trace `Thing::gone`)", "no scope traces as Thing::gone"),
                          # Another class's method, and a function removed
                          # whose name stays in a comment and a test.
                          ("`KXAgent_Metadata::send_inval_obj_and_name` flushes",
                           "the tree has no KXAgent_Metadata::send_inval_obj_and_name"),
                          ("`tavo_mcb_cmds(view)` sends", "the tree has no tavo_mcb_cmds"),
                          ("`Walk::other_name`", "the tree has no Walk::other_name"),
                          ("`k_space::gone_name`", "the tree has no k_space::gone_name")):
            with open(os.path.join(t, "docs/drift.md"), "w") as f:
                f.write(doc + "\n")
            found = check_tree(t)
            if not any(want in line for line in found):
                failures.append(f"{doc!r} in docs: not reported: " + " | ".join(found))
        os.remove(os.path.join(t, "docs/drift.md"))
        for text, want in cases:
            with open(os.path.join(t, "lib/a/b.cpp"), "w") as f:
                f.write(text)
            found = check_tree(t)
            if not any(want in line for line in found):
                failures.append(f"{text!r}: not reported: " + " | ".join(found))
    for failure in failures:
        print("self-test: " + failure)
    if failures:
        return 1
    print("self-test: every planted drift was found; the clean tree passes")
    return 0


def main():
    parser = argparse.ArgumentParser(description="Checks that trace scopes are named after their functions.")
    parser.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
    parser.add_argument("--self-test", action="store_true", help="check the checker")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    drifts = check_tree(args.root)
    print("\n".join(drifts) if drifts else "trace names: every scope is named after its function")
    return 1 if drifts else 0


if __name__ == "__main__":
    sys.exit(main())
