// The view database: its lifecycle (create, open, recover at start, reset,
// close), the one-letter state file that says whether the database files
// can be trusted, and the transaction discipline every view-database
// operation follows under one process-wide lock.
//
// Paths are relative to the process's working directory, which the caller makes
// the view storage directory before kesto_db_init (and names with
// kxa_db_set_view_home). Statuses: 0, TBS_ST_NOT_FOUND not found,
// TBS_ST_VIEW_UNKNOWN_ERR internal or engine failure,
// TBS_ST_VIEWDB_NEEDS_RECOVERY a write while the database needs recovery,
// TBS_ST_VIEWDB_NEEDS_REFORMAT the database needs a reformat (or a load).
//
// Every operation of the view database runs inside a transaction:
// kxa_db_trans_start (0 read, 1 write), its record calls, then
// kxa_db_trans_end with the same flag on success or kxa_db_trans_abort on
// failure. A thread never begins a second transaction while one is open; the
// view-database lock is held from start to end, and raises are deferred. The
// name-space lock, when taken, is taken before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/dbengine/dbengine.h"
#include "lib/tbs/tbs_status.h"

// Letters of kesto_db.state; 0 is "no state" (empty or unreadable file).
enum : int {
    KXA_DB_STATE_NONE = 0,
    KXA_DB_STATE_NEW = 'n',
    KXA_DB_STATE_CLEAN = 'i',
    KXA_DB_STATE_MODIFIED = 'm',
    KXA_DB_STATE_RECOVER = 'r',
    KXA_DB_STATE_DUMPED = 'd',
};

enum db_trans_state { DB_TRANS_NULL = 0, DB_TRANS_WRITE = 1, DB_TRANS_READ = 2 };

// Seconds after the database became modified at which the state sync runs,
// and again while writes keep coming.
inline constexpr int KXA_DB_SYNC_SECONDS = 10;
// Seconds from arming to the stranded-container scrubber.
inline constexpr int KXA_DB_SCRUB_SECONDS = 60;
// Page buffers of the start steps.
inline constexpr int KXA_DB_PAGES = 512;

// The view storage path that messages name (the caller's text is copied).
void kxa_db_set_view_home(const char* path);
const char* kxa_db_view_home();

// --- The whole database ------------------------------------------------------------

// Opens, creates or recovers the database by the state letter, settles what
// removals cut short left (kxa_db_settle_removals), removes the temporaries
// that replacements cut short left in the storage and in db (no other
// replacement runs at a start) and the databases set aside, arms the
// scrubber and registers the close at exit; *created is 1 when a new database
// was made (its files and their names synced before the letter 'm'). Without
// a letter, .new_db asks for a new database; else a database the storage
// holds is repaired, never made anew. A start that leaves the database closed
// (no database and no .new_db, a failed repair) gives what a transaction then
// gets: TBS_ST_VIEW_UNKNOWN_ERR, or TBS_ST_VIEWDB_NEEDS_REFORMAT while the
// database needs a reformat or its dump loaded.
tbs_status_t kesto_db_init(int* created);
// Closes the database and runs the start steps again.
tbs_status_t kesto_db_reset();
// kxa_db_close_db; prints "Db closed" on success.
tbs_status_t kesto_db_close();
// Arms the stranded-container scrubber 60 seconds ahead unless it is armed.
// Call inside a transaction.
void kesto_db_sched_scrubber();
// Moves a stray file or directory (path relative to the view storage) into
// .s/lost+found, under its own last component or, when that is taken, a new
// uuid's text; its new path into out (size bytes, empty on failure).
// TBS_ST_ENOENT when path is missing, TBS_ST_ENAMETOOLONG when the new path
// does not fit.
tbs_status_t kesto_db_move_to_lost_found(const char* path, char* out, size_t size);
// Repairs (reformat 0) or reformats (1) the database by its state letter
// through a dump and a reload; 0 or a status.
tbs_status_t kesto_db_rebuild(int reformat);

// Opens the engine database in "db" (quiet: no schema-mismatch message),
// then the config-record file. Again on an open database: only the file.
tbs_status_t kxa_db_open_db(int quiet, int pages);
// Syncs a modified database, closes the state file, the database, the task
// and the config-record file; the first failure. A closed database keeps its
// state file open.
tbs_status_t kxa_db_close_db();
// Creates "db" and copies the dictionary and the schema file into it from
// the product's server directory.
tbs_status_t kxa_db_init_schema();
// A new, empty database in "db": kxa_db_init_schema, kxa_db_open_db (quiet,
// KXA_DB_PAGES), kxa_db_init_db; the first failure.
tbs_status_t kxa_db_make_db(int quiet);
// Empties the database files, stores the first free extent of the
// config-record file and empties that file. The database must be open.
tbs_status_t kxa_db_init_db();
// The schema number of "db": 0, the errno status of a failed open, TBS_ST_ERR.
tbs_status_t kxa_db_read_schema(int* version);
// Makes sure "db" exists.
tbs_status_t kxa_db_mkdb_dir();
// Modification time of kesto_db.state in seconds.
tbs_status_t kxa_db_get_mtime(int64_t* seconds);
// True between a successful kxa_db_open_db and kxa_db_close_db.
bool kxa_db_is_open();

// --- The state file ----------------------------------------------------------------

// Opens kesto_db.state and reads the current letter. A missing one is made
// whole (under a temporary name, synced, renamed into place and its name
// synced) with 'n' when .new_db asks for a new database, else with the letter
// of what the storage holds: 'r' over a database in db, 'd' over a dump, 'n'
// over nothing; a storage that holds only a database set aside gets none
// (TBS_ST_VIEW_UNKNOWN_ERR after a message). Arms the sync timer when the
// letter is 'm'.
tbs_status_t kxa_db_state_file_open();
// Closes the state stream and disarms the sync timer.
tbs_status_t kxa_db_state_file_close();
// Writes the letter (0: nothing) at offset 0 and forces it to disk; a failure
// keeps the current letter. 'm' arms the sync timer.
tbs_status_t kxa_db_state_change(int letter);
// State 'm': syncs the database files and writes 'i'; otherwise 0.
tbs_status_t kxa_db_state_purify();
// The current letter (as a signed character), read with the lock held.
int kxa_db_state();

// --- Transactions --------------------------------------------------------------------

// kxa_db_trans_start_int(write, 1).
tbs_status_t kxa_db_trans_start(int write);
// Takes the lock and begins a transaction; 0 with the lock held and raises
// deferred, else a status with neither. With check_state a write is refused
// (TBS_ST_VIEWDB_NEEDS_RECOVERY) while the state is 0, 'r' or 'd', and writes
// 'm' on a clean database before anything else is written. A write the engine
// refuses after a failed sync gives TBS_ST_VIEWDB_NEEDS_RECOVERY too. A closed database
// gives TBS_ST_VIEWDB_NEEDS_REFORMAT (wrong schema, or dumped and not loaded)
// or TBS_ST_VIEW_UNKNOWN_ERR. Nesting ends the process.
tbs_status_t kxa_db_trans_start_int(int write, int check_state);
// Commits a write transaction (a failed commit is abandoned:
// TBS_ST_VIEW_UNKNOWN_ERR, or TBS_ST_VIEWDB_NEEDS_RECOVERY when a sync failed)
// and releases the lock.
tbs_status_t kxa_db_trans_end(int write);
// Abandons a write transaction's changes and releases the lock; always 0.
tbs_status_t kxa_db_trans_abort(int write);
// As kxa_db_trans_abort without delivering a raise posted meanwhile: it waits
// for the thread's next delivery point. For code that runs while an exception
// unwinds, where a raise's longjmp is undefined behaviour.
tbs_status_t kxa_db_trans_abandon(int write);
// End the process unless the calling thread is inside a transaction (read
// check) or a write transaction (write check).
void kxa_db_trans_read_check();
void kxa_db_trans_write_check();
// Reports a failed engine call (label: the call's upper-case name; object:
// the record, set or file concerned, or ""): TBS_ST_VIEW_UNKNOWN_ERR; or, once
// a write of the database did not reach the disk (a sync of its files failed,
// and the engine refuses every write until the database is opened again),
// TBS_ST_VIEWDB_NEEDS_RECOVERY after a record that says so with the failed
// sync's file and error (once per open), the lost-writes procedure called.
tbs_status_t kxa_engine_err(const char* label, const char* object, int status);

// Called on the thread that meets it, when a write of the database did not
// reach the disk (a sync of its files failed, once per open; or the sync of
// a directory whose names a start relies on): the agent ends, and its next
// start repairs the database. The caller may hold the view-database lock.
// Null (the default): nothing is called.
using kxa_db_lost_writes_proc = void (*)();
void kxa_db_set_lost_writes_proc(kxa_db_lost_writes_proc proc);
// The view log's record of the first write of this process that did not
// reach the disk (what, which file, the error), "" when none did.
std::string kxa_db_lost_writes_record();
