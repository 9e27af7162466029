// Internals shared by the message layer's sources; not for other modules.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/tvthread.h"

// The print path's own module name, shown by internal errors and traces.
#define IMSG_SUBSYS "ks/imsg"

// Indexes of the message layer's own table used by the print and format paths.
enum {
    IMSG_MSG_UNKNOWN_KIND = 0,
    IMSG_MSG_WORD_OK = 14,
    IMSG_MSG_WORD_WARNING = 15,
    IMSG_MSG_WORD_ERROR = 16,
    IMSG_MSG_WORD_SYSTEM = 17,
    IMSG_MSG_NULL_MESSAGE = 18,
    IMSG_MSG_BAD_TABLE = 19,
    IMSG_MSG_BUFFER_TOO_SMALL = 103,
};

// Writes the prefix of `kind` (the kind before mapping) into buf within size,
// the kind word included; subsys may be null or empty. Returns the length the
// whole prefix needs. For a kind outside 0-10 the unknown-kind error is
// printed first (with the message lock released once) and the prefix is
// "System message: ". Called with the message lock held.
int imsg_write_prefix(char* buf, size_t size, int kind, const char* subsys);

// The time of day of the trace prefix ("%H:%M:%S.mmm") in a 32-byte buffer.
void imsg_trace_time(char* buf, size_t size);

// Which insert syntax a format uses: the platform formatter's "%n!conv!",
// printf's "%n$conv", or plain printf.
enum { IMSG_FORM_PLAIN = 0, IMSG_FORM_BANG = 1, IMSG_FORM_DOLLAR = 2 };
int imsg_positional_form(const char* format);

// The capture log (imsg_format.cpp): opened and headed by imsg_init_env.
void imsg_capture_log_init();

// ---- Log destinations (imsg_log.cpp) ------------------------------------
int imsg_log_file_count();     // > 0 while a log file is open
FILE* imsg_log_destination();  // the log destination, or null
int imsg_event_log_open();     // true while the event log is open
// The default procedure's event-log branch: one record of the kind's type;
// 0, or -1 when the report failed.
int imsg_event_log_output(int kind, const char* text);

// ---- The print path's state for the log destinations (imsg_print.cpp) ----
tvthread_mutex_t* imsg_lock_mutex();
int imsg_trylock();  // 1 when the message lock was taken
FILE* imsg_out_stream();
FILE* imsg_err_stream();
void imsg_set_streams(FILE* out, FILE* err);
void imsg_set_ok_flag(int on);

// Indexes of the message layer's own table used by the log destinations.
enum {
    IMSG_MSG_LOG_HEADER = 71,
    IMSG_MSG_NO_EVENT_LOG = 72,
    IMSG_MSG_NO_PIPE = 73,
    IMSG_MSG_NO_DUP = 74,
    IMSG_MSG_NO_READER = 77,
};

// ---- The layer's work behind the calls of imsg_seam.h ----------------------
// imsg_install.cpp installs these when the program starts; each has the
// contract of the call it serves.
int imsg_layer_print_sharedv(int kind, const char* subsys, const void* table_or_format, int index, va_list args);
int imsg_layer_should_trace(const char* subsys, int level);
int imsg_layer_get_desired_verbosity();
const char* imsg_layer_strerror(long n);
