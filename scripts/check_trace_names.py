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

The docs lead to the code by the same names. In a code span of docs/*.md, a
qualified name (`Class::method`, `space::Class::method`, also within an
expression: `p->A::b() == 0`, `A::b<int>`) must be one that each scope (the
class, a class it derives from, or the namespace) has in the shipped code, or
the whole name one that a trace scope or a string constant gives (a call's
wire name); a name that looks like code (`kxa_send`, `KXAgent_View`,
`ViewRoot`), alone or called (`f(x, y)` is read as `f`), must be one that
the shipped sources (their literals included: programs, files and calls are
named there) or the build files hold. A name that only a comment, a test, a
script or a text file holds, or a qualified one that only a message spells,
counts as gone.

  check_trace_names.py [--root DIR]   check a tree
  check_trace_names.py --self-test    check the checker

Exit status: 0 clean, 1 when a scope's name differs from its function (one
line per scope: file, line, trace name, function) or a doc names what the tree
has not (one line per name), 2 on a usage error.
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


@functools.lru_cache(maxsize=None)
def code_only(text):
    """The text with comments and the insides of literals blanked: the names
    the compiler reads, not the ones a message or a wire name spells."""
    def blank(m):
        s = m.group(0)
        if s.startswith("/"):
            return re.sub(r"[^\n]", " ", s)
        return s[0] + re.sub(r"[^\n]", " ", s[1:-1]) + s[-1]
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


DOC_TRACE_RE = re.compile(r"\btraces?(?: as)?\s+`([^`]+)`")
CODE_SPAN_RE = re.compile(r"`([^`]+)`")
# In a code span: a qualified name (`ns::A::b`, also inside an expression such
# as `p->A::b() == 0` or `A::b<int>`), a name called (`f(x) == 0`), and a span
# that is one name, with its template and call arguments (`f<T>(x, y)`).
CHAIN_RE = re.compile(r"(?<![\w:~])~?" + IDENT + r"(?:::~?" + IDENT + r")+")
CALL_RE = re.compile(r"(?<![\w:~.>])(~?" + IDENT + r")\s*(?:<[^<>()]*>)?\s*\(")
BARE_RE = re.compile(r"\s*(~?" + IDENT + r")\s*(?:<.*>)?\s*(?:\(.*\))?\s*", re.S)
# Names of the system the tree runs on, which docs may name and no code of the
# tree holds.
SYSTEM_NAMES = {"CAP_SYS_ADMIN"}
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


def build_words(root):
    """The names the build files' code holds (CMakeLists.txt and *.cmake, their
    comments aside): targets, their folders' functions, options."""
    words = set()
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in names:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                    # A '#' inside a quoted argument starts no comment.
                    code = re.sub(r'"(?:\\.|[^"\\])*"|(#[^\n]*)', lambda m: "" if m.group(1) else m.group(0),
                                  f.read())
                words.update(re.findall(IDENT, code))
    return words


def looks_like_code(name):
    """Whether a name in a code span is one of code rather than a word: it has
    an underscore inside it (`kxa_send`, `KXAgent_View`), or a capital after
    its first letter beside small letters (`KXAgent`, `ViewRoot`)."""
    name = name.lstrip("~")
    return (re.search(r"[A-Za-z0-9]_[A-Za-z0-9]", name) is not None
            or (re.search(r"[a-z]", name) is not None and re.search(r"[A-Z]", name[1:]) is not None))


def doc_drifts(root, files, tree):
    """Names in the code spans of docs/*.md that the shipped code does not
    define: a qualified name (`Class::method`, `space::Class::method`, also
    within an expression) of which a scope (the class, a class it derives from,
    or the namespace) does not have the next name, unless a trace scope or a
    string constant of the shipped code gives the whole name; a name called
    or alone (a function read as its name, its arguments aside) that looks
    like code and that neither the shipped sources (their literals included)
    nor the build files hold; and a trace name (trace `class::method`) that no
    scope gives."""
    shipped = [code_only(text) for text in files.values()]
    members, bases = members_of(shipped)
    words = build_words(root)
    for text in files.values():
        words.update(re.findall(IDENT, masked(text)))
    scopes_known = traces(files, tree)
    methods_known = {name.split("::", 1)[1] for name in scopes_known}
    given = scopes_known | {value for values in tree.values() for value in values}
    drifts = []
    docs = os.path.join(root, "docs")
    for doc in sorted(os.listdir(docs)) if os.path.isdir(docs) else []:
        with open(os.path.join(docs, doc), encoding="utf-8") as f:
            text = f.read()
        line = lambda at: text.count("\n", 0, at) + 1
        trace_spans = set()
        for m in DOC_TRACE_RE.finditer(text):
            trace_spans.add(m.start(1))
            name = m.group(1)
            if name == "class::method":
                continue  # the pattern itself
            if name not in scopes_known and name not in methods_known:
                drifts.append(f"docs/{doc}:{line(m.start())}: no scope traces as {name}")
        for m in CODE_SPAN_RE.finditer(text):
            if m.start(1) in trace_spans:
                continue  # a trace name, checked above
            span = m.group(1)
            for chain in CHAIN_RE.finditer(span):
                parts = chain.group(0).split("::")
                if parts[0] in EXTERNAL or chain.group(0) in given or "::".join(parts[-2:]) in given:
                    continue
                for scope, name in zip(parts, parts[1:]):
                    if not resolves(scope, name, members, bases):
                        drifts.append(f"docs/{doc}:{line(m.start())}: the tree has no {scope}::{name}")
                        break
            bare = BARE_RE.fullmatch(span)
            called = {c.group(1) for c in CALL_RE.finditer(span)}
            for name in sorted(called | ({bare.group(1)} if bare else set())):
                name = name.lstrip("~")
                if not looks_like_code(name) or name in words or name in SYSTEM_NAMES:
                    continue
                if (name.endswith("_") and any(word.startswith(name) for word in words)) or (
                        name.startswith("_") and any(word.endswith(name) for word in words)):
                    continue  # a family of names (`kxa_db_`, `Http_Client_Post`/`_Get`)
                drifts.append(f"docs/{doc}:{line(m.start())}: the tree has no {name}")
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
# to another, a derived class, a class in a namespace, a comment naming what
# the code lacks, a message that spells a member the code lacks, the wire name
# of a call and the module of a trace scope in another file.
COMMANDS = """// KXAgent_Metadata::send_inval_obj_and_name sends through tavo_mcb_cmds, as
// KXAgent_Gone_Class did.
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
class Inner {
public:
    int method();
};
}  // namespace k_space
int kxa_send(int* view, int how);
inline void warn() { log("Gone_Class::gone_method is gone"); }
constexpr char k_call[] = "Remote_Side::call_rpc";
constexpr char k_far_module[] = "Far_Module";
"""

# Docs that name only what the self-test's tree has.
CLEAN_DOC = """`helper` (trace `module::helper`) calls `Thing::work()`; a `Word` is not checked.
`KXAgent_TAVO_Ioctl::send_inval_obj_and_name(vob, oid)` sends, `Walk::lookup_obj` looks up
(`KXAgent_Metadata`'s), `kxa_send(view, 1)` calls `std::move`; `k_space::one_name`.
`k_space::Inner::method`, `p->Thing::work()`, `Walk::lookup_obj(1) == 0`, `Thing::work<int>`,
`kxa_send(v, 0) != 0`; the call `Remote_Side::call_rpc`; `Far_Module::far_helper` and
`module::helper` are traced; `a_built_lib` is a target.
"""

# (doc, what the check must say): each way a name can be gone.
DOC_DRIFTS = (
    ("`gone_helper` runs", "the tree has no gone_helper"),
    ("`Thing::gone` runs", "the tree has no Thing::gone"),
    ("`Thing::work` (trace `Thing::gone`)", "no scope traces as Thing::gone"),
    # Another class's method, and a function removed whose name stays in a
    # comment and a test.
    ("`KXAgent_Metadata::send_inval_obj_and_name` flushes",
     "the tree has no KXAgent_Metadata::send_inval_obj_and_name"),
    ("`tavo_mcb_cmds(view)` sends", "the tree has no tavo_mcb_cmds"),
    ("`Walk::other_name`", "the tree has no Walk::other_name"),
    ("`k_space::gone_name`", "the tree has no k_space::gone_name"),
    # Names that a script's string or comment, a text file or a build file's
    # comment holds, but no code.
    ("`script_only_name` runs", "the tree has no script_only_name"),
    ("`shell_only_name` runs", "the tree has no shell_only_name"),
    ("`text_only_name` runs", "the tree has no text_only_name"),
    ("`cmake_comment_name` runs", "the tree has no cmake_comment_name"),
    # A member that only a message spells.
    ("`Gone_Class::gone_method` runs", "the tree has no Gone_Class::gone_method"),
    # Names within longer code: a namespace's class, a call through a
    # pointer, a comparison, template arguments, a call in an expression.
    ("`k_space::Inner::gone`", "the tree has no Inner::gone"),
    ("`k_space::Gone::method`", "the tree has no k_space::Gone"),
    ("`p->Thing::gone_ptr()`", "the tree has no Thing::gone_ptr"),
    ("`Thing::gone_cmp() == 0`", "the tree has no Thing::gone_cmp"),
    ("`Thing::gone_tmpl<int>`", "the tree has no Thing::gone_tmpl"),
    ("`gone_call(view) != 0`", "the tree has no gone_call"),
    # Names of code that are not in snake case.
    ("`KXAgent_Gone_Class` holds", "the tree has no KXAgent_Gone_Class"),
    ("`KXAgentGone` holds", "the tree has no KXAgentGone"),
)


def self_test():
    """Plants each kind of drift in a small tree; the clean tree passes."""
    clean = """namespace {
constexpr char k_cls[] = "Thing";
void helper() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "module", "helper");
    auto f = [&](int x) { KXAgent_Trace inner(KXA_TRACE_AGENT, "module", "helper"); };
}
void far_helper() { KXAgent_Trace trace(KXA_TRACE_AGENT, k_far_module, "far_helper"); }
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
    planted = {
        "lib/a/a.cpp": clean,
        "lib/a/cmd.h": COMMANDS,
        # Names that only comments and tests hold are no longer the tree's.
        "lib/a/test/a_test.cpp": ("void x() { KXAgent_Trace trace(KXA_TRACE_AGENT, \"m\", \"y\"); }\n"
                                  "void y(View* view) {\n"
                                  "    tavo_mcb_cmds(view);\n"
                                  "    KXAgent_Metadata::send_inval_obj_and_name();\n"
                                  "}\n"),
        # Nor do the words of scripts and text files, or a build file's comments.
        "scripts/tool.py": "def tool():\n    return \"script_only_name\"\n",
        "scripts/tool.sh": "# shell_only_name\nexit 0\n",
        "lib/a/notes.txt": "text_only_name\n",
        "lib/a/CMakeLists.txt": "# cmake_comment_name\nadd_library(a_built_lib a.cpp)\n",
        "docs/roads.md": CLEAN_DOC,
    }
    failures = []
    with tempfile.TemporaryDirectory() as t:
        for path, text in planted.items():
            os.makedirs(os.path.dirname(os.path.join(t, path)), exist_ok=True)
            with open(os.path.join(t, path), "w") as f:
                f.write(text)
        failures += [f"the clean tree: {line}" for line in check_tree(t)]
        for doc, want in DOC_DRIFTS:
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
