// Questions to the user: installed procedures, the dialog program torvprompt,
// or the console.
#include "lib/ks/sys/imsg_prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_catalog.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/sys/sysutl_proc.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntfile.h"

namespace {

// Indexes of the message layer's table.
enum {
    MSG_DEFAULT = 4,
    MSG_ACCEPT_DEFAULT = 5,
    MSG_AMBIGUOUS = 8,
    MSG_ANSWER_WITH = 9,
    MSG_YES = 10,
    MSG_NO = 11,
    MSG_ABORT = 12,
    MSG_PROCEED = 13,
};

// Size of one fgets piece, not a limit on an answer: imsg_read_answer joins pieces until it meets
// the newline.
const size_t k_read_piece = 128;
const size_t k_word_size = 128;
// Caps the item numbers handed to the dialog program: a list of 150 items is offered there as 1 to
// 100.
const int k_dialog_items = 100;
const int k_txt_list_numbers = 127;

// Guarded by the message lock.
imsg_prompt_procs_t g_procs = {};
// Set and cleared together with g_procs, and not 0 while procedures are installed.
long g_user = 0;

// Held from the console password read through the copy and the wiping of the typed text, so that
// two threads cannot share what nt_getpass returned.
tvthread_mutex_t g_password_lock = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

// Holds the message lock for a scope, so that the early returns in choose and in the console loops
// release it. It is not copyable, because a copy would unlock a second time.
class message_lock {
public:
    message_lock() { imsg_lock(); }
    ~message_lock() { imsg_unlock(); }
    message_lock(const message_lock&) = delete;
    message_lock& operator=(const message_lock&) = delete;
};

// A missing catalog text becomes "", so the result can go straight to fputs, strncmp and
// std::string.
const char* word(int index) {
    const char* w = imsg_catalog_text(_imsg_ks_msg_table_adr(), index);
    return w != nullptr ? w : "";
}

// How a prompt is answered, decided under the message lock.
enum route { ROUTE_NONE, ROUTE_PROC, ROUTE_DIALOG, ROUTE_CONSOLE };

// The procedure (when one applies) is copied out with the user value.
template <typename Proc>
route choose(Proc imsg_prompt_procs_t::*member, Proc* proc, long* user) {
    imsg_init_env();
    {
        // The lock covers this block alone. The procedure and its user value leave it as a
        // matching pair, and the caller runs the procedure unlocked, so a later
        // imsg_use_prompt_procs does not disturb a call already chosen.
        message_lock lock;
        // Tested before the procedures: a daemon gets no question even when procedures are
        // installed.
        if (imsg_am_daemon()) return ROUTE_NONE;
        // The installed set may be partial: a null member falls through to the dialog program or
        // the console for that kind of question.
        if (imsg_in_gui() && g_procs.*member != nullptr) {
            *proc = g_procs.*member;
            *user = g_user;
            return ROUTE_PROC;
        }
    }
    return ks_force_gui() ? ROUTE_DIALOG : ROUTE_CONSOLE;
}

// Pushes out pending stdout text before a prompt goes to stderr, so that earlier output appears
// ahead of the question.
void flush_before() {
    if (!imsg_io_interleave()) return;
    fflush(stdout);
    fflush(stderr);
}

void flush_after() {
    if (imsg_io_interleave()) fflush(stderr);
}

// strdup must not be given null; here null stays null and keeps its meaning of "no default".
char* dup_or_null(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// ---- The dialog program ------------------------------------------------------

// A private directory (0700) holding the output file (0600): the answer may
// be a password. Removed with everything in it when done.
class outfile {
public:
    // Stops at the first step that fails and leaves ok_ false. The destructor still runs then, and
    // removes what the buffers name.
    outfile() {
        if (fileutl_tmpdir(nullptr, "tvp", dir_, sizeof(dir_), 0700) != 0) return;
        FILE* f = fileutl_tmpfile_ext_opt(dir_, "ans", "txt", path_, sizeof(path_), 0, 0600);
        if (f == nullptr) return;
        // The file is needed by name alone: the dialog program writes it and read_outfile opens it
        // again.
        fclose(f);
        ok_ = true;
    }
    ~outfile() {
        // The file goes first because rmdir refuses a directory that is not empty. An empty buffer
        // means there is nothing to remove.
        if (path_[0] != '\0') nt_unlink(path_);
        if (dir_[0] != '\0') rmdir(dir_);
    }
    outfile(const outfile&) = delete;
    outfile& operator=(const outfile&) = delete;
    bool ok() const { return ok_; }
    const char* path() const { return path_; }

private:
    char dir_[1024] = "";
    char path_[1024] = "";
    bool ok_ = false;
};

// Runs torvprompt with kind and args; its exit status, or -1.
int run_dialog(const char* kind, const std::vector<std::string>& args) {
    char program[KS_PATH_BUF_SIZE];
    ks_product_tool_dir(program, "torvprompt");
    std::vector<std::string> words = {program, kind};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings of words, so words must not change or go away until the program
    // has finished. Taking &w[0] gives the writable pointer argv needs and is valid for an empty
    // string too.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int error = 0;
    return sysutl_invokev_redirect(program, argv.data(), &error);
}

// The whole output file as a new heap text, or null.
char* read_outfile(const char* path) {
    // An empty file gives "", which differs from the null of a failed open or read. The copy ends
    // at the first zero byte, if the file holds one.
    FILE* f = nt_fopen(path, "rb");
    if (f == nullptr) return nullptr;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    // Asked before fclose, after which the stream may no longer be used.
    bool failed = ferror(f) != 0;
    fclose(f);
    return failed ? nullptr : strdup(text.c_str());
}

// args must begin with "-prompt" and its text, since the output file option is inserted after two
// entries. On success the caller owns *answer; on the failure returns it is left unset.
int dialog_text(const char* kind, std::vector<std::string> args, char** answer) {
    outfile out;
    if (!out.ok()) return IMSG_ANSWER_NONE;
    // Turns {"-prompt", text, "-default", d} into {"-prompt", text, "-outfile", path, "-default",
    // d}.
    args.insert(args.begin() + 2, {"-outfile", out.path()});
    // A nonzero exit status counts as no answer, whatever the file holds by then.
    if (run_dialog(kind, args) != 0) return IMSG_ANSWER_NONE;
    char* text = read_outfile(out.path());
    if (text == nullptr) return IMSG_ANSWER_NONE;
    *answer = text;
    return IMSG_ANSWER_GIVEN;
}

// Every run of digits in the output file is one entry; with skip_after_colon
// (text lists) the rest of a line after "<number>:" is skipped. At most limit
// numbers, and never more than the list holds. Numbers that name no item
// (0, or above count when count is known) are dropped.
int dialog_list(std::vector<std::string> args, bool skip_after_colon, int limit, int count, int** answer) {
    outfile out;
    if (!out.ok()) return IMSG_ANSWER_NONE;
    args.insert(args.begin() + 2, {"-outfile", out.path()});
    // The exit status is not used: the output file decides. A file without a usable number gives
    // an empty list and IMSG_ANSWER_GIVEN.
    run_dialog("list", args);
    char* text = read_outfile(out.path());
    if (text == nullptr) return IMSG_ANSWER_NONE;
    // One place more than the largest list, for the closing 0. Since item numbers start at 1, 0
    // can mark the end.
    int* list = static_cast<int*>(calloc(IMSG_LIST_MAX + 1, sizeof(int)));
    if (list == nullptr) {
        free(text);
        return IMSG_ANSWER_NONE;
    }
    if (limit > IMSG_LIST_MAX) limit = IMSG_LIST_MAX;
    int n = 0;
    // For "3: item 7", newline, "12: x" the result is 3, 12 with skip_after_colon and 3, 7, 12
    // without it. The limit counts stored numbers, so dropped ones do not use it up.
    for (const char* p = text; *p != '\0' && n < limit;) {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Stops growing at nine digits, so the value fits an int: 12345678901 becomes
            // 123456789. The remaining digits are still consumed, or they would start a new entry.
            if (v < 100000000) v = v * 10 + (*p - '0');
            ++p;
        }
        // A negative count means the number of items is unknown, and then there is no upper check.
        // Duplicates are kept.
        if (v >= 1 && (count < 0 || v <= count)) list[n++] = static_cast<int>(v);
        if (skip_after_colon && *p == ':') {
            while (*p != '\0' && *p != '\n') ++p;
        }
    }
    list[n] = 0;
    free(text);
    *answer = list;
    return IMSG_ANSWER_GIVEN;
}

// The error range relies on the numeric order of the kinds, from IMSG_KIND_ERROR to
// IMSG_KIND_TRACE_NOPREFIX. Warnings are tested first, so they win wherever they stand in that
// order.
const char* dialog_type(int kind) {
    if (kind == IMSG_KIND_WARNING || kind == IMSG_KIND_WARNING_NOPREFIX) return "warning";
    if (kind >= IMSG_KIND_ERROR && kind <= IMSG_KIND_TRACE_NOPREFIX) return "error";
    return "ok";
}

// The proceed and yes-no dialogs; the exit status.
int choice_dialog(const char* what, int kind, const char* prompt, int mask, int dflt) {
    // Both values travel as comma-separated catalog words. The callers have already put the
    // default into the mask, so the default word is among the mask words.
    char dwords[k_word_size];
    char mwords[k_word_size];
    imsg_answer_words(dwords, sizeof(dwords), dflt);
    imsg_answer_words(mwords, sizeof(mwords), mask);
    return run_dialog(what, {"-prompt", prompt != nullptr ? prompt : "", "-type", dialog_type(kind), "-default", dwords,
                             "-mask", mwords});
}

// ---- Console ---------------------------------------------------------------

// Reads a line; IMSG_ANSWER_NONE when nothing could be read.
int read_line(char** answer) { return imsg_read_answer(nullptr, answer, stdin, 0); }

// The empty text is blank too, so pressing Enter alone selects the default in ask_words.
bool is_blank(const char* text) {
    for (; *text != '\0'; ++text)
        if (*text != ' ' && *text != '\t') return false;
    return true;
}

// The answer lower-cased without leading blanks.
std::string normalised(const char* answer) {
    while (*answer == ' ' || *answer == '\t') ++answer;
    // Trailing blanks stay, and since is_prefix compares every character of the answer, a word
    // followed by a blank does not match.
    char lower[k_word_size];
    strutl_cvt_case_string(answer, 0, sizeof(lower), lower);
    return lower;
}

// With the word "proceed", the answer "pro" matches and "proceeds" does not. An empty answer would
// match every word, which is why ask_words turns blank answers away first.
bool is_prefix(const std::string& answer, const char* w) { return strncmp(answer.c_str(), w, answer.size()) == 0; }

// Asks until one allowed word matches; words[i] with codes[i] when allowed[i].
int ask_words(const char* prompt, const char* shown, const char* const* words, const int* codes, const bool* counts,
              int n, const std::string& allowed_list, int dflt) {
    // Held across all repeats and while waiting for input, so the question and its explanations
    // stay one unit for code that takes this lock.
    message_lock lock;
    for (;;) {
        flush_before();
        fprintf(stderr, "%s [%s] ", prompt != nullptr ? prompt : "", shown);
        fflush(stderr);
        flush_after();
        char* answer = nullptr;
        int got = read_line(&answer);
        // Covers a failed read, end of input without a default (a given answer that is null) and a
        // blank line. Without the null test, end of input would not end the loop.
        if (got != IMSG_ANSWER_GIVEN || answer == nullptr || is_blank(answer)) {
            free(answer);
            return dflt;
        }
        std::string a = normalised(answer);
        free(answer);
        // The code is used when exactly one word matched. For example, "a" would be ambiguous
        // between two counted words that both begin with "a".
        int matches = 0;
        int code = dflt;
        for (int i = 0; i < n; ++i) {
            // A word that is not allowed neither matches nor makes an answer ambiguous.
            if (counts[i] && is_prefix(a, words[i])) {
                ++matches;
                code = codes[i];
            }
        }
        if (matches == 1) return code;
        if (matches > 1) fputs(word(MSG_AMBIGUOUS), stderr);
        fputs(word(MSG_ANSWER_WITH), stderr);
        fputs(allowed_list.c_str(), stderr);
        fputs("\n", stderr);
    }
}

// A decimal number with an optional sign at p; false when none stands there.
bool read_number(const char*& p, long* value) {
    // Works on a copy and moves p on success alone, so a lone "-" leaves p in place. Blanks are
    // not skipped: " 3" holds no number at its start.
    const char* q = p;
    bool negative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (*q < '0' || *q > '9') return false;
    // The same nine-digit cap as in dialog_list keeps the value, with either sign, within an int.
    long v = 0;
    for (; *q >= '0' && *q <= '9'; ++q)
        if (v < 100000000) v = v * 10 + (*q - '0');
    *value = negative ? -v : v;
    p = q;
    return true;
}

// The answer of a console list prompt: true to ask again, else *result set
// (and the list filled for an answer).
bool parse_list_answer(const char* answer, int count, int several, int* list, int* result) {
    const char* p = answer;
    long first;
    if (!read_number(p, &first)) return true;
    // A leading 0 cancels, even when several numbers are allowed and more follow.
    if (first == 0) {
        *result = IMSG_ANSWER_NONE;
        return false;
    }
    if (first < 0 || first > count) return true;
    if (!several) {
        list[0] = static_cast<int>(first);
        list[1] = 0;
        *result = IMSG_ANSWER_GIVEN;
        return false;
    }
    // Numbers separated by one character each, up to the first place where
    // no number stands; the list never holds more than its room.
    int n = 0;
    // Starts over at the first number, so the loop handles it like the others. With count 5, "1,3
    // 5" gives 1, 3, 5, but "1, 3" gives 1 alone: after the comma is stepped over, a blank stands
    // where a number should.
    p = answer;
    long v;
    while (read_number(p, &v)) {
        // One number above count, or a negative one, rejects the whole answer. What was stored so
        // far does not matter, because the next try fills the list from its start.
        if (v < 0 || v > count) return true;
        // Numbers beyond the room are still read and checked, but not stored. n is at most
        // IMSG_LIST_MAX, so the closing 0 fits in the extra place.
        if (n < IMSG_LIST_MAX) list[n++] = static_cast<int>(v);
        list[n] = 0;
        // Must come before the step over the separator, which would otherwise move p past the end
        // of the text.
        if (*p == '\0') break;
        ++p;
    }
    *result = IMSG_ANSWER_GIVEN;
    return false;
}

}  // namespace

void imsg_use_prompt_procs(const imsg_prompt_procs_t* procs, long user) {
    imsg_init_env();
    message_lock lock;
    // Null procs or a user value of 0 removes the installed set. The structure is copied, so the
    // caller need not keep its own.
    if (procs != nullptr && user != 0) {
        g_procs = *procs;
        g_user = user;
    } else {
        g_procs = {};
        g_user = 0;
    }
}

int imsg_read_answer(const char* dflt, char** answer, FILE* in, int multi_line) {
    *answer = nullptr;
    std::string text;
    char piece[k_read_piece];
    bool failed = false;
    for (;;) {
        // Cleared so that an EINTR left over from an earlier call is not mistaken for an
        // interrupted read.
        errno = 0;
        if (fgets(piece, sizeof(piece), in) == nullptr) {
            if (ferror(in) && errno == EINTR) {
                // The error mark must be cleared before reading on, or ferror would stay true.
                // Text gathered so far is kept.
                clearerr(in);
                continue;
            }
            failed = ferror(in) != 0;
            break;
        }
        text += piece;
        size_t len = text.size();
        // No newline yet: the line is longer than one piece, or it is the last line of input
        // without a newline. In the second case the next fgets reports the end and the text is
        // kept.
        if (len == 0 || text[len - 1] != '\n') continue;
        if (!multi_line) {
            text.pop_back();
            break;
        }
        // A line holding "." alone ends the answer, which ends before it.
        size_t start = text.rfind('\n', len - 2);
        start = start == std::string::npos ? 0 : start + 1;
        // For "ab", newline, ".", newline (length 5) the search from index 3 finds the newline at
        // 2, start is 3, and the answer becomes "ab" with its newline. For a lone newline, len - 2
        // wraps to npos, start becomes 1 and the empty rest does not match.
        if (text.compare(start, std::string::npos, ".\n") == 0) {
            text.resize(start);
            break;
        }
    }
    // A read error after some text still gives that text. An empty answer, whether from Enter, an
    // immediate "." or end of input, is replaced by the default; without a default *answer is null
    // although IMSG_ANSWER_GIVEN is returned.
    if (failed && text.empty()) return IMSG_ANSWER_NONE;
    *answer = text.empty() ? dup_or_null(dflt) : strdup(text.c_str());
    return IMSG_ANSWER_GIVEN;
}

void imsg_answer_words(char* dest, size_t size, int bits) {
    std::string out;
    const struct {
        int bit;
        int index;
    } order[] = {{IMSG_ABORT, MSG_ABORT}, {IMSG_PROCEED, MSG_PROCEED}, {IMSG_YES, MSG_YES}, {IMSG_NO, MSG_NO}};
    // The order is fixed by the table and not by the bits: IMSG_YES | IMSG_ABORT gives the abort
    // word, a comma, then the yes word. Other bits are ignored, and no bits give an empty text.
    for (const auto& o : order) {
        if (!(bits & o.bit)) continue;
        if (!out.empty()) out += ",";
        out += word(o.index);
    }
    strutl_cpy_buf(dest, out.c_str(), size);
}

int imsg_prompt_text(const char* prompt, const char* dflt, int multi_line, char** answer) {
    // Declared from the structure member, so the local pointer keeps the type that choose expects
    // when the member changes.
    decltype(imsg_prompt_procs_t::text) proc = nullptr;
    long user = 0;
    switch (choose(&imsg_prompt_procs_t::text, &proc, &user)) {
    case ROUTE_NONE: return IMSG_ANSWER_NONE;
    case ROUTE_PROC: return proc(prompt, dflt, multi_line, answer, user);
    case ROUTE_DIALOG: {
        std::vector<std::string> args = {"-prompt", prompt != nullptr ? prompt : ""};
        if (multi_line) args.push_back("-multi_line");
        // Left out for null, so the dialog program can tell "no default" from an empty default.
        if (dflt != nullptr) args.insert(args.end(), {"-default", dflt});
        return dialog_text("text", args, answer);
    }
    case ROUTE_CONSOLE: break;
    }
    // Taken after the route is decided: procedures and the dialog program run without this lock,
    // while the console holds it until the answer is read.
    message_lock lock;
    flush_before();
    if (multi_line && dflt != nullptr) {
        imsg_print(IMSG_KIND_INFO, _imsg_ks_msg_table_adr(), MSG_DEFAULT);
        fprintf(stderr, "%s\n", dflt);
        std::string p = prompt != nullptr ? prompt : "";
        // One closing newline is dropped, so that the prompt does not end its line before the
        // message that follows.
        if (!p.empty() && p.back() == '\n') p.pop_back();
        fputs(p.c_str(), stderr);
        imsg_print(IMSG_KIND_INFO, _imsg_ks_msg_table_adr(), MSG_ACCEPT_DEFAULT);
    } else {
        fputs(prompt != nullptr ? prompt : "", stderr);
        if (dflt != nullptr) fprintf(stderr, " [%s] ", dflt);
    }
    fflush(stderr);
    flush_after();
    return imsg_read_answer(dflt, answer, stdin, multi_line);
}

int imsg_prompt_password(const char* prompt, char** answer) {
    decltype(imsg_prompt_procs_t::password) proc = nullptr;
    long user = 0;
    switch (choose(&imsg_prompt_procs_t::password, &proc, &user)) {
    case ROUTE_NONE: return IMSG_ANSWER_NONE;
    case ROUTE_PROC: return proc(prompt, answer, user);
    case ROUTE_DIALOG: return dialog_text("password", {"-prompt", prompt != nullptr ? prompt : ""}, answer);
    case ROUTE_CONSOLE: break;
    }
    tvthread_lock_guard guard(&g_password_lock);
    char* typed = nt_getpass(prompt != nullptr ? prompt : "");
    *answer = typed != nullptr ? strdup(typed) : nullptr;
    if (typed != nullptr) memset(typed, 0, strlen(typed));
    // Null covers both a failed read and a failed copy. An empty password is an answer.
    return *answer != nullptr ? IMSG_ANSWER_GIVEN : IMSG_ANSWER_NONE;
}

int imsg_prompt_file(const char* prompt, const char* dflt, const char* dir, const char* pattern, char** answer) {
    decltype(imsg_prompt_procs_t::file) proc = nullptr;
    long user = 0;
    switch (choose(&imsg_prompt_procs_t::file, &proc, &user)) {
    case ROUTE_NONE: return IMSG_ANSWER_NONE;
    case ROUTE_PROC: return proc(prompt, dflt, dir, pattern, answer, user);
    case ROUTE_DIALOG: {
        std::vector<std::string> args = {"-prompt", prompt != nullptr ? prompt : ""};
        if (pattern != nullptr) args.insert(args.end(), {"-pattern", pattern});
        if (dflt != nullptr) args.insert(args.end(), {"-default", dflt});
        if (dir != nullptr) args.insert(args.end(), {"-directory", dir});
        return dialog_text("file", args, answer);
    }
    case ROUTE_CONSOLE: break;
    }
    // The console form has no use for dir and pattern: any text typed is accepted as the name.
    message_lock lock;
    flush_before();
    fputs(prompt != nullptr ? prompt : "", stderr);
    if (dflt != nullptr) fprintf(stderr, " [%s]", dflt);
    fputs(" ", stderr);
    fflush(stderr);
    flush_after();
    return imsg_read_answer(dflt, answer, stdin, 0);
}

int imsg_prompt_list(const char* prompt, const char* const* items, void* arg, int several, int** answer) {
    decltype(imsg_prompt_procs_t::list) proc = nullptr;
    long user = 0;
    int count = 0;
    while (items != nullptr && items[count] != nullptr) ++count;
    switch (choose(&imsg_prompt_procs_t::list, &proc, &user)) {
    case ROUTE_NONE: return IMSG_ANSWER_NONE;
    case ROUTE_PROC: return proc(prompt, items, arg, several, answer, user);
    case ROUTE_DIALOG: {
        std::string numbers;
        // Builds "1,2,3" for three items. The dialog program receives these numbers and not the
        // item texts.
        for (int i = 1; i <= count && i <= k_dialog_items; ++i) {
            if (i > 1) numbers += ",";
            numbers += std::to_string(i);
        }
        std::vector<std::string> args = {"-prompt", prompt != nullptr ? prompt : "", "-items", numbers};
        if (several) args.push_back("-choices");
        args.push_back("-prefer_gui");
        return dialog_list(args, false, IMSG_LIST_MAX, count, answer);
    }
    case ROUTE_CONSOLE: break;
    }
    // Allocated once and refilled by each try. It passes to the caller with *answer on success and
    // is freed on the other ways out.
    int* list = static_cast<int*>(calloc(IMSG_LIST_MAX + 1, sizeof(int)));
    if (list == nullptr) return IMSG_ANSWER_NONE;
    message_lock lock;
    for (;;) {
        flush_before();
        fprintf(stderr, "%s\n\n", prompt != nullptr ? prompt : "");
        for (int i = 0; i < count; ++i) fprintf(stderr, "%d)\t%s\n", i + 1, items[i]);
        fprintf(stderr, "\nEnter a value from 1-%d, 0 to Cancel: \n", count);
        fflush(stderr);
        flush_after();
        char* line = nullptr;
        // End of input comes back as a null line, since read_line has no default; returning here
        // keeps the loop from asking forever.
        if (read_line(&line) != IMSG_ANSWER_GIVEN || line == nullptr) {
            free(line);
            free(list);
            return IMSG_ANSWER_NONE;
        }
        int result = IMSG_ANSWER_NONE;
        bool again = parse_list_answer(line, count, several, list, &result);
        free(line);
        if (again) {
            fputs("\n\n", stderr);
            continue;
        }
        // A cancel: *answer is left as it was.
        if (result != IMSG_ANSWER_GIVEN) {
            free(list);
            return result;
        }
        *answer = list;
        return result;
    }
}

int imsg_prompt_txt_list(const char* prompt, const char* items_file, int several, int** answer) {
    // Does not go through choose, because no installed procedure is consulted for this kind of
    // list; the daemon test is therefore repeated here.
    imsg_init_env();
    if (imsg_am_daemon()) return IMSG_ANSWER_NONE;
    if (!ks_force_gui() && !ks_cte_dynamic()) {
        // No console form: an empty choice.
        int* list = static_cast<int*>(calloc(IMSG_LIST_MAX + 1, sizeof(int)));
        // calloc has zeroed the list, so it ends at its first entry.
        if (list == nullptr) return IMSG_ANSWER_NONE;
        *answer = list;
        return IMSG_ANSWER_GIVEN;
    }
    std::vector<std::string> args = {"-prompt", prompt != nullptr ? prompt : "", "-dfile",
                                     items_file != nullptr ? items_file : ""};
    if (several) args.push_back("-choices");
    args.push_back("-prefer_gui");
    // The items are in a file that is not read here, so their number is passed as unknown (-1).
    // Skipping after the colon keeps digits inside an item's text from counting as choices.
    return dialog_list(args, true, k_txt_list_numbers, -1, answer);
}

int imsg_prompt_proceed(int kind, const char* prompt, int mask, int dflt) {
    if (!(mask & (IMSG_ABORT | IMSG_PROCEED))) mask = IMSG_ABORT | IMSG_PROCEED;
    // An unusable default falls back to abort when the mask allows it, else to proceed: mask
    // IMSG_PROCEED with default IMSG_YES gives IMSG_PROCEED.
    if (dflt != IMSG_ABORT && dflt != IMSG_PROCEED) dflt = (mask & IMSG_ABORT) ? IMSG_ABORT : IMSG_PROCEED;
    // Makes the default an allowed answer, so the word shown in brackets can also be typed.
    mask |= dflt;
    decltype(imsg_prompt_procs_t::proceed) proc = nullptr;
    long user = 0;
    switch (choose(&imsg_prompt_procs_t::proceed, &proc, &user)) {
    // Without anyone to ask the result is abort, even when the default is proceed.
    case ROUTE_NONE: return IMSG_ABORT;
    case ROUTE_PROC: return proc(kind, prompt, mask, dflt, user);
    // Every nonzero status means abort, including the -1 of a program that could not be run.
    case ROUTE_DIALOG: return choice_dialog("proceed", kind, prompt, mask, dflt) == 0 ? IMSG_PROCEED : IMSG_ABORT;
    case ROUTE_CONSOLE: break;
    }
    bool abort_counts = (mask & IMSG_ABORT) || !(mask & IMSG_PROCEED);
    bool proceed_counts = (mask & IMSG_PROCEED) != 0;
    // words, codes and counts are parallel: ask_words uses one index for all three, so their order
    // must stay the same.
    const char* words[] = {word(MSG_ABORT), word(MSG_PROCEED)};
    const int codes[] = {IMSG_ABORT, IMSG_PROCEED};
    const bool counts[] = {abort_counts, proceed_counts};
    std::string allowed;
    if (abort_counts) allowed += words[0];
    if (abort_counts && proceed_counts) allowed += ", ";
    if (proceed_counts) allowed += words[1];
    return ask_words(prompt, dflt == IMSG_ABORT ? words[0] : words[1], words, codes, counts, 2, allowed, dflt);
}

int imsg_prompt_yes_no(int kind, const char* prompt, int mask, int dflt) {
    if (!(mask & (IMSG_ABORT | IMSG_YES | IMSG_NO))) mask = IMSG_ABORT | IMSG_YES | IMSG_NO;
    // The fallback prefers yes, then no, then abort, unlike imsg_prompt_proceed, which prefers
    // abort.
    if (dflt != IMSG_ABORT && dflt != IMSG_YES && dflt != IMSG_NO)
        dflt = (mask & IMSG_YES) ? IMSG_YES : (mask & IMSG_NO) ? IMSG_NO : IMSG_ABORT;
    mask |= dflt;
    decltype(imsg_prompt_procs_t::yes_no) proc = nullptr;
    long user = 0;
    switch (choose(&imsg_prompt_procs_t::yes_no, &proc, &user)) {
    case ROUTE_NONE: return IMSG_ABORT;
    case ROUTE_PROC: return proc(kind, prompt, mask, dflt, user);
    case ROUTE_DIALOG: {
        int status = choice_dialog("yes_no", kind, prompt, mask, dflt);
        // Only 0 and 1 are answers; any other status, -1 for a failed start included, means abort.
        return status == 0 ? IMSG_YES : status == 1 ? IMSG_NO : IMSG_ABORT;
    }
    case ROUTE_CONSOLE: break;
    }
    bool yes = (mask & IMSG_YES) != 0;
    bool no = (mask & IMSG_NO) != 0;
    bool abort_counts = (mask & IMSG_ABORT) || !(yes || no);
    const char* words[] = {word(MSG_ABORT), word(MSG_YES), word(MSG_NO)};
    const int codes[] = {IMSG_ABORT, IMSG_YES, IMSG_NO};
    const bool counts[] = {abort_counts, yes, no};
    std::string allowed;
    if (abort_counts) allowed += words[0];
    // Each separator is written when a word stands before it and another follows, so yes and no
    // without abort give the two words with one comma and no leading one.
    if (abort_counts && yes) allowed += ", ";
    if (yes) allowed += words[1];
    if (no && (abort_counts || yes)) allowed += ", ";
    if (no) allowed += words[2];
    const char* shown = dflt == IMSG_YES ? words[1] : dflt == IMSG_NO ? words[2] : words[0];
    return ask_words(prompt, shown, words, codes, counts, 3, allowed, dflt);
}
