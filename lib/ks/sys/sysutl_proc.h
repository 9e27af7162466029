// Process start of the system utilities: starting a program from an argument
// vector or a command line with the parent's standard handles (in GUI mode
// the child's output is captured and printed through the message layer),
// waiting for it and returning its exit status; running a command through the
// command interpreter; and an edit-and-apply loop over the user's editor.
//
// Programs start with posix_spawn from an argument vector, never through a
// shell line; the child gets the standard descriptors only (every other one
// is closed), the default signal dispositions and an empty signal mask.
// Starts are serialised by the module mutex, held (counted) while the child
// runs. Messages come from the "ks/sysutl" table (sysutl.h).
#pragma once

#include "lib/ks/msg/imsg_list.h"

// Listener events: just before the start, each interval while the program
// runs, and at the very end (code: 0 after a successful start, else the
// system error that ended it).
enum { SYSUTL_LISTENER_START = 1, SYSUTL_LISTENER_RUNNING = 2, SYSUTL_LISTENER_END = 3 };

typedef void (*sysutl_listener_proc_t)(int event, void* user_data, int code);

// A caller's listener; no events without a callback, no running events with
// an interval of 0 or less.
struct sysutl_listener_t {
    sysutl_listener_proc_t callback;
    void* user_data;
    int interval;  // milliseconds
};

// ---- Starting and waiting ----------------------------------------------------
// Each returns the child's exit status (128 + the signal number for a child a
// signal ended), or -1 when the program did not start: then *error and errno
// are ENOEXEC and "Can't exec ..." was printed. *error is 0 after a start.

// is_argv not 0: command is the program (searched as fileutl_expand_prog_pn
// does) and argv its null-terminated argument vector, argv[0] the name the
// child sees. is_argv 0: command is a command line (blanks at both ends are
// ignored), split into arguments as clp_parse_string does, "$NAME" and
// "${NAME}" of set variables expanded within each argument; argv is unused.
int sysutl_invoke_general_redirect(int is_argv, const char* command, char* const* argv, int* error);
int sysutl_invoke_general_redirect_with_listener(int is_argv, const char* command, char* const* argv,
                                                 const sysutl_listener_t* listener, int* error);
// The command-line form.
int sysutl_system_redirect(const char* command_line, int* error);
int sysutl_system_redirect_with_listener(const char* command_line, const sysutl_listener_t* listener, int* error);
// The argument-vector form without a listener.
int sysutl_invokev_redirect(const char* program, char* const* argv, int* error);

// ---- The command interpreter ---------------------------------------------------
// The command text is interpreted by the shell: callers never put outside
// input (file names, user texts) into it.

// Runs the interpreter with "-c" and command, waits and returns its exit
// status; -1 with errno when it cannot be started.
int sysutl_system_no_window(const char* command);
// The same without waiting: 0 once the process exists, else -1 with errno.
int sysutl_invoke_no_window_no_wait(const char* command);
// The interpreter's path (at most 1023 characters), its file name (at most
// 255) and its option "-c", through the pointers that are not null (texts that
// live for the process). Unless ignore_shell_var is set the variable SHELL
// names the interpreter; else, or when it is unset, "/bin/sh". 0, or 1 when
// SHELL was too long and the default had to be taken. Each setting of
// ignore_shell_var is computed once, under the module mutex.
int sysutl_get_shell_info(const char** path, const char** name, const char** option, int ignore_shell_var);

// ---- Editing -----------------------------------------------------------------

// apply(user, path): 0 when the edited file is accepted.
typedef int (*sysutl_apply_proc_t)(void* user, const char* path);

// Runs the editor (WINEDITOR, VISUAL or EDITOR, split into words, else "vi")
// on path until apply accepts the file: returns apply's last result, or 1 when
// the editor could not be started or a question was not answered yes. The
// confirm question (asked after each edit) and the retry question (after a
// refusal) are optional; this build has no prompting, so a question that is
// given counts as not answered.
int sysutl_edit_and_apply_until_ok(const char* path, const char* subsystem, const char* confirm, int confirm_default,
                                   const char* retry, int retry_default, void* user, sysutl_apply_proc_t apply);
// Writes the list into a new temporary file, runs sysutl_edit_and_apply_until_ok
// on it and removes the file; 1 (after "Unable to create temporary file") when
// the file cannot be made. A raise during the call removes the file and is
// passed on.
int sysutl_edit_content_from_imsg_list_and_apply_until_ok(imsg_list_t* list, const char* subsystem, const char* confirm,
                                                          const char* retry, void* user, sysutl_apply_proc_t apply);
