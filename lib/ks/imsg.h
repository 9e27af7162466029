// The message layer: printing catalogued messages with output-kind prefixes,
// redirection of output kinds, tracing controls and message formatting.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "lib/ks/imsg_table.h"

// Output kinds.
enum {
    IMSG_KIND_INFO = 0,
    IMSG_KIND_INFO_NOPREFIX = 1,
    IMSG_KIND_INFO2 = 2,
    IMSG_KIND_INFO2_NOPREFIX = 3,
    IMSG_KIND_WARNING = 4,
    IMSG_KIND_WARNING_NOPREFIX = 5,
    IMSG_KIND_ERROR = 6,
    IMSG_KIND_ERROR_NOPREFIX = 7,
    IMSG_KIND_TRACE = 8,
    IMSG_KIND_TRACE_NOPREFIX = 9,
    IMSG_KIND_SUPPRESSED = 10,
    IMSG_KIND_COUNT = 11,
};

// An output procedure receives (user pointer, text); it is not told the kind.
// The text is its own for the duration of the call.
typedef void (*imsg_output_proc_t)(void* user, const char* text);

// `table_or_format` is a message table, or with index -1 a format string.
int imsg_print(int kind, const void* table_or_format, int index, ...);
int imsg_print_shared(int kind, const char* subsys, const void* table_or_format, int index, ...);
int imsg_print_sharedv(int kind, const char* subsys, const void* table_or_format, int index,
                       va_list args);

void imsg_set_redirect_procs(const imsg_output_proc_t* procs, int count, void* user);
void imsg_get_redirect_procs(int count, imsg_output_proc_t* procs, void** user);
void imsg_append_proc_default(void* user, const char* text);
void imsg_append_proc_suppress(void* user, const char* text);

int imsg_output_subsys(int value);
int imsg_suppress_prefix(int value);
void imsg_set_app_name(char* path);
// The name in the calling thread's block; valid until the thread's next call.
const char* imsg_get_app_name();

int imsg_fputs(const char* text, FILE* stream);
void imsg_strip_style_chars(char* dest, const char* src);

// Tracing controls.
int imsg_should_trace(const char* subsys, int level);
int imsg_get_desired_verbosity();
int imsg_set_trace_verbosity(int level);
// The list is referenced, not copied: it must stay valid.
void imsg_set_trace_subsys(const char* list);
int imsg_get_verbosity_ev();

// Formatting. Size 0 means no limit; the result is the length the text needs,
// or -1 for a bad table, index or format.
int imsg_vsnprintf_msg(char* buf, size_t size, const void* table_or_format, int index, va_list args);
int imsg_sprintf(char* buf, const void* table_or_format, int index, ...);
int imsg_vsprintf(char* buf, const void* table_or_format, int index, va_list args);
int imsg_snprintf(char* buf, size_t size, const void* table_or_format, int index, ...);
int imsg_snprintf_taggable(int type, char* buf, size_t size, const void* table_or_format, int index, ...);
int imsg_vsnprintf_taggable(int type, char* buf, size_t size, const void* table_or_format, int index,
                            va_list args);
int imsg_snprintf_type(char* buf, size_t size, int kind, const void* table_or_format, int index, ...);

void ks_print_version();
void ks_sprint_version(char* buf);

// The message lock: recursive, owner-tracked, counted. The catalog cache and
// every process-wide setting of the message layer are guarded by it.
void imsg_lock();
void imsg_unlock();
