// The print path of the message layer: output kinds and their prefixes, the
// output-procedure table with its redirection, the default procedure, the
// writing of texts with style escapes, and the one-time reading of the
// environment.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_catalog.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntutil.h"
#include "platform/timefmt.h"

namespace {

tvthread_mutex_t g_lock = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

const char k_noname[] = "noname";
const size_t k_env_size = 1024;
const size_t k_first_buf_size = 16384;
// Kind words come from the catalog: bound what a long translation may take.
const size_t k_word_size = 64;

std::atomic<bool> g_initialised{false};

// Everything below is guarded by the message lock.
bool g_initialising = false;
char* g_app_name = nullptr;  // null stands for "noname"
bool g_subsys_flag = false;
bool g_ok_flag = false;
bool g_suppress_prefix = false;
bool g_io_interleave = false;
bool g_win32_status = false;
FILE* g_out = nullptr;
FILE* g_err = nullptr;
int g_current_kind = 0;
char* g_out_buf = nullptr;
size_t g_out_size = 0;
bool g_out_buf_busy = false;
int g_dup_output = -1;  // -1: not read yet
imsg_clock_proc_t g_clock = nullptr;
void* g_clock_arg = nullptr;

// Read and written without the lock: the command-line log is installed once,
// when the program starts, by a static initializer of a library above, which
// may run before this file's: constinit, so that no later construction
// clears it.
constinit std::atomic<imsg_cl_log_proc_t> g_cl_log{nullptr};

imsg_output_proc_t g_procs[IMSG_KIND_COUNT] = {
    imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_default,
    imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_default,
    imsg_append_proc_default, imsg_append_proc_default, imsg_append_proc_suppress};
void* g_user = nullptr;

struct {
    imsg_output_proc_t info;
    void* info_user;
    imsg_output_proc_t err;
    void* err_user;
} g_window = {nullptr, nullptr, nullptr, nullptr};

enum { WORD_OK, WORD_WARNING, WORD_ERROR, WORD_SYSTEM, WORD_COUNT };
char g_print_words[WORD_COUNT][k_word_size] = {"Ok: ", "Warning: ", "Error: ", "System message: "};

// The value of an environment variable, or null when it is unset or empty.
const char* env_value(const char* name, char* buf, size_t size) {
    size_t len = 0;
    const char* v = nt_getenv(name, buf, size, &len);
    return (v && v[0] != '\0') ? v : nullptr;
}

const char* app_name() { return g_app_name ? g_app_name : k_noname; }

bool is_default(imsg_output_proc_t proc) { return proc == nullptr || proc == imsg_append_proc_default; }

bool is_suppress(imsg_output_proc_t proc) { return proc == imsg_append_proc_suppress || proc == IMSG_PROC_SUPPRESS; }

// The shape of a prefix: which fixed format and which kind word.
enum prefix_form { FORM_NONE, FORM_APP, FORM_APP_SUBSYS, FORM_TRACE, FORM_TRACE_SUBSYS };
struct prefix_choice {
    prefix_form form;
    const char* word;  // kind word behind the prefix, or ""
};

// Chooses the prefix of `kind` (before mapping); S is `with_subsys`. For an
// unknown kind the lock is released while the error is printed.
prefix_choice choose_prefix(int kind, bool with_subsys) {
    prefix_choice c{FORM_NONE, ""};
    if (g_suppress_prefix) return c;
    prefix_form app = with_subsys ? FORM_APP_SUBSYS : FORM_APP;
    switch (kind) {
    case IMSG_KIND_INFO:
        if (g_ok_flag) c = {app, g_print_words[WORD_OK]};
        break;
    case IMSG_KIND_INFO2:
        if (g_ok_flag) c = {app, ""};
        break;
    case IMSG_KIND_WARNING: c = {app, g_print_words[WORD_WARNING]}; break;
    case IMSG_KIND_ERROR: c = {app, g_print_words[WORD_ERROR]}; break;
    case IMSG_KIND_TRACE: c = {with_subsys ? FORM_TRACE_SUBSYS : FORM_TRACE, ""}; break;
    case IMSG_KIND_INFO_NOPREFIX:
    case IMSG_KIND_INFO2_NOPREFIX:
    case IMSG_KIND_WARNING_NOPREFIX:
    case IMSG_KIND_ERROR_NOPREFIX:
    case IMSG_KIND_TRACE_NOPREFIX:
    case IMSG_KIND_SUPPRESSED: break;
    default:
        imsg_unlock();
        imsg_print(IMSG_KIND_ERROR, _imsg_ks_msg_table_adr(), IMSG_MSG_UNKNOWN_KIND, kind, __FILE__, __LINE__);
        imsg_lock();
        c = {FORM_NONE, g_print_words[WORD_SYSTEM]};
        break;
    }
    return c;
}

// Writes the chosen prefix into buf within size; returns the length it needs.
// The kind word is copied as text, never used as a format: it may come from a
// catalog file.
int render_prefix(char* buf, size_t size, const prefix_choice& c, const char* time_text, const char* subsys) {
    int n = 0;
    switch (c.form) {
    case FORM_NONE:
        if (size > 0) buf[0] = '\0';
        break;
    case FORM_APP: n = strutl_snprintf(buf, size, "%s: ", app_name()); break;
    case FORM_APP_SUBSYS: n = strutl_snprintf(buf, size, "%s/%s: ", app_name(), subsys); break;
    case FORM_TRACE: n = strutl_snprintf(buf, size, ">>> %s (%s): ", time_text, app_name()); break;
    case FORM_TRACE_SUBSYS: n = strutl_snprintf(buf, size, ">>> %s (%s/%s): ", time_text, app_name(), subsys); break;
    }
    if (n < 0) return n;
    size_t word_len = strlen(c.word);
    if (static_cast<size_t>(n) < size) strutl_cpy_buf(buf + n, c.word, size - n);
    return n + static_cast<int>(word_len);
}

bool subsys_shown(const char* subsys) {
    return (g_subsys_flag || imsg_log_destination() != nullptr) && subsys && subsys[0] != '\0';
}

int map_kind(int kind) {
    if (kind == IMSG_KIND_INFO2 && g_procs[IMSG_KIND_INFO2] == imsg_append_proc_default) return IMSG_KIND_INFO;
    if (kind == IMSG_KIND_INFO2_NOPREFIX && g_procs[IMSG_KIND_INFO2_NOPREFIX] == imsg_append_proc_default)
        return IMSG_KIND_INFO_NOPREFIX;
    if (kind < 0 || kind >= IMSG_KIND_COUNT) return IMSG_KIND_ERROR;
    return kind;
}

bool dup_output() {
    if (g_dup_output < 0) {
        char buf[256];
        size_t len = 0;
        const char* s = nt_getenv("IMSG_DUP_OUTPUT", buf, sizeof(buf), &len);
        g_dup_output = strutl_atoi_range(s, INT_MIN, INT_MAX, 0) != 0 ? 1 : 0;
    }
    return g_dup_output != 0;
}

// A redirected procedure runs without the message lock while other threads
// print into the shared buffer, so it gets a text of its own. The thread's
// reusable copy serves the outermost call; a procedure that prints again
// gets a fresh copy for the nested call.
thread_local std::vector<char> t_proc_text;
thread_local int t_proc_depth = 0;

void call_unlocked(imsg_output_proc_t proc, void* user, const char* text) {
    size_t len = strlen(text) + 1;
    std::unique_ptr<char[]> nested;
    const char* copy;
    if (t_proc_depth == 0) {
        t_proc_text.assign(text, text + len);
        copy = t_proc_text.data();
    } else {
        nested.reset(new char[len]);
        memcpy(nested.get(), text, len);
        copy = nested.get();
    }
    ++t_proc_depth;
    imsg_unlock();
    proc(user, copy);
    imsg_lock();
    --t_proc_depth;
}

// Under the message lock.
void dispatch(int kind, imsg_output_proc_t proc, const char* text, void* user) {
    g_current_kind = kind;
    bool log_open = imsg_log_file_count() > 0;
    if (log_open || is_default(proc)) {
        imsg_append_proc_default(nullptr, text);
        return;
    }
    if (dup_output()) imsg_append_proc_default(nullptr, text);
    if (is_suppress(proc)) return;
    call_unlocked(proc, user, text);
}

void info_relay(void* /*user*/, const char* text) {
    imsg_lock();
    dispatch(IMSG_KIND_INFO, g_window.info, text, g_window.info_user);
    imsg_unlock();
}

void error_relay(void* /*user*/, const char* text) {
    imsg_lock();
    dispatch(IMSG_KIND_ERROR, g_window.err, text, g_window.err_user);
    imsg_unlock();
}

// The buffer a print formats into: the shared one, or one of its own for a
// print that starts while this thread's outer print is still formatting into
// the shared buffer (an internal error reported from inside the formatting).
struct out_buffer {
    char* data = nullptr;
    size_t size = 0;
    bool shared = false;

    void grow(size_t want) {
        char* p = static_cast<char*>(realloc(data, want));
        PFM_ASSERT(p != NULL);
        data = p;
        size = want;
        if (shared) {
            g_out_buf = data;
            g_out_size = size;
        }
    }
};

// Formats prefix and message into out; returns false when formatting gave a
// negative result (its internal error has been printed) and nothing is to be
// dispatched. Under the message lock.
bool format_output(out_buffer& out, const prefix_choice& prefix, const char* time_text, const char* subsys,
                   const void* table_or_format, int index, va_list args) {
    for (;;) {
        int plen = render_prefix(out.data, out.size, prefix, time_text, subsys);
        if (plen < 0) {
            if (imsg_should_trace(IMSG_SUBSYS, 1))
                fprintf(stderr, "prefix consumed entire buffer. (sz: %d).\n", static_cast<int>(out.size));
            return true;
        }
        if (static_cast<size_t>(plen) >= out.size) {
            // A prefix longer than the whole buffer: make room for it first.
            out.grow(static_cast<size_t>(plen) + out.size / 2 + 1);
            continue;
        }
        size_t room = out.size - static_cast<size_t>(plen);
        int old_taggable = imsg_set_taggable(1);
        int old_capture = imsg_set_capture_scope(1);
        va_list copy;
        va_copy(copy, args);
        int r = imsg_vsnprintf_msg(out.data + plen, room, table_or_format, index, copy);
        va_end(copy);
        imsg_set_capture_scope(old_capture);
        imsg_set_taggable(old_taggable);
        if (r < 0) return false;
        if (static_cast<size_t>(r) < room) return true;
        out.grow(out.size + out.size / 2 + 1);
    }
}

}  // namespace

// ---- The lock and initialisation ------------------------------------------

void imsg_lock() { tvthread_mutex_lock(&g_lock); }

int imsg_trylock() { return tvthread_mutex_trylock(&g_lock) == 0; }

tvthread_mutex_t* imsg_lock_mutex() { return &g_lock; }

FILE* imsg_out_stream() {
    tvthread_lock_guard guard(&g_lock);
    return g_out != nullptr ? g_out : stdout;
}

FILE* imsg_err_stream() {
    tvthread_lock_guard guard(&g_lock);
    return g_err != nullptr ? g_err : stderr;
}

void imsg_set_streams(FILE* out, FILE* err) {
    tvthread_lock_guard guard(&g_lock);
    g_out = out;
    g_err = err;
}

void imsg_set_ok_flag(int on) {
    tvthread_lock_guard guard(&g_lock);
    g_ok_flag = on != 0;
}

void imsg_unlock() { tvthread_mutex_unlock(&g_lock); }

void imsg_init_env() {
    if (g_initialised.load(std::memory_order_acquire)) return;
    imsg_lock();
    // A lookup made while initialising (the kind words) may come back here.
    if (g_initialised.load(std::memory_order_relaxed) || g_initialising) {
        imsg_unlock();
        return;
    }
    g_initialising = true;
    char buf[k_env_size];
    g_err = stderr;
    g_out = stdout;
    g_app_name = nullptr;
    if (env_value("PRINT_SUBSYS", buf, sizeof(buf))) g_subsys_flag = true;
    if (env_value("PRINT_SUBSYS_OK", buf, sizeof(buf))) g_subsys_flag = g_ok_flag = true;
    if (env_value("IMSG_IO_INTERLEAVE", buf, sizeof(buf))) g_io_interleave = true;
    if (env_value("TORVANE_PRINT_WIN32_STATUS", buf, sizeof(buf))) g_win32_status = true;
    const char* ate = env_value("TORVANE_ENABLE_ATE_MESSAGES", buf, sizeof(buf));
    if (ate && strutl_stricoll(ate, "True") == 0) imsg_ate_enable_tagging();
    imsg_capture_log_init();
    const imsg_msg_table_t* t = _imsg_ks_msg_table_adr();
    const int word_index[WORD_COUNT] = {IMSG_MSG_WORD_OK, IMSG_MSG_WORD_WARNING, IMSG_MSG_WORD_ERROR,
                                        IMSG_MSG_WORD_SYSTEM};
    for (int i = 0; i < WORD_COUNT; ++i) {
        const char* w = imsg_catalog_text(t, word_index[i]);
        if (w) strutl_cpy_buf(g_print_words[i], w, sizeof(g_print_words[i]));
    }
    g_initialising = false;
    g_initialised.store(true, std::memory_order_release);
    imsg_unlock();
}

int imsg_io_interleave() {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    return g_io_interleave;
}

int imsg_print_win32_status() {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    return g_win32_status;
}

// ---- Printing -------------------------------------------------------------

int imsg_layer_print_sharedv(int kind, const char* subsys, const void* table_or_format, int index, va_list args) {
    pfm_test_raise(nullptr);
    imsg_init_env();
    if (index == -1) {
        subsys = "";
    } else {
        const imsg_msg_table_t* table = static_cast<const imsg_msg_table_t*>(table_or_format);
        if (!table) {
            imsg_print(IMSG_KIND_ERROR, _imsg_ks_msg_table_adr(), IMSG_MSG_BAD_TABLE, "print_sharedv",
                       static_cast<long>(reinterpret_cast<intptr_t>(table)), index);
            return 0;
        }
        if (!subsys) subsys = table->module;
    }

    imsg_lock();
    bool with_subsys = subsys_shown(subsys);
    prefix_choice prefix = choose_prefix(kind, with_subsys);
    imsg_drain_pipes();
    char time_text[32] = "";
    if (kind == IMSG_KIND_TRACE) imsg_trace_time(time_text, sizeof(time_text));

    out_buffer out;
    if (!g_out_buf_busy) {
        if (!g_out_buf) {
            g_out_buf = static_cast<char*>(malloc(k_first_buf_size));
            char* out_buf_p = g_out_buf;
            PFM_ASSERT(out_buf_p != NULL);
            g_out_size = k_first_buf_size;
        }
        out.data = g_out_buf;
        out.size = g_out_size;
        out.shared = true;
        g_out_buf_busy = true;
    } else {
        out.grow(k_first_buf_size);
    }

    bool ok = format_output(out, prefix, time_text, subsys, table_or_format, index, args);
    // Formatting is over: the shared buffer may serve the next print as soon
    // as the lock is released, since a redirected procedure gets its own copy.
    if (out.shared) g_out_buf_busy = false;
    if (ok) {
        int mapped = map_kind(kind);
        dispatch(mapped, g_procs[mapped], out.data, g_user);
    }
    if (!out.shared) free(out.data);
    imsg_unlock();
    return 0;
}

void imsg_trace_time(char* buf, size_t size) { timefmt_local_fraction(nullptr, "%H:%M:%S", 3, buf, size); }

int imsg_write_prefix(char* buf, size_t size, int kind, const char* subsys) {
    char time_text[32] = "";
    if (kind == IMSG_KIND_TRACE) imsg_trace_time(time_text, sizeof(time_text));
    prefix_choice c = choose_prefix(kind, subsys_shown(subsys));
    return render_prefix(buf, size, c, time_text, subsys ? subsys : "");
}

// ---- Output procedures ----------------------------------------------------

void imsg_set_redirect_procs(const imsg_output_proc_t* procs, int count, void* user) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    for (int i = 0; i < count && i < IMSG_KIND_COUNT; ++i) g_procs[i] = procs[i];
    g_user = user;
}

void imsg_get_redirect_procs(int count, imsg_output_proc_t* procs, void** user) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    if (procs)
        for (int i = 0; i < count && i < IMSG_KIND_COUNT; ++i) procs[i] = g_procs[i];
    if (user) *user = g_user;
}

void imsg_append_proc_default(void* /*user*/, const char* text) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    FILE* stream;
    if (imsg_log_file_count() > 0 && imsg_log_destination())
        stream = imsg_log_destination();
    else
        stream = (g_current_kind >= 0 && g_current_kind <= IMSG_KIND_INFO2_NOPREFIX) ? g_out : g_err;
    // The event log takes the text only while no log file is open.
    if (imsg_log_file_count() == 0 && imsg_event_log_open()) {
        imsg_event_log_output(g_current_kind, text);
        return;
    }
    imsg_fputs(text, stream);
}

void imsg_append_proc_suppress(void* /*user*/, const char* /*text*/) {}

void imsg_redirect_output(imsg_output_proc_t info, void* info_user, imsg_output_proc_t err, void* err_user) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    g_window.info = info;
    g_window.info_user = info_user;
    g_window.err = err;
    g_window.err_user = err_user;
    imsg_output_proc_t i = (info == imsg_append_proc_default || is_suppress(info)) ? info : info_relay;
    imsg_output_proc_t e = (err == imsg_append_proc_default || is_suppress(err)) ? err : error_relay;
    g_procs[IMSG_KIND_INFO] = g_procs[IMSG_KIND_INFO_NOPREFIX] = i;
    for (int k = IMSG_KIND_WARNING; k <= IMSG_KIND_TRACE_NOPREFIX; ++k) g_procs[k] = e;
}

void imsg_use_window(const imsg_window_t* window) {
    if (window)
        imsg_redirect_output(window->proc, window->user, window->proc, window->user);
    else
        imsg_redirect_output(nullptr, nullptr, nullptr, nullptr);
}

void imsg_get_redirect_info(imsg_output_proc_t* info, void** info_user, imsg_output_proc_t* err, void** err_user) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    if (info) *info = g_window.info;
    if (info_user) *info_user = g_window.info_user;
    if (err) *err = g_window.err;
    if (err_user) *err_user = g_window.err_user;
}

int imsg_in_gui() {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    return g_procs[IMSG_KIND_INFO] != imsg_append_proc_default;
}

// ---- Settings -------------------------------------------------------------

int imsg_output_subsys(int value) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    int old = g_subsys_flag;
    g_subsys_flag = value != 0;
    return old;
}

int imsg_suppress_prefix(int value) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    int old = g_suppress_prefix;
    g_suppress_prefix = value != 0;
    return old;
}

void imsg_set_app_name(char* path) {
    imsg_init_env();
    char* logged = nullptr;
    {
        tvthread_lock_guard guard(&g_lock);
        stg_free(g_app_name);
        g_app_name = nullptr;
        if (path) {
            const char* sep = strutl_strrpbrk(path, "/\\");
            g_app_name = stg_strdup(sep ? sep + 1 : path);
            imsg_nt_set_category(app_name());
            char* ext = strstr(path, ".exe");
            if (!ext) ext = strstr(path, ".EXE");
            if (ext) memmove(ext, ext + 4, strlen(ext + 4) + 1);
        }
        if (imsg_should_trace(IMSG_SUBSYS, 1)) logged = strdup(app_name());
    }
    if (logged) {
        imsg_cl_log_proc_t log = g_cl_log.load(std::memory_order_acquire);
        if (log != nullptr) log(logged, 0, nullptr);
        free(logged);
    }
}

void imsg_set_cl_log_proc(imsg_cl_log_proc_t proc) { g_cl_log.store(proc, std::memory_order_release); }

const char* imsg_get_app_name() {
    imsg_init_env();
    ks_tls_block* block = ks_tls_get();
    stg_free(block->imsg_app_name);
    block->imsg_app_name = nullptr;
    {
        tvthread_lock_guard guard(&g_lock);
        block->imsg_app_name = stg_strdup(app_name());
    }
    return block->imsg_app_name ? block->imsg_app_name : "";
}

void imsg_set_clock_callback(imsg_clock_proc_t proc, void* arg) {
    imsg_init_env();
    tvthread_lock_guard guard(&g_lock);
    g_clock = proc;
    g_clock_arg = arg;
}

long imsg_clock() {
    imsg_clock_proc_t proc;
    void* arg;
    {
        imsg_init_env();
        tvthread_lock_guard guard(&g_lock);
        proc = g_clock;
        arg = g_clock_arg;
    }
    return proc ? proc(arg) : 0;
}

void imsg_starting_process() {}

// ---- Writing --------------------------------------------------------------

namespace {

// Length of the style escape at p (4), or 0 when p does not begin one.
int style_escape(const char* p, bool* bold_change, bool* bold_on) {
    if (p[0] != '\x01' || p[1] != '\x01') return 0;
    if (p[2] != '0' && p[2] != '1') return 0;
    if (p[3] != 'B' && p[3] != 'I' && p[3] != 'U') return 0;
    *bold_change = p[3] == 'B';
    *bold_on = p[2] == '1';
    return 4;
}

// ANSI bold stands in for the console's intensity attribute on terminals.
const char k_bold_on[] = "\x1b[1m";
const char k_bold_off[] = "\x1b[22m";

}  // namespace

int imsg_fputs(const char* text, FILE* stream) {
    if (!text || !stream) return -1;
    tvthread_lock_guard guard(&g_lock);
    bool tty = isatty(fileno(stream)) != 0;
    bool bold = false;
    bool failed = false;
    const char* run = text;
    const char* p = text;
    auto put = [&](const char* s, size_t n) {
        if (!failed && n > 0 && fwrite(s, 1, n, stream) != n) failed = true;
    };
    // Escapes are found byte by byte: byte 1 is never part of a multibyte
    // character, so runs between escapes can be written whole.
    while (*p != '\0' && !failed) {
        bool change = false;
        bool on = false;
        int n = style_escape(p, &change, &on);
        if (n == 0) {
            ++p;
            continue;
        }
        put(run, static_cast<size_t>(p - run));
        p += n;
        run = p;
        if (tty && change && on != bold) {
            if (stream != g_out && g_out) fflush(g_out);
            put(on ? k_bold_on : k_bold_off, strlen(on ? k_bold_on : k_bold_off));
            bold = on;
        }
    }
    put(run, static_cast<size_t>(p - run));
    // Leave the terminal as it was found.
    if (bold) put(k_bold_off, strlen(k_bold_off));
    if (fflush(stream) != 0) failed = true;
    return failed ? -1 : 0;
}

void imsg_strip_style_chars(char* dest, const char* src) {
    char* d = dest;
    const char* s = src;
    while (*s != '\0') {
        bool change = false;
        bool on = false;
        int n = style_escape(s, &change, &on);
        if (n > 0) {
            s += n;
            continue;
        }
        *d++ = *s++;
    }
    *d = '\0';
}

// ---- Version line -----------------------------------------------------------

namespace {
const char k_version_format[] = "%-*s %s (%s)\n";
const char k_lib_name[] = "rovirizera";
const char k_lib_version[] = "8.0.1.8";
const char k_lib_date[] = "Tue Sep 19 02:00:36 2017";
}  // namespace

void imsg_print_version_line(const char* name, const char* version, const char* date) {
    imsg_print(IMSG_KIND_INFO, k_version_format, -1, 33, name, version, date);
}

void imsg_sprint_version_line(char* buf, const char* name, const char* version, const char* date) {
    imsg_sprintf(buf, k_version_format, -1, 33, name, version, date);
}

void ks_print_version() { imsg_print_version_line(k_lib_name, k_lib_version, k_lib_date); }

void ks_sprint_version(char* buf) { imsg_sprint_version_line(buf, k_lib_name, k_lib_version, k_lib_date); }
