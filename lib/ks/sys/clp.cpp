// Command-line handles, the command stack and the command-history log.
#include "lib/ks/sys/clp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntutil.h"
#include "platform/logappend.h"
#include "platform/ownplace.h"

namespace {

// The position of a text is its index for imsg_print, and the constants below name these
// positions. A new text goes at the end of all three lists, so that no index moves and the number
// at index i stays i + 1.
const char* const clp_texts[] = {
    "Bad flag descriptors - cannot have nested CLP_START_MUTUAL_EXCLUSIONs\n",
    "Bad flag descriptors - CLP_END_MUTUAL_EXCLUSION without matching CLP_START_MUTUAL_EXCLUSION\n",
    "Bad flag descriptors: \"%s\" and \"%s\" have the same value. Define one as CLP_ALIAS_FLAG\n",
    "Bad flag descriptors - alias flag \"%s\" defined without a non-alias flag with the same value\n",
    "Bad command line: unterminated quoted string\n",
    "Illegal duplicate use of flag \"%s\"\n",
    "Illegal use of mutually exclusive flags \"%s\" and \"%s\"\n",
    "BAD MAGIC: Command line parsing handle\n",
    "NULL HANDLE: Command line parsing handle\n",
    "BAD FLAGS PTR: Command line parsing handle\n",
    "BAD CONSTRAINTS PTR: Command line parsing handle\n",
    "BAD ARGV PTR: Command line parsing handle\n",
    "BAD ARGV ARRAY: Command line parsing handle\n",
    "NULL STORAGE AREA: Cannot switch parsing flags\n",
    "Unrecognized option \"%s\"\n",
    "Obsolete command or flag: \"%s\"\n",
    "Obsolete syntax was used.\n",
    "Token buffer overflow, max size is %d.\n",
};
const int16_t clp_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

enum {
    MSG_NESTED_START = 0,
    MSG_END_WITHOUT_START = 1,
    MSG_SAME_VALUE = 2,
    MSG_ALIAS_WITHOUT_FLAG = 3,
    MSG_UNTERMINATED = 4,
    MSG_DUPLICATE = 5,
    MSG_EXCLUSIVE = 6,
    MSG_BAD_MAGIC = 7,
    MSG_NULL_HANDLE = 8,
    MSG_BAD_FLAGS = 9,
    MSG_BAD_STATES = 10,
    MSG_BAD_ARGV = 11,
    MSG_BAD_ARGV_ARRAY = 12,
    MSG_NULL_AREA = 13,
    MSG_UNRECOGNIZED = 14,
    MSG_OBSOLETE_FLAG = 15,
    MSG_OBSOLETE_SYNTAX = 16,
    MSG_TOKEN_OVERFLOW = 17,
};

}  // namespace

IMSG_DEFINE_TABLE(_clp_ks_msg_table_adr, "ks_lib", "clp", 13, clp_texts, clp_numbers)

namespace {

const imsg_msg_table_t* table() { return _clp_ks_msg_table_adr(); }

// Programming errors of the caller: the message, then the end of the process.
[[noreturn]] void fatal(int index, const char* a = nullptr, const char* b = nullptr) {
    imsg_print(IMSG_KIND_ERROR, table(), index, a, b);
    std::abort();
}

// Per-thread state, carved once from the thread's block area (it goes with
// the area, so no clean-up is registered).
struct clp_tls {
    char token[CLP_MAX_TOKEN];
    char command[CLP_MAX_COMMAND];
    // Borrowed pointers: a pushed name has to stay valid while it is on the stack.
    const char* stack[CLP_MAX_CMD_DEPTH];
    // depth counts every push not yet popped, stored just the names kept in stack. They differ
    // once more than CLP_MAX_CMD_DEPTH commands are nested.
    int depth;
    int stored;
    int counter;
    int text_counter;  // change counter at which stack_text was built
    char stack_text[CLP_MAX_STACK_STRING + 1];
};

clp_tls* tls() {
    // Allocated at the thread's first use. The zero fill is the valid start state: no commands,
    // empty texts and both counters equal.
    ks_tls_block* block = ks_tls_get();
    if (block->clp_cur_cmd == nullptr) {
        void* p = stg_alloc(block->area, sizeof(clp_tls));
        if (p == nullptr) std::abort();  // the memory layer has said why
        std::memset(p, 0, sizeof(clp_tls));
        block->clp_cur_cmd = p;
    }
    return static_cast<clp_tls*>(block->clp_cur_cmd);
}

bool is_special(const clp_flag_desc_t& d) {
    return d.value == CLP_START_MUTUAL_EXCLUSION_VALUE || d.value == CLP_END_MUTUAL_EXCLUSION_VALUE;
}

int obsolete_mode() {
    char buf[256];
    // 0 accepts obsolete syntax silently, 1 warns and 2 refuses. Without the variable the mode is
    // 1; a value other than WARN or FAIL, in upper or lower case, gives 0.
    if (nt_getenv("TORVANE_OBSO_SYN", buf, sizeof(buf), nullptr) == nullptr) return 1;
    if (nt_strcasecmp(buf, "WARN") == 0) return 1;
    if (nt_strcasecmp(buf, "FAIL") == 0) return 2;
    return 0;
}

// The group start of entry i, or -1 outside any group.
int group_of(const clp_flag_desc_t* flags, int i) {
    // Groups do not nest, so the nearest marker before i decides: a start means inside, an end
    // means outside.
    for (int j = i - 1; j >= 0; --j) {
        if (flags[j].value == CLP_START_MUTUAL_EXCLUSION_VALUE) return j;
        if (flags[j].value == CLP_END_MUTUAL_EXCLUSION_VALUE) return -1;
    }
    return -1;
}

// Checks the table and builds its states from area: 0 with *states and
// *count, 1 when two flags share a value or no memory is left. Nesting and
// lone aliases are fatal.
int build_states(const clp_flag_desc_t* flags, stg_area_t area, clp_flag_state_t** states, int* count) {
    int n = 0;
    int group = -1;
    // The table ends at the entry with a null name, so the markers need a name as well. This pass
    // comes first because the later group searches rely on proper nesting.
    for (; flags[n].name != nullptr; ++n) {
        if (flags[n].value == CLP_START_MUTUAL_EXCLUSION_VALUE) {
            if (group >= 0) fatal(MSG_NESTED_START);
            group = n;
        } else if (flags[n].value == CLP_END_MUTUAL_EXCLUSION_VALUE) {
            if (group < 0) fatal(MSG_END_WITHOUT_START);
            group = -1;
        }
    }
    // Values have to be unique across the whole table, not just within a group. Aliases are
    // exempt, as sharing a value is their purpose.
    for (int i = 0; i < n; ++i) {
        if (is_special(flags[i]) || (flags[i].flags & CLP_ALIAS_FLAG)) continue;
        for (int j = i + 1; j < n; ++j) {
            if (is_special(flags[j]) || (flags[j].flags & CLP_ALIAS_FLAG)) continue;
            if (flags[i].value == flags[j].value) {
                imsg_print(IMSG_KIND_ERROR, table(), MSG_SAME_VALUE, flags[i].name, flags[j].name);
                return 1;
            }
        }
    }
    auto* st = static_cast<clp_flag_state_t*>(stg_alloc(area, sizeof(clp_flag_state_t) * (n > 0 ? n : 1)));
    if (st == nullptr) return 1;
    for (int i = 0; i < n; ++i) {
        st[i].used = 0;
        st[i].link = -1;
    }
    // Links each alias to the flag whose used mark it shares. Values are unique by now, so at most
    // one entry can fit, and it must lie in the alias's own group: an alias inside a group whose
    // flag stands outside it is fatal.
    for (int i = 0; i < n; ++i) {
        if (is_special(flags[i]) || !(flags[i].flags & CLP_ALIAS_FLAG)) continue;
        // Backwards to the group start, then forwards to the group end; an
        // alias outside any group looks at the ungrouped entries.
        int own = group_of(flags, i);
        auto fits = [&](int j) {
            return !is_special(flags[j]) && !(flags[j].flags & CLP_ALIAS_FLAG) && flags[j].value == flags[i].value &&
                   group_of(flags, j) == own;
        };
        int found = -1;
        for (int j = i - 1; j >= 0 && found < 0 && !(own >= 0 && j == own); --j)
            if (fits(j)) found = j;
        for (int j = i + 1; j < n && found < 0 && !(own >= 0 && flags[j].value == CLP_END_MUTUAL_EXCLUSION_VALUE); ++j)
            if (fits(j)) found = j;
        if (found < 0) fatal(MSG_ALIAS_WITHOUT_FLAG, flags[i].name);
        st[i].link = found;
    }
    *states = st;
    *count = n;
    return 0;
}

void check_handle(clp_hdl_t hdl) {
    // Null is tested first because reading magic would dereference the pointer. clp_destroy_hdl
    // sets magic to 0, which stops later use of a handle whose memory lives on in the caller's
    // area.
    if (hdl == nullptr) fatal(MSG_NULL_HANDLE);
    if (hdl->magic != CLP_HDL_MAGIC) fatal(MSG_BAD_MAGIC);
}

clp_hdl_t create_hdl(int argc, char** argv, const clp_flag_desc_t* flags, stg_area_t area, stg_area_t own) {
    static const clp_flag_desc_t no_flags[] = {{nullptr, 0, 0}};
    if (flags == nullptr) flags = no_flags;
    auto* hdl = static_cast<clp_hdl*>(stg_alloc(area, sizeof(clp_hdl)));
    if (hdl == nullptr) return nullptr;
    clp_flag_state_t* states = nullptr;
    int count = 0;
    if (build_states(flags, area, &states, &count) != 0) return nullptr;
    hdl->magic = CLP_HDL_MAGIC;
    hdl->own_area = own;
    hdl->argc = argc;
    // argv and flags are borrowed, not copied, and have to outlive the handle.
    hdl->argv = argv;
    hdl->index = 0;
    hdl->subarg = nullptr;
    hdl->end_of_flags = 0;
    hdl->nflags = count;
    hdl->flags = flags;
    hdl->states = states;
    // The mode is read from the environment once, so it stays fixed for this handle.
    hdl->obso_mode = obsolete_mode();
    hdl->last_flag = nullptr;
    return hdl;
}

// The area a new handle uses: the caller's, or one of its own.
stg_area_t handle_area(stg_area_t area, stg_area_t* own) {
    *own = STG_AREA_NULL;
    if (area != STG_AREA_NULL) return area;
    *own = stg_create_area(1000);
    return *own;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ---- Handles ----------------------------------------------------------------

clp_hdl_t clp_create_hdl_using_argv(int argc, char** argv, const clp_flag_desc_t* flags, stg_area_t area) {
    stg_area_t own;
    stg_area_t use = handle_area(area, &own);
    if (use == STG_AREA_NULL) return nullptr;
    clp_hdl_t hdl = create_hdl(argc, argv, flags, use, own);
    if (hdl == nullptr && own != STG_AREA_NULL) stg_delete_area(&own);
    return hdl;
}

clp_hdl_t clp_create_hdl_using_string(const char* text, const clp_flag_desc_t* flags, stg_area_t area) {
    stg_area_t own;
    stg_area_t use = handle_area(area, &own);
    if (use == STG_AREA_NULL) return nullptr;
    int argc = 0;
    char** argv = nullptr;
    clp_hdl_t hdl = nullptr;
    // The tokens come from the same area as the handle and so live as long as it does. Null text
    // is treated as empty, which gives a handle with no arguments.
    if (clp_parse_string(text != nullptr ? text : "", use, &argc, &argv) == 0)
        hdl = create_hdl(argc, argv, flags, use, own);
    if (hdl == nullptr && own != STG_AREA_NULL) stg_delete_area(&own);
    return hdl;
}

void clp_destroy_hdl(clp_hdl_t* hdl) {
    if (hdl == nullptr || *hdl == nullptr) return;
    // Copied out first, because a handle with its own area lies in the very area that is deleted.
    stg_area_t own = (*hdl)->own_area;
    (*hdl)->magic = 0;
    if (own != STG_AREA_NULL) stg_delete_area(&own);
    *hdl = nullptr;
}

clp_hdl_t clp_save_hdl(clp_hdl_t hdl) {
    check_handle(hdl);
    // A handle on the caller's area has nowhere of its own to keep the copy.
    if (hdl->own_area == STG_AREA_NULL) return nullptr;
    auto* copy = static_cast<clp_hdl*>(stg_alloc(hdl->own_area, sizeof(clp_hdl)));
    // A shallow copy: argv, flags and states are shared with the original. own_area is copied too,
    // so destroying either handle deletes the area that holds both.
    if (copy != nullptr) *copy = *hdl;
    return copy;
}

void clp_restore_hdl(clp_hdl_t dest, clp_hdl_t src) {
    check_handle(dest);
    check_handle(src);
    *dest = *src;
}

// Puts a new flag table on a handle in the middle of parsing: the position in argv stays, while
// the used marks start afresh. The handle changes only after build_states succeeds, so a failure
// leaves the old table in force.
int clp_switch_flags(clp_hdl_t hdl, const clp_flag_desc_t* flags, stg_area_t area) {
    check_handle(hdl);
    if (area == STG_AREA_NULL) area = hdl->own_area;
    if (area == STG_AREA_NULL) {
        imsg_print(IMSG_KIND_ERROR, table(), MSG_NULL_AREA);
        return 1;
    }
    if (flags == nullptr) fatal(MSG_BAD_FLAGS);
    clp_flag_state_t* states = nullptr;
    int count = 0;
    if (build_states(flags, area, &states, &count) != 0) return 1;
    hdl->flags = flags;
    hdl->states = states;
    hdl->nflags = count;
    return 0;
}

// The part of name from "[" on may be cut short anywhere. With "-v[erbose]", "-v", "-ver" and
// "-verbose" match; "-" fails because "v" comes before the bracket, and "-verbosex" runs past the
// end of name.
int clp_match(const char* arg, const char* name) {
    if (arg == nullptr || name == nullptr) return 0;
    bool optional = false;
    for (;;) {
        if (*name == '[' && !optional) {
            optional = true;
            ++name;
            continue;
        }
        if (*name == ']') {  // not compared
            ++name;
            continue;
        }
        if (*arg == '\0') return *name == '\0' || optional;
        if (*name == '\0' || *arg != *name) return 0;
        ++arg;
        ++name;
    }
}

// Returns 0 with a flag's value, 1 after an error and 2 when no flag comes next. The index moves
// for an accepted flag and for "--", so after an error or a plain argument the same argument is
// still current.
int clp_get_next_flag_value(clp_hdl_t hdl, int quiet, int* value) {
    check_handle(hdl);
    if (hdl->flags == nullptr) fatal(MSG_BAD_FLAGS);
    if (hdl->states == nullptr) fatal(MSG_BAD_STATES);
    if (hdl->argv == nullptr && hdl->argc > 0) fatal(MSG_BAD_ARGV);
    if (hdl->index >= 0 && hdl->index < hdl->argc && hdl->argv[hdl->index] == nullptr) fatal(MSG_BAD_ARGV_ARRAY);
    *value = -1;
    if (hdl->index >= hdl->argc || hdl->end_of_flags) return 2;
    char* arg = hdl->argv[hdl->index];
    // "--" is consumed and end_of_flags set, so later calls return 2 and clp_get_next_arg starts
    // with the argument behind it.
    if (std::strcmp(arg, "--") == 0) {
        hdl->index += 1;
        hdl->end_of_flags = 1;
        return 2;
    }
    int group = -1;
    int matched = -1;
    int matched_group = -1;
    for (int i = 0; i < hdl->nflags; ++i) {
        const clp_flag_desc_t& d = hdl->flags[i];
        if (d.value == CLP_START_MUTUAL_EXCLUSION_VALUE) {
            group = i;
        } else if (d.value == CLP_END_MUTUAL_EXCLUSION_VALUE) {
            group = -1;
        } else if (clp_match(arg, d.name)) {
            matched = i;
            matched_group = group;
            break;
        }
    }
    if (matched < 0) {
        // Tested after the table search, so a table may hold names without a leading "-". Other
        // arguments without one return 2 and stay current for clp_get_next_arg.
        if (arg[0] != '-') return 2;
        if (!quiet) imsg_print(IMSG_KIND_ERROR, table(), MSG_UNRECOGNIZED, arg);
        return 1;
    }
    const clp_flag_desc_t& d = hdl->flags[matched];
    hdl->last_flag = d.name;
    // An alias uses the state of its flag, so giving both counts as a repeat. Whether repeats are
    // allowed is read from the flag, while CLP_OBSOLETE_FLAG is read from the entry as typed: an
    // obsolete alias can point to a current flag.
    int eff = (d.flags & CLP_ALIAS_FLAG) ? hdl->states[matched].link : matched;
    if (eff < 0 || eff >= hdl->nflags) eff = matched;
    bool repeatable = (hdl->flags[eff].flags & CLP_MULTIPLE_FLAG) != 0;
    if (hdl->states[eff].used && !repeatable) {
        imsg_print(IMSG_KIND_ERROR, table(), MSG_DUPLICATE, d.name);
        return 1;
    }
    if (d.flags & CLP_OBSOLETE_FLAG) {
        if (hdl->obso_mode == 2) {
            imsg_print(IMSG_KIND_ERROR, table(), MSG_OBSOLETE_FLAG, d.name);
            return 1;
        }
        if (hdl->obso_mode == 1) imsg_print(IMSG_KIND_WARNING, table(), MSG_OBSOLETE_FLAG, d.name);
    }
    if (matched_group >= 0) {
        // The state of a group's start entry records which flag has claimed the group. With the
        // start at 3 and flags at 4 and 5, flag 4 sets link to 4; flag 5 then finds 4 != 5 and is
        // refused. A repeatable flag may claim its own group again.
        clp_flag_state_t& g = hdl->states[matched_group];
        if (g.used && g.link >= 0 && (g.link != eff || !repeatable)) {
            imsg_print(IMSG_KIND_ERROR, table(), MSG_EXCLUSIVE, d.name, hdl->flags[g.link].name);
            return 1;
        }
        g.used = 1;
        g.link = eff;
    }
    // The checks have all passed by now, so a refused flag leaves the used marks and the index as
    // they were.
    hdl->states[eff].used = 1;
    hdl->index += 1;
    // Hands the argument after the flag to clp_get_next_subarg without consuming it.
    hdl->subarg = hdl->index < hdl->argc ? hdl->argv[hdl->index] : nullptr;
    *value = d.value;
    return 0;
}

int clp_get_next_arg(clp_hdl_t hdl, char** arg) {
    check_handle(hdl);
    if (hdl->index < 0 || hdl->index >= hdl->argc || hdl->argv == nullptr) {
        *arg = nullptr;
        return 2;
    }
    *arg = hdl->argv[hdl->index++];
    return 0;
}

int clp_unget_arg(clp_hdl_t hdl) {
    check_handle(hdl);
    if (hdl->index <= 0) return 2;
    hdl->index -= 1;
    return 0;
}

int clp_get_next_subarg(clp_hdl_t hdl, char** piece) {
    check_handle(hdl);
    *piece = nullptr;
    // After a flag followed by the arguments "a,b" and "c", the calls give "a", then "b", then 2.
    // The third call also points subarg at "c", so the next one starts there.
    if (hdl->subarg == nullptr) {
        // Exhausted (or never started): the current argument feeds the next pieces.
        hdl->subarg =
            (hdl->argv != nullptr && hdl->index >= 0 && hdl->index < hdl->argc) ? hdl->argv[hdl->index] : nullptr;
        return 2;
    }
    // Pointers are compared, not texts: later pieces point into the middle of the argument and so
    // do not consume a second one.
    if (hdl->index >= 0 && hdl->index < hdl->argc && hdl->subarg == hdl->argv[hdl->index])
        hdl->index += 1;  // the first piece consumes the argument
    char* start = hdl->subarg;
    char* comma = std::strchr(start, ',');
    // The comma is overwritten in argv itself, so the strings must be writable and the argument
    // stays cut. "a," gives "a" and then an empty piece.
    if (comma != nullptr) {
        *comma = '\0';
        hdl->subarg = comma + 1;
    } else {
        hdl->subarg = nullptr;
    }
    *piece = start;
    return 0;
}

int clp_get_last_flag_name(clp_hdl_t hdl, int strip, int size, char* buffer) {
    check_handle(hdl);
    if (hdl->last_flag == nullptr) return 2;
    if (size <= 0 || buffer == nullptr) return 0;
    int w = 0;
    // Stops at size - 1 characters to leave room for the NUL. "-v[erbose]" with strip set and size
    // 4 gives "-ve"; dropped brackets do not use up room.
    for (const char* p = hdl->last_flag; *p != '\0' && w < size - 1; ++p) {
        if (strip && (*p == '[' || *p == ']')) continue;
        buffer[w++] = *p;
    }
    buffer[w] = '\0';
    return 0;
}

char* clp_get_command_name(clp_hdl_t hdl) {
    check_handle(hdl);
    return (hdl->argc > 0 && hdl->argv != nullptr) ? hdl->argv[0] : nullptr;
}

int clp_get_argc(clp_hdl_t hdl) {
    check_handle(hdl);
    return hdl->argc;
}

int clp_check_obsolete() {
    switch (obsolete_mode()) {
    case 2: imsg_print(IMSG_KIND_ERROR, table(), MSG_OBSOLETE_SYNTAX); return 1;
    case 1: imsg_print(IMSG_KIND_WARNING, table(), MSG_OBSOLETE_SYNTAX); return 0;
    default: return 0;
    }
}

// ---- Texts and vectors ------------------------------------------------------

int clp_parse_string(const char* text, stg_area_t area, int* argc, char*** argv) {
    *argc = 0;
    *argv = nullptr;
    if (text == nullptr) return 0;
    // The vector is sized by the white-space separated words; quoted sections
    // that touch make more tokens than words, and the vector then grows.
    int words = 0;
    for (const char* p = text; *p != '\0';) {
        while (*p != '\0' && is_blank(*p)) ++p;
        if (*p == '\0') break;
        ++words;
        while (*p != '\0' && !is_blank(*p)) ++p;
    }
    // Blank text succeeds with no allocation, so there is nothing to free for argc 0.
    if (words == 0) return 0;
    int capacity = words;
    auto** vec = static_cast<char**>(stg_alloc(area, sizeof(char*) * (capacity + 1)));
    if (vec == nullptr) return 1;
    char* tok = tls()->token;
    int n = 0;
    // Heap tokens are the caller's only on success.
    auto fail = [&] {
        // n counts finished tokens, so exactly those are freed. In other areas the memory stays
        // until the area goes.
        if (area == STG_AREA_HEAP) {
            for (int i = 0; i < n; ++i) stg_free(vec[i]);
            stg_free(vec);
        }
        return 1;
    };
    const char* p = text;
    for (;;) {
        while (*p != '\0' && is_blank(*p)) ++p;
        if (*p == '\0') break;
        size_t len = 0;
        char quote = '\0';
        auto put = [&](const char* src, size_t k) {
            if (len + k > CLP_MAX_TOKEN - 1) return false;
            std::memcpy(tok + len, src, k);
            len += k;
            return true;
        };
        // Builds one token. A quote may open in the middle of a word, but its end always ends the
        // token: ab'c d'e gives "abc d" and "e".
        for (;;) {
            char c = *p;
            if (c == '\0') {
                if (quote != '\0') {
                    imsg_print(IMSG_KIND_ERROR, table(), MSG_UNTERMINATED);
                    return fail();
                }
                break;
            }
            bool ok = true;
            if (quote == '\0') {
                if (is_blank(c)) break;
                if (c == '\'' || c == '"') {
                    quote = c;
                    ++p;
                    continue;
                }
                // Outside quotes "^" before a quote or backslash gives the bare character; before
                // anything else it is copied like other text.
                if (c == '^' && (p[1] == '\'' || p[1] == '"' || p[1] == '\\')) {
                    ok = put(p + 1, 1);
                    p += 2;
                } else {
                    int k = strutl_mblen(p, MB_LEN_MAX);
                    if (k < 1) k = 1;
                    ok = put(p, static_cast<size_t>(k));
                    p += k;
                }
            } else {
                if (c == quote) {  // ends the token at once
                    ++p;
                    break;
                }
                if (c == '^' && (p[1] == '\'' || p[1] == '"' || p[1] == '\\')) {
                    // Inside quotes the caret turns into a backslash and stays in the token: a^"b
                    // within double quotes gives a\"b.
                    const char pair[2] = {'\\', p[1]};
                    ok = put(pair, 2);
                    p += 2;
                } else {
                    int k = strutl_mblen(p, MB_LEN_MAX);
                    if (k < 1) k = 1;
                    ok = put(p, static_cast<size_t>(k));
                    p += k;
                }
            }
            if (!ok) {
                imsg_print(IMSG_KIND_ERROR, table(), MSG_TOKEN_OVERFLOW, CLP_MAX_TOKEN);
                return fail();
            }
        }
        tok[len] = '\0';
        // 'a''b' is one word but two tokens: the second finds the capacity of 1 used up and
        // doubles it to 2.
        if (n == capacity) {
            int grown = capacity * 2;
            auto** bigger = static_cast<char**>(stg_alloc(area, sizeof(char*) * (grown + 1)));
            if (bigger == nullptr) return fail();
            std::memcpy(bigger, vec, sizeof(char*) * n);
            if (area == STG_AREA_HEAP) stg_free(vec);
            vec = bigger;
            capacity = grown;
        }
        vec[n] = stg_area_strdup(area, tok);
        if (vec[n] == nullptr) return fail();
        ++n;
    }
    vec[n] = nullptr;
    *argc = n;
    *argv = n > 0 ? vec : nullptr;
    return 0;
}

int clp_argv_to_string(int argc, char* const* argv, stg_area_t area, char escape, char** result) {
    *result = nullptr;
    // Each argument needs at most its length plus 3: a leading space and two quotes, or for one
    // already quoted a space and two escape characters. The first has no space, which leaves the
    // byte for the NUL. With argc 0 the 1 is that NUL.
    size_t size = argc == 0 ? 1 : 0;
    for (int i = 0; i < argc; ++i) size += std::strlen(argv[i] != nullptr ? argv[i] : "") + 3;
    char* buf = static_cast<char*>(stg_alloc(area, size));
    if (buf == nullptr) return 1;
    char* w = buf;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i] != nullptr ? argv[i] : "";
        size_t len = std::strlen(a);
        if (i > 0) *w++ = ' ';
        if (a[0] == '"' || a[0] == '\'') {
            if (len < 2 || a[len - 1] != a[0]) {
                imsg_print(IMSG_KIND_ERROR, table(), MSG_UNTERMINATED);
                if (area == STG_AREA_HEAP) stg_free(buf);
                return 1;
            }
            if (escape != '\0') *w++ = escape;
            *w++ = a[0];
            std::memcpy(w, a + 1, len - 2);
            w += len - 2;
            if (escape != '\0') *w++ = escape;
            *w++ = a[len - 1];
        } else if (std::strpbrk(a, " \t\r\n?*~[]") != nullptr) {
            *w++ = '"';
            std::memcpy(w, a, len);
            w += len;
            *w++ = '"';
        } else {
            std::memcpy(w, a, len);
            w += len;
        }
    }
    *w = '\0';
    *result = buf;
    return 0;
}

// ---- Command stack ------------------------------------------------------------

void clp_push_cmd(const char* name) {
    clp_tls* t = tls();
    // Counted even when the stack is full, so that each pop still pairs with its push.
    t->depth += 1;
    if (t->stored < CLP_MAX_CMD_DEPTH) {
        t->stack[t->stored++] = name;
        t->counter += 1;
    }
}

void clp_pop_cmd() {
    clp_tls* t = tls();
    if (t->depth <= 0) return;
    int was = t->depth;
    t->depth -= 1;
    // Pops of names that were never stored change depth alone. With CLP_MAX_CMD_DEPTH + 1 pushes,
    // the first pop leaves stack as it is and the second removes its last name.
    if (was <= CLP_MAX_CMD_DEPTH && t->stored > 0) {
        t->stored -= 1;
        t->counter += 1;
    }
}

const char* clp_get_cmd_stack(int* counter) {
    clp_tls* t = tls();
    // The caller passes the counter from its last call; null says nothing has changed since. The
    // returned text belongs to the thread and is rewritten by a later call once the stack has
    // changed.
    if (*counter == t->counter) return nullptr;
    if (t->text_counter != t->counter || t->stack_text[0] == '\0') {
        // A name that would take the text to CLP_MAX_STACK_STRING bytes or
        // beyond is left out, with every name after it.
        size_t len = 0;
        t->stack_text[0] = '\0';
        for (int i = 0; i < t->stored; ++i) {
            const char* name = t->stack[i] != nullptr ? t->stack[i] : "";
            size_t k = std::strlen(name);
            // The + 1 is the colon behind each name: "a" and "b" give "a:b:".
            if (len + k + 1 >= CLP_MAX_STACK_STRING) break;
            std::memcpy(t->stack_text + len, name, k);
            len += k;
            t->stack_text[len++] = ':';
            t->stack_text[len] = '\0';
        }
        t->text_counter = t->counter;
    }
    *counter = t->counter;
    return t->stack_text;
}

// ---- History log ------------------------------------------------------------

namespace {

// "%Y:%m:%d:%H:%M:%S." and the milliseconds.
std::string time_stamp() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm {};
    localtime_r(&secs, &tm);
    char date[64];
    if (strftime(date, sizeof(date), "%Y:%m:%d:%H:%M:%S.", &tm) == 0) date[0] = '\0';
    char out[96];
    std::snprintf(out, sizeof(out), "%s%03d", date, static_cast<int>(tv.tv_usec / 1000));
    return out;
}

bool history_wanted() {
    char path[KS_PATH_BUF_SIZE];
    // History is switched on by the mere existence of this path; its content is not read.
    ks_host_config_dir(path, "collect_history");
    struct stat st {};
    return nt_stat(path, &st) == 0;
}

// Every command of the host appends here: a line goes in whole or not at all
// (the file is made as fopen makes it, for every user's commands). A link in
// its place is not followed: it would have the line appended to whatever it
// names.
void append_history(const std::string& line) {
    char path[KS_PATH_BUF_SIZE];
    ks_hostdata_dir(path, "log", "torvane_history");
    const int fd = place_open(path, O_WRONLY | O_APPEND | O_CREAT, 0666, k_place_shared_file);
    // Logging is best effort: a failed open or write is ignored and the command goes on.
    if (fd < 0) return;
    (void)logappend_write(fd, line, 0);
    close(fd);
}

std::string current_dir() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
    return cwd;
}

// One flag for each of the two collectors, both asking once per process: a path created or removed
// after the first call changes nothing for them. clp_log_cl_args asks anew each time.
std::once_flag g_datai_once;
std::once_flag g_datas_once;
bool g_datai_wanted = false;
bool g_datas_wanted = false;

void collect_data(const char* name, const char* value) {
    std::string line = time_stamp();
    line += ' ';
    line += name != nullptr ? name : "";
    line += " '";
    line += value != nullptr ? value : "";
    line += "': ";
    line += current_dir();
    line += " \n";
    append_history(line);
}

}  // namespace

void clp_log_cl_args(const char* name, int argc, char** argv) {
    // The text is kept in the thread's buffer for clp_get_command, whether or not history is
    // wanted.
    char* text = tls()->command;
    // The program name is whatever the starter of the process chose: it is
    // cut to fit the 257-byte text instead of being trusted to.
    size_t len = 0;
    if (name != nullptr) {
        len = std::strlen(name);
        if (len > CLP_MAX_COMMAND - 1) len = CLP_MAX_COMMAND - 1;
        std::memcpy(text, name, len);
    }
    text[len] = '\0';
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        size_t k = std::strlen(argv[i]);
        // The 3 covers the space and two quotes. The first argument that does not fit ends the
        // text, so no argument is cut in the middle.
        if (len + k + 3 > CLP_MAX_COMMAND - 1) break;
        text[len++] = ' ';
        text[len++] = '\'';
        std::memcpy(text + len, argv[i], k);
        len += k;
        text[len++] = '\'';
        text[len] = '\0';
    }
    if (!history_wanted()) return;
    credutl_sid_t sid;
    char sid_text[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(sysutl_myusid(&sid), sid_text);
    const char* dash = std::strchr(sid_text, '-');
    std::string line = time_stamp();
    char head[CREDUTL_SID_STR_SIZE + 64];
    std::snprintf(head, sizeof(head), " (uid=%s) (pid=%d) ", dash != nullptr ? dash + 1 : "",
                  static_cast<int>(getpid()));
    line += head;
    line += text;
    line += ' ';
    std::string cwd = current_dir();
    if (!cwd.empty()) line += "in " + cwd + " ";
    line += '\n';
    append_history(line);
}

void clp_log_command(const char* name, clp_hdl_t hdl) {
    check_handle(hdl);
    clp_log_cl_args(name, hdl->argc, hdl->argv);
}

const char* clp_get_command() {
    const char* text = tls()->command;
    // Points into the calling thread's buffer, so the next clp_log_cl_args on this thread
    // overwrites it, and a command logged on another thread is not seen.
    return text[0] != '\0' ? text : "No command";
}

void clp_collectdatai(const char* name, int number) {
    std::call_once(g_datai_once, [] { g_datai_wanted = history_wanted(); });
    if (!g_datai_wanted) return;
    // Room for the longest case with a number: 1000 bytes of name, a space, a field of 20 and the
    // NUL make 1022. A number of 0 is left out of the value.
    char value[1100];
    if (number != 0)
        std::snprintf(value, sizeof(value), "%.1000s %20d", name != nullptr ? name : "", number);
    else
        std::snprintf(value, sizeof(value), "%s", name != nullptr ? name : "");
    collect_data(name, value);
}

void clp_collectdatas(const char* name, const char* text) {
    std::call_once(g_datas_once, [] { g_datas_wanted = history_wanted(); });
    if (!g_datas_wanted) return;
    // A null text ends up as empty quotes, as collect_data replaces it with an empty string.
    collect_data(name, text);
}
