// Message formatting: a message (table and index) or a plain format with its
// arguments into a caller's buffer, the scoped and growing forms, the
// positional formatter and the capture log.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_catalog.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/str/strutl.h"
#include "lib/nt/ntutil.h"

namespace {

// Under the message lock.
bool g_taggable = false;
bool g_capture_scope = false;
bool g_capture_enabled = false;
char g_capture_name[1024] = "";

struct lock_holder {
    lock_holder() { imsg_lock(); }
    ~lock_holder() { imsg_unlock(); }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;
};

// Appends one line to the capture log. Trace and log files are private to
// their user: the file is created 0600. A file that cannot be opened is
// skipped without a message. Under the message lock.
void capture_append(const char* line) {
    int fd = open(g_capture_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "a");
    if (!f) {
        close(fd);
        return;
    }
    fputs(line, f);
    fclose(f);
}

void capture_message(const imsg_msg_table_t* table, int index) {
    size_t need = strlen(table->catalog ? table->catalog : "") + strlen(table->module ? table->module : "") +
                  strlen(table->texts[index] ? table->texts[index] : "") + 40;
    std::unique_ptr<char[]> line(new char[need]);
    strutl_snprintf(line.get(), need, "%s : %s : %d : %s\n", table->catalog, table->module,
                    static_cast<int>(table->numbers[index]), table->texts[index]);
    capture_append(line.get());
}

}  // namespace

void imsg_capture_log_init() {
    char value[1024];
    size_t len = 0;
    const char* v = nt_getenv("TORVANE_IMSG_CAPTURE_LOG", value, sizeof(value), &len);
    if (!v || v[0] == '\0') return;
    // A name that does not fit is not cut to some other file's name.
    int n = strutl_snprintf(g_capture_name, sizeof(g_capture_name), "%s.%d", v, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(g_capture_name) || len > sizeof(value)) {
        g_capture_name[0] = '\0';
        return;
    }
    g_capture_enabled = true;
    capture_append("## library : subsys : msg ID : msg text\n");
}

int imsg_capture_log_enabled() {
    imsg_init_env();
    lock_holder hold;
    return g_capture_enabled;
}

int imsg_get_taggable() {
    lock_holder hold;
    return g_taggable;
}

int imsg_set_taggable(int value) {
    lock_holder hold;
    int old = g_taggable;
    g_taggable = value != 0;
    return old;
}

int imsg_get_capture_scope() {
    lock_holder hold;
    return g_capture_scope;
}

int imsg_set_capture_scope(int value) {
    lock_holder hold;
    int old = g_capture_scope;
    g_capture_scope = value != 0;
    return old;
}

// ---- The core ---------------------------------------------------------------

int imsg_vsnprintf_msg(char* buf, size_t size, const void* table_or_format, int index, va_list args) {
    imsg_init_env();
    const imsg_msg_table_t* table = nullptr;
    const char* format;
    if (index == -1) {
        format = static_cast<const char*>(table_or_format);
        if (!format) {
            imsg_print(IMSG_KIND_ERROR, _imsg_ks_msg_table_adr(), IMSG_MSG_NULL_MESSAGE, "vsprintf/NOMSG");
            return -1;
        }
    } else {
        table = static_cast<const imsg_msg_table_t*>(table_or_format);
        if (!table || index < 0 || index >= table->count) {
            imsg_print(IMSG_KIND_ERROR, _imsg_ks_msg_table_adr(), IMSG_MSG_BAD_TABLE, "vsprintf",
                       static_cast<long>(reinterpret_cast<intptr_t>(table)), index);
            return -1;
        }
        format = imsg_catalog_text(table, index);
    }

    bool tagged;
    bool capture;
    {
        lock_holder hold;
        tagged = g_taggable && imsg_ate_tagging_is_enabled();
        capture = g_capture_enabled && g_capture_scope && table;
    }
    // Size 0 means "no limit": the caller's buffer holds the whole text.
    size_t bound = size == 0 ? static_cast<size_t>(INT_MAX) : size;
    if (tagged) return imsg_format_tagged(buf, table, bound, index, format, args);
    if (capture) {
        lock_holder hold;
        capture_message(table, index);
    }
    if (imsg_positional_form(format) != IMSG_FORM_PLAIN) return imsg_format_message(format, buf, size, args);
    return strutl_vsnprintf(buf, bound, format, args);
}

int imsg_sprintf(char* buf, const void* table_or_format, int index, ...) {
    va_list args;
    va_start(args, index);
    int r = imsg_vsnprintf_msg(buf, 0, table_or_format, index, args);
    va_end(args);
    return r;
}

int imsg_vsprintf(char* buf, const void* table_or_format, int index, va_list args) {
    return imsg_vsnprintf_msg(buf, 0, table_or_format, index, args);
}

int imsg_snprintf(char* buf, size_t size, const void* table_or_format, int index, ...) {
    va_list args;
    va_start(args, index);
    int r = imsg_vsnprintf_taggable(IMSG_TAGGABLE, buf, size, table_or_format, index, args);
    va_end(args);
    return r;
}

int imsg_snprintf_taggable(int type, char* buf, size_t size, const void* table_or_format, int index, ...) {
    va_list args;
    va_start(args, index);
    int r = imsg_vsnprintf_taggable(type, buf, size, table_or_format, index, args);
    va_end(args);
    return r;
}

// The whole formatting runs under the lock, so that no other thread formats
// inside this one's scopes. Each scope gets back the value it had, so that a
// scoped formatting nested in another leaves the outer one's scope alone.
int imsg_vsnprintf_taggable(int type, char* buf, size_t size, const void* table_or_format, int index, va_list args) {
    imsg_init_env();
    lock_holder hold;
    bool tagging_was = imsg_ate_tagging_is_enabled();
    bool taggable_was = g_taggable;
    bool capture_was = g_capture_scope;
    if (type == IMSG_TAGGABLE || type == IMSG_TAG_FORCED) g_taggable = true;
    if (type == IMSG_TAG_FORCED && !tagging_was) imsg_ate_enable_tagging();
    g_capture_scope = true;
    int r = imsg_vsnprintf_msg(buf, size, table_or_format, index, args);
    g_capture_scope = capture_was;
    if (type == IMSG_TAGGABLE || type == IMSG_TAG_FORCED) g_taggable = taggable_was;
    if (type == IMSG_TAG_FORCED && !tagging_was) imsg_ate_disable_tagging();
    return r;
}

// ---- Growing formatter --------------------------------------------------------

int imsg_dynamic_len_vsnprintf(char** text, int start_size, int max_size, const void* table_or_format, int index,
                               va_list args) {
    if (text) *text = nullptr;
    if (!text || start_size <= 0 || max_size < start_size) {
        if (imsg_should_trace(IMSG_SUBSYS, 1))
            fprintf(stderr, "imsg_dynamic_len_vsnprintf(): invalid sizes (start %d, max %d)\n", start_size, max_size);
        return -1;
    }
    float size = static_cast<float>(start_size);
    while (size <= static_cast<float>(max_size)) {
        int isize = static_cast<int>(size);
        char* buf = static_cast<char*>(malloc(static_cast<size_t>(isize)));
        if (!buf) {
            if (imsg_should_trace(IMSG_SUBSYS, 1))
                fprintf(stderr, "ERROR in imsg_dynamic_len_vsnprintf(): cannot allocate a string of size %d\n", isize);
            return -1;
        }
        va_list copy;
        va_copy(copy, args);
        int r = imsg_vsnprintf_msg(buf, static_cast<size_t>(isize), table_or_format, index, copy);
        va_end(copy);
        if (r >= 0 && r < isize) {
            *text = buf;
            return r;
        }
        free(buf);
        // Our formatters give the length the text needs when it was cut, so a
        // negative result is a bad message or format: a larger buffer cannot
        // help, and the internal error has been reported.
        if (r < 0) return -1;
        size = static_cast<float>(r) + 1.0f;
    }
    if (imsg_should_trace(IMSG_SUBSYS, 1))
        fprintf(stderr,
                "Error, max buffer size %d passed to imsg_dynamic_len_vsnprintf() is not sufficient to hold "
                "the string.\n",
                max_size);
    return -1;
}

// Holds the lock for the whole call, so that the scopes it switches on reach
// no other thread's formatting.
int imsg_dynamic_len_snprintf(char** text, int start_size, int max_size, const void* table_or_format, int index, ...) {
    imsg_init_env();
    va_list args;
    va_start(args, index);
    lock_holder hold;
    bool taggable_was = g_taggable;
    bool capture_was = g_capture_scope;
    g_taggable = true;
    g_capture_scope = true;
    int r = imsg_dynamic_len_vsnprintf(text, start_size, max_size, table_or_format, index, args);
    g_capture_scope = capture_was;
    g_taggable = taggable_was;
    va_end(args);
    return r;
}

// ---- Prefixed formatting ------------------------------------------------------

int imsg_snprintf_type(char* buf, size_t size, int kind, const void* table_or_format, int index, ...) {
    imsg_init_env();
    ks_tls_block* block = ks_tls_get();
    char* prefix = block->imsg_type_prefix;
    {
        lock_holder hold;
        imsg_write_prefix(prefix, sizeof(block->imsg_type_prefix), kind, "");
    }
    if (strutl_cpy_buf(buf, prefix, size)) {
        imsg_print(IMSG_KIND_ERROR, _imsg_ks_msg_table_adr(), IMSG_MSG_BUFFER_TOO_SMALL);
        return -1;
    }
    size_t plen = strlen(buf);
    va_list args;
    va_start(args, index);
    int r = imsg_vsnprintf_msg(buf + plen, size - plen, table_or_format, index, args);
    va_end(args);
    return r;
}
