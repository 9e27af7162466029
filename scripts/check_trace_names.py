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

  check_trace_names.py [--root DIR]   check a tree
  check_trace_names.py --self-test    check the checker

Exit status: 0 clean, 1 when a scope's name differs from its function (one
line per scope: file, line, trace name, function), 2 on a usage error.
"""
import argparse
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

FOLDERS = ("agent", "lib", "tools", "testing")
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


def masked(text):
    """The text with comments blanked and braces, parentheses and semicolons
    inside literals replaced, so that offsets stay those of the file."""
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


DOC_NAME_RE = re.compile(r"`(~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)?)(?:\(\))?`")
DOC_TRACE_RE = re.compile(r"\btraces?(?: as)?\s+`([^`]+)`")
SNAKE_RE = re.compile(r"[a-z][a-z0-9]*(?:_[a-z0-9]+)+")


def doc_drifts(root, files, tree):
    """Names in docs/*.md that the tree no longer has: a function or member
    (`Class::method`, or a name with an underscore) that no source, script or
    build file holds, and a trace name (trace `class::method`) that no scope
    gives."""
    words = set()
    for text in files.values():
        words.update(re.findall(r"[A-Za-z_]\w*", text))
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in names:
            if name.endswith((".cpp", ".h", ".cmake", ".txt", ".py", ".sh")) and not os.path.join(top, name) in files:
                with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                    words.update(re.findall(r"[A-Za-z_]\w*", f.read()))
    scopes_known = traces(files, tree)
    methods_known = {name.split("::", 1)[1] for name in scopes_known}
    drifts = []
    docs = os.path.join(root, "docs")
    for doc in sorted(os.listdir(docs)) if os.path.isdir(docs) else []:
        with open(os.path.join(docs, doc), encoding="utf-8") as f:
            text = f.read()
        for m in DOC_TRACE_RE.finditer(text):
            name = m.group(1)
            if name == "class::method":
                continue  # the pattern itself
            if name not in scopes_known and name not in methods_known:
                drifts.append(f"docs/{doc}:{text.count(chr(10), 0, m.start()) + 1}: no scope traces as {name}")
        for m in DOC_NAME_RE.finditer(text):
            parts = [p.lstrip("~") for p in m.group(1).split("::")]
            if len(parts) == 1 and not SNAKE_RE.fullmatch(parts[0]):
                continue  # a word, a type or a constant: not checked
            missing = [p for p in parts if p not in words]
            if missing:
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
        with open(os.path.join(t, "lib/a/test/a_test.cpp"), "w") as f:
            f.write("void x() { KXAgent_Trace trace(KXA_TRACE_AGENT, \"m\", \"y\"); }\n")
        os.makedirs(os.path.join(t, "docs"))
        with open(os.path.join(t, "docs/roads.md"), "w") as f:
            f.write("`helper` (trace `module::helper`) calls `Thing::work()`; a `Word` is not checked.\n")
        failures += [f"the clean tree: {line}" for line in check_tree(t)]
        for doc, want in (("`gone_helper` runs", "the tree has no gone_helper"),
                          ("`Thing::gone` runs", "the tree has no Thing::gone"),
                          ("`Thing::work` (trace `Thing::gone`)", "no scope traces as Thing::gone")):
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
