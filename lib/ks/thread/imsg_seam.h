// The message layer as the libraries below it reach it: printing catalogued
// messages, the tracing test and the text of a system error. The memory,
// thread and framework modules here and the string and container modules
// above call these; the message layer (lib/ks/msg) installs its work behind
// them when the program starts (see imsg_seam_install), and its own header
// imsg.h declares the rest of the layer.
//
// Until it is installed (a program that links no part of the message layer,
// or a static initializer that runs before the layer's own):
//  - a print writes the built-in text, its inserts filled as printf does, to
//    standard output for kinds 0-3 and standard error for kinds 4-9; kind 10
//    is dropped; no prefix, no catalog, no redirection;
//  - nothing is traced: imsg_should_trace gives 0 and
//    imsg_get_desired_verbosity 0;
//  - imsg_strerror gives the runtime's text of n.
#pragma once

#include <cstdarg>

#include "lib/ks/thread/imsg_table.h"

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

// ---- Printing -------------------------------------------------------------
// `table_or_format` is a message table, or with index -1 a format string.
// The integer result carries no status.
int imsg_print(int kind, const void* table_or_format, int index, ...);
// As imsg_print with the subsystem shown; null means the table's module name.
int imsg_print_shared(int kind, const char* subsys, const void* table_or_format, int index, ...);
int imsg_print_sharedv(int kind, const char* subsys, const void* table_or_format, int index, va_list args);

// ---- Tracing test ---------------------------------------------------------
// True when the verbosity is at least the level and the name is a whole item
// of the ":"-separated subsystem list ("*" alone selects every name).
int imsg_should_trace(const char* subsys, int level);
// Without the lock; 32767 while the environment has not been read.
int imsg_get_desired_verbosity();

// ---- System error texts ---------------------------------------------------
// The text of error number n in the calling thread's 256-byte buffer, valid
// until the thread's next call; never null. Runtime numbers (errno values)
// give the runtime's text, socket codes their catalogued text, anything else
// the number. With TORVANE_PRINT_WIN32_STATUS set at the message layer's
// initialisation (imsg_print_win32_status), the platform's error codes come
// first in brackets.
const char* imsg_strerror(long n);

// ---- The message layer's side ---------------------------------------------
// The work behind the calls above; each procedure has the contract of the
// call it serves.
struct imsg_seam_t {
    int (*print_sharedv)(int kind, const char* subsys, const void* table_or_format, int index, va_list args);
    int (*should_trace)(const char* subsys, int level);
    int (*get_desired_verbosity)();
    const char* (*strerror)(long n);
};
// Installs the message layer's procedures (the record must stay valid for
// the life of the process) and returns the record installed before; null
// puts back the answers of a process without the layer. Any thread may call,
// at any time.
const imsg_seam_t* imsg_seam_install(const imsg_seam_t* seam);
