// Command-line handles: splitting a command-line text into arguments, walking
// an argument vector with a table of flag descriptors (abbreviations,
// aliases, obsolete flags, mutually exclusive groups, "--"), turning an
// argument vector back into one text, the per-thread command stack and the
// command-history log.
//
// Handles are used by one thread at a time. Descriptor-table errors and broken
// handles are programming errors: they print their message and abort.
#pragma once

#include <cstdint>

#include "lib/ks/thread/imsg_table.h"
#include "lib/ks/thread/stg.h"

// Flag descriptor bits.
enum : uint16_t {
    CLP_MULTIPLE_FLAG = 0x1,  // the flag may be given more than once
    CLP_ALIAS_FLAG = 0x2,     // another name of the non-alias flag with the same value in the same group
    CLP_OBSOLETE_FLAG = 0x4,  // using it is obsolete syntax
};

// One entry of a caller's flag table; the table ends with an entry whose name
// is null. A "[" in a name marks where an abbreviation may stop: "-com[ment]"
// accepts "-com" up to "-comment".
struct clp_flag_desc_t {
    const char* name;
    int value;
    uint16_t flags;
};

enum { CLP_START_MUTUAL_EXCLUSION_VALUE = -2, CLP_END_MUTUAL_EXCLUSION_VALUE = -3 };
// Entries that bound a group of mutually exclusive flags.
#define CLP_START_MUTUAL_EXCLUSION \
    { "Start Mutual Exclusion", CLP_START_MUTUAL_EXCLUSION_VALUE, 0 }
#define CLP_END_MUTUAL_EXCLUSION \
    { "End Mutual Exclusion", CLP_END_MUTUAL_EXCLUSION_VALUE, 0 }

enum {
    CLP_HDL_MAGIC = 0x17171717,
    CLP_MAX_TOKEN = 8192,        // the per-thread token buffer; a token holds at most 8191 bytes
    CLP_MAX_COMMAND = 257,       // the per-thread command text of the history log
    CLP_MAX_CMD_DEPTH = 10,      // names kept on the command stack
    CLP_MAX_STACK_STRING = 250,  // the command-stack text stays below this
};

// State of one descriptor: used, and for an alias the index of its non-alias
// flag (else -1); a group start records in link the flag of the group used.
struct clp_flag_state_t {
    int used;
    int link;
};

// A parsing handle (from a memory area; clp_save_hdl copies it whole).
struct clp_hdl {
    uint32_t magic;
    stg_area_t own_area;  // the area the handle made for itself, else null
    int argc;
    char** argv;
    int index;         // current argument
    char* subarg;      // position of the next comma-separated piece, or null
    int end_of_flags;  // "--" was seen
    int nflags;
    const clp_flag_desc_t* flags;
    clp_flag_state_t* states;
    int obso_mode;          // TORVANE_OBSO_SYN: 1 unset or "WARN", 2 "FAIL", 0 otherwise
    const char* last_flag;  // descriptor name of the last matched flag
};
typedef clp_hdl* clp_hdl_t;

// Message table of the module (catalog "ks_lib", module "clp", set 13).
const imsg_msg_table_t* _clp_ks_msg_table_adr();

// ---- Handles ----------------------------------------------------------------

// A handle over argv (kept by reference), or null. A null area makes the handle
// create and own an area of 1000 bytes.
clp_hdl_t clp_create_hdl_using_argv(int argc, char** argv, const clp_flag_desc_t* flags, stg_area_t area);
// As above over the tokens of text (clp_parse_string into the handle's area).
clp_hdl_t clp_create_hdl_using_string(const char* text, const clp_flag_desc_t* flags, stg_area_t area);
// Deletes the handle's own area and sets *hdl to null; a null handle does nothing.
void clp_destroy_hdl(clp_hdl_t* hdl);
// A copy of the handle record from its own area; null for a handle without one
// or when the area is exhausted.
clp_hdl_t clp_save_hdl(clp_hdl_t hdl);
// Copies a saved record back into dest.
void clp_restore_hdl(clp_hdl_t dest, clp_hdl_t src);
// Replaces the descriptors (validated as at creation) and their states (from
// area, else from the handle's own area): 0, or 1.
int clp_switch_flags(clp_hdl_t hdl, const clp_flag_desc_t* flags, stg_area_t area);

// 0 with the next flag's value; 2 with -1 when the next argument is not a flag
// or nothing is left ("--" is consumed and ends the flags); 1 with -1 after an
// error message (quiet suppresses only "Unrecognized option").
int clp_get_next_flag_value(clp_hdl_t hdl, int quiet, int* value);
// 0 with the next argument (advancing), 2 with null at the end.
int clp_get_next_arg(clp_hdl_t hdl, char** arg);
// Steps one argument back: 0, or 2 at the first argument.
int clp_unget_arg(clp_hdl_t hdl);
// 0 with the next comma-separated piece of the current argument (the comma
// becomes a NUL; the first piece consumes the argument); 2 with null when the
// argument is exhausted, after which the next argument becomes current.
int clp_get_next_subarg(clp_hdl_t hdl, char** piece);
// The last matched flag's descriptor name (strip: without "[" and "]"), cut to
// size-1 bytes: 0, or 2 when no flag matched yet. size <= 0 writes nothing.
int clp_get_last_flag_name(clp_hdl_t hdl, int strip, int size, char* buffer);
// The first argument (null when there is none).
char* clp_get_command_name(clp_hdl_t hdl);
int clp_get_argc(clp_hdl_t hdl);
// True when arg matches the descriptor name (abbreviation rules above).
int clp_match(const char* arg, const char* name);
// Obsolete syntax in the current mode: "FAIL" prints an error and gives 1;
// "WARN" (or unset) a warning and 0; any other value 0 silently.
int clp_check_obsolete();

// ---- Texts and vectors ------------------------------------------------------

// Splits text into tokens, each copied into area, and a null-terminated vector
// from area: 0 (argc 0 and argv null for a text without tokens), or 1 after
// a syntax error message or when area cannot supply the vector.
int clp_parse_string(const char* text, stg_area_t area, int* argc, char*** argv);
// One command-line text from area (STG_AREA_HEAP: free with stg_free): the
// arguments joined by blanks, those holding blanks or wildcard characters in
// double quotes, quoted arguments with the escape character before their
// quotes. 0, or 1 (an unterminated quoted argument prints a message).
// For display and logging only: quotes and backslashes inside arguments are
// not escaped, so the text is no way to start a program.
int clp_argv_to_string(int argc, char* const* argv, stg_area_t area, char escape, char** result);

// ---- Command stack and history (per thread) ---------------------------------

// name must stay valid while it is on the stack.
void clp_push_cmd(const char* name);
void clp_pop_cmd();
// Null when *counter equals the stack's change counter; else the stored names,
// each followed by ":", in push order (per-thread text), and *counter updated.
const char* clp_get_cmd_stack(int* counter);

// Builds the command text (name, then " '<arg>'" per argument while it fits
// 256 bytes) and appends a line to the command-history log when the host
// configuration holds "collect_history". Failures are silent.
void clp_log_cl_args(const char* name, int argc, char** argv);
// clp_log_cl_args with the handle's arguments.
void clp_log_command(const char* name, clp_hdl_t hdl);
// The calling thread's last command text, "No command" when there is none.
const char* clp_get_command();
// Data records of the history log: "<name> <number>" (number not 0) or the name;
// the text.
void clp_collectdatai(const char* name, int number);
void clp_collectdatas(const char* name, const char* text);
