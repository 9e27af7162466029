// The message layer's calls as the libraries below it make them: each goes
// to the installed procedure, or answers as a process without the layer.
#include "lib/ks/thread/imsg_seam.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Installed by a static initializer of a library above, which may run
// before this file's: constinit, so that no later construction clears it.
constinit std::atomic<const imsg_seam_t*> g_seam{nullptr};

int print_alone(int kind, const void* table_or_format, int index, va_list args) {
    if (kind < IMSG_KIND_INFO || kind >= IMSG_KIND_SUPPRESSED) return 0;
    const char* format = nullptr;
    if (index == -1) {
        format = static_cast<const char*>(table_or_format);
    } else if (table_or_format != nullptr) {
        const imsg_msg_table_t* table = static_cast<const imsg_msg_table_t*>(table_or_format);
        if (index >= 0 && index < table->count) format = table->texts[index];
    }
    if (format == nullptr) return 0;
    FILE* stream = kind < IMSG_KIND_WARNING ? stdout : stderr;
    int saved = errno;
    vfprintf(stream, format, args);
    fflush(stream);
    errno = saved;
    return 0;
}

thread_local char t_error_text[256];

}  // namespace

const imsg_seam_t* imsg_seam_install(const imsg_seam_t* seam) {
    return g_seam.exchange(seam, std::memory_order_acq_rel);
}

int imsg_print(int kind, const void* table_or_format, int index, ...) {
    va_list args;
    va_start(args, index);
    int r = imsg_print_sharedv(kind, nullptr, table_or_format, index, args);
    va_end(args);
    return r;
}

int imsg_print_shared(int kind, const char* subsys, const void* table_or_format, int index, ...) {
    va_list args;
    va_start(args, index);
    int r = imsg_print_sharedv(kind, subsys, table_or_format, index, args);
    va_end(args);
    return r;
}

int imsg_print_sharedv(int kind, const char* subsys, const void* table_or_format, int index, va_list args) {
    const imsg_seam_t* seam = g_seam.load(std::memory_order_acquire);
    if (seam != nullptr) return seam->print_sharedv(kind, subsys, table_or_format, index, args);
    return print_alone(kind, table_or_format, index, args);
}

int imsg_should_trace(const char* subsys, int level) {
    const imsg_seam_t* seam = g_seam.load(std::memory_order_acquire);
    return seam != nullptr ? seam->should_trace(subsys, level) : 0;
}

int imsg_get_desired_verbosity() {
    const imsg_seam_t* seam = g_seam.load(std::memory_order_acquire);
    return seam != nullptr ? seam->get_desired_verbosity() : 0;
}

const char* imsg_strerror(long n) {
    const imsg_seam_t* seam = g_seam.load(std::memory_order_acquire);
    if (seam != nullptr) return seam->strerror(n);
    int saved = errno;
    // The GNU form: the text may be a constant rather than the buffer.
    const char* text = strerror_r(static_cast<int>(n), t_error_text, sizeof(t_error_text));
    if (text != t_error_text) snprintf(t_error_text, sizeof(t_error_text), "%s", text);
    errno = saved;
    return t_error_text;
}
