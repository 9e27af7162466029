// The start and the end of kesto_agent: the version options, the command
// line, the output procedures that hold messages until the view log and the
// trace exist, signal and exit handling, the hidden window that reacts to
// the end of the user's session, and the clean-up that unregisters the view
// when the agent ends. The program's main is kesto_agent_main.
#pragma once

#include <string>
#include <vector>

#include "lib/tbs/tbs_status.h"
#include "platform/hidden_window.h"

// The usage text after the program's path (it ends with a line feed).
extern const char KXA_USAGE[];

// What the command line asks for.
enum class KXAgent_Command : int {
    run,          // serve the view of storage
    version,      // "-Ver", "-Version": the program's version line
    version_all,  // "-VerAll": the program's and the libraries' lines
    help,         // "-help": the usage text
    no_argument,  // none at all: "Usage: ..."
    usage_error,  // anything else: "usage error\nusage: ..."
};

struct KXAgent_Command_Line {
    KXAgent_Command command = KXAgent_Command::run;
    std::string storage;          // the first argument, unless it is an option
    int trace_level = 0;          // "-trace_level", as atoi reads it
    std::string trace_subsystem;  // "-trace_subsystem"
};

// Reads argv[1..argc-1]. An option that needs a value and has none is a
// usage error.
KXAgent_Command_Line kxa_parse_command_line(int argc, const char* const* argv);

// The output procedures of the message layer, one per output kind 0 to 10,
// with user data null (held) or the view log (logged; trace kinds to the
// trace file).
void kxa_install_output_procs(void* view_log);
// Writes the held messages to the trace at level 1 ("INFO: %s", "WARN: %s",
// "ERROR: %s", "UNKNOWN: %s", in that order of lists) and forgets them.
void kxa_trace_pending_messages();
// The held messages of one list (0 INFO, 1 WARN, 2 ERROR, 3 UNKNOWN), for tests.
std::vector<std::string> kxa_held_messages(int list);

// SIGTERM, SIGINT and the end of the session: unregisters the view (when
// this process took its lock) and logs "Interrupted...exiting.", then ends
// the process at once with status. The view handler is left alone: pool and
// driver threads may be inside the view database, which the next start
// repairs.
[[noreturn]] void kesto_agent_destroy(int status);
// The exit handler: unregisters the view (when this process took its lock
// and cleanup is still required) and logs "Exiting, status = %d.".
void kesto_agent_on_exit(int status, void* arg);
// What the agent does when a write of the view database did not reach the
// disk (the view database calls it, on any thread, after the view log says
// so; kesto_agent_main installs it): every later write would be refused
// until the database is opened again, so the agent ends now, as EndView ends
// it, and its next start repairs the database. During the start, before the
// thread manager exists, it makes the manager, shutting down, and the start
// fails (KXAgent_Mkview, KXAgent_Startview). Takes the thread manager's
// mutexes only.
void kxa_end_after_lost_writes();
// TBS_ST_VIEWDB_NEEDS_RECOVERY once kxa_end_after_lost_writes was called (the
// status the agent then ends with), else 0.
tbs_status_t kxa_lost_writes_status();
// Unregisters the view and, with delete_handler, deletes the view handler
// (closing the view database) and cleans up the HTTP library.
void do_cleanup(int status, bool delete_handler = true);

// The hidden-window thread and its window procedure.
void* shutdown_thread(void* arg);
LRESULT window_msg(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);

// The version lines of the program ("kesto_agent") and of the agent library
// ("liborvelkxagent"), printed (message kind 0) or formatted into buf.
void kesto_agent_version();
void kesto_agent_version(char* buf);
void liborvelkxagent_version();
void liborvelkxagent_version(char* buf);

// The program: the exit status (it leaves through pfm_exit when it runs the
// view).
int kesto_agent_main(int argc, char** argv);
