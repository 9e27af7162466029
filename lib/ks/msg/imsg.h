// The message layer: printing catalogued messages with output-kind prefixes,
// redirection of output kinds, tracing controls and message formatting. The
// output kinds, the print calls, the tracing test and imsg_strerror are
// declared in lib/ks/thread/imsg_seam.h, which the libraries below this layer
// call; this layer installs their work there when the program starts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/imsg_table.h"

// Types of imsg_snprintf_taggable: 2 taggable, 3 tags forced for one text.
enum { IMSG_TAGGABLE = 2, IMSG_TAG_FORCED = 3 };

// An output procedure receives (user pointer, text); it is not told the kind.
// The text is its own for the duration of the call (a copy per call), and the
// message lock is not held by the print path while it runs.
typedef void (*imsg_output_proc_t)(void* user, const char* text);

// The value that stands for the suppressing procedure in a procedure table.
#define IMSG_PROC_SUPPRESS (reinterpret_cast<imsg_output_proc_t>(static_cast<intptr_t>(-1)))

// One procedure for both information and errors (imsg_use_window).
struct imsg_window_t {
    imsg_output_proc_t proc;
    void* user;
};

typedef long (*imsg_clock_proc_t)(void* arg);

// ---- Output procedures ----------------------------------------------------
// Copies the first min(count, 11) procedures (kinds 0 upward) and sets the
// shared user pointer.
void imsg_set_redirect_procs(const imsg_output_proc_t* procs, int count, void* user);
// Copies min(count, 11) entries and the user pointer out; either may be null.
void imsg_get_redirect_procs(int count, imsg_output_proc_t* procs, void** user);
// Writes to the stream of the current kind; ignores the user pointer.
void imsg_append_proc_default(void* user, const char* text);
// Drops the text.
void imsg_append_proc_suppress(void* user, const char* text);
// Kinds 0-1 go to `info`, kinds 4-9 to `err` (through relays unless they are
// the default or suppressing procedure); kinds 2, 3 and 10 keep theirs.
void imsg_redirect_output(imsg_output_proc_t info, void* info_user, imsg_output_proc_t err, void* err_user);
void imsg_use_window(const imsg_window_t* window);
// Any of the four places may be null.
void imsg_get_redirect_info(imsg_output_proc_t* info, void** info_user, imsg_output_proc_t* err, void** err_user);
// True when the kind-0 procedure is not the default procedure.
int imsg_in_gui();

// ---- Settings -------------------------------------------------------------
// Each returns the previous value.
int imsg_output_subsys(int value);
int imsg_suppress_prefix(int value);
// Keeps the last component of path (null: "noname") and removes the first
// ".exe" (else ".EXE") from the caller's text in place. While this layer's own
// subsystem is traced at level 1, the name then goes to the command-line log.
void imsg_set_app_name(char* path);
// The command-line log (name, argument count, arguments) that
// imsg_set_app_name writes to: the command-line module (lib/ks/sys/clp.h)
// installs clp_log_cl_args when the program starts. Until a procedure is
// installed nothing is logged. Null removes it.
typedef void (*imsg_cl_log_proc_t)(const char* name, int argc, char** argv);
void imsg_set_cl_log_proc(imsg_cl_log_proc_t proc);
// A copy in the calling thread's block; valid until the thread's next call.
const char* imsg_get_app_name();
void imsg_set_clock_callback(imsg_clock_proc_t proc, void* arg);
// The stored procedure's result (called outside the lock); 0 with none.
long imsg_clock();
void imsg_starting_process();
// Reads the environment once; every operation of the layer calls it first.
void imsg_init_env();
// IMSG_IO_INTERLEAVE was set: streams are flushed around prompts.
int imsg_io_interleave();
// TORVANE_PRINT_WIN32_STATUS was set: error texts carry platform codes.
int imsg_print_win32_status();

// ---- Writing --------------------------------------------------------------
// Writes a text with style escapes; bold is shown on terminals only.
// Returns 0, or -1 when a write fails.
int imsg_fputs(const char* text, FILE* stream);
// Copies src without style escapes; dest may be src.
void imsg_strip_style_chars(char* dest, const char* src);

// ---- Tracing controls (the test: imsg_seam.h) ------------------------------
int imsg_set_trace_verbosity(int level);
// The list is referenced, not copied: it must stay valid.
void imsg_set_trace_subsys(const char* list);
// TRACE_VERBOSITY as a decimal number; 0 when unset or not a number.
int imsg_get_verbosity_ev();

// ---- Formatting -----------------------------------------------------------
// Size 0 means no limit; the result is the length the whole text needs (also
// when it was cut), or -1 for a bad table, index or format.
int imsg_vsnprintf_msg(char* buf, size_t size, const void* table_or_format, int index, va_list args);
// No size limit; no tagging or capture scope of their own.
int imsg_sprintf(char* buf, const void* table_or_format, int index, ...);
int imsg_vsprintf(char* buf, const void* table_or_format, int index, va_list args);
// As imsg_snprintf_taggable with type 2.
int imsg_snprintf(char* buf, size_t size, const void* table_or_format, int index, ...);
int imsg_snprintf_taggable(int type, char* buf, size_t size, const void* table_or_format, int index, ...);
int imsg_vsnprintf_taggable(int type, char* buf, size_t size, const void* table_or_format, int index, va_list args);
// Allocates the text (the caller frees it with free()); -1 and *text null when
// the sizes are invalid, max_size is too small or memory runs out.
int imsg_dynamic_len_snprintf(char** text, int start_size, int max_size, const void* table_or_format, int index, ...);
int imsg_dynamic_len_vsnprintf(char** text, int start_size, int max_size, const void* table_or_format, int index,
                               va_list args);
// The text behind the prefix of the output kind; returns the length of the
// message part, or -1 when the prefix does not fit.
int imsg_snprintf_type(char* buf, size_t size, int kind, const void* table_or_format, int index, ...);
// The positional formatter: inserts "%n!conv!" (n 1-9) or "%n$conv". Returns
// the length of the whole text (the buffer holds what fits), 0 on failure.
int imsg_format_message(const char* format, char* buf, size_t size, va_list args);
// A heap copy of format whose insert numbers count 32-bit argument slots (an
// I64 insert takes two); null with "too many directives" printed past slot 9.
char* imsg_renumber_inserts(const char* format);

int imsg_capture_log_enabled();
int imsg_get_taggable();
int imsg_set_taggable(int value);
int imsg_get_capture_scope();
int imsg_set_capture_scope(int value);

void ks_print_version();
void ks_sprint_version(char* buf);

// A library's version line, "<name padded to 33> <version> (<build date>)",
// printed on message kind 0 or written into buf.
void imsg_print_version_line(const char* name, const char* version, const char* date);
void imsg_sprint_version_line(char* buf, const char* name, const char* version, const char* date);

// ---- Event log, log file and daemon output -------------------------------
// Sends output to the event log (opened once, counted) while no log file is
// open; the error stream becomes the log destination and is returned.
FILE* imsg_start_log();
void imsg_end_log();
// Opens (or creates, 0600, never through a link) the log file, appends the
// header and returns the log destination: the file, or the error stream when
// the file cannot be had. Everything printed then goes only there.
FILE* imsg_start_log_file(const char* path);
FILE* imsg_open_log_file(int header, const char* path);
void imsg_end_log_file();
// Daemon mode: standard output and standard error go through a pipe whose
// lines a reader thread forwards, as warnings, to the event log or the log
// file. 0, or -1 with a message on the error stream.
int imsg_init_daemon();
// Daemon mode without the pipe: 0, or -1 when the event log cannot be opened.
int imsg_init_qur();
int imsg_am_daemon();
// Waits (at most 5 seconds) until the reader has forwarded what was written
// to the pipe so far; nothing outside daemon mode.
void imsg_drain_pipes();
void imsg_suspend_daemon_logging();
void imsg_resume_daemon_logging();
// 4 (information), 2 (warning) or 1 (error) for an output kind.
int imsg_nt_event_type(int kind);
void imsg_nt_set_category(const char* app_name);
// One event-log record (id 1024, the process user, the pid as its data);
// nonzero on success, 0 also when the event log is not open.
int imsg_report_event(int type, const char* text);
// Who the log-file header names: host and login name. The system services
// (lib/ks/sys) install sysutl_myhostname and sysutl_myloginname when the
// program starts; until then the header shows gethostname's name and no user.
typedef void (*imsg_log_names_proc_t)(char* host, size_t host_size, char* user, size_t user_size);
void imsg_set_log_names_proc(imsg_log_names_proc_t proc);

// ---- The message lock -----------------------------------------------------
// Recursive, owner-tracked, counted. The catalog cache and every process-wide
// setting of the message layer are guarded by it.
void imsg_lock();
void imsg_unlock();

// ---- Tagging (the tagging module) ----------------------------------------
// Tagging switch (read under the message lock).
void imsg_ate_enable_tagging();
void imsg_ate_disable_tagging();
int imsg_ate_tagging_is_enabled();
// The tagged form of a message within size (terminator included); returns the
// bytes written. table is null for a plain format.
int imsg_format_tagged(char* buf, const imsg_msg_table_t* table, size_t size, int index, const char* format,
                       va_list args);
