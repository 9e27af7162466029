// State shared by the view database's lifecycle, state-file, transaction
// and storage modules. Everything here is guarded by kxa_db_g.lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/ks/thread/rt.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/tbs/tbs_uuid.h"

// An event-loop timer in storage of its own: the loop never hands the record
// to another caller, so disarming it can cancel nothing else. Each arming
// gets a new generation, passed to the callback, so that a callback the loop
// had already taken off its list when the timer was disarmed (or disarmed and
// armed again) knows it is stale.
struct kxa_db_timer {
    rt_event record;
    bool armed;
    uintptr_t generation;
};

// A container the transaction under way took from its name (from): a second
// name (kept, in KXA_REMOVING_DIR) holds its bytes until the transaction
// ends, and a recovery has moved it to lost (else empty). The commit drops
// kept; an abort or a failed commit puts the container back. A process that
// ends in between leaves kept to the next start (kxa_db_settle_removals).
struct kxa_db_moved_container {
    std::string from;
    std::string kept;
    std::string lost;
};

struct kxa_db_globals {
    tvthread_mutex_t lock = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
    bool open = false;
    tbs_status_t last_open_status = 0;
    int db_cr_file_fd = -1;
    FILE* state_stream = nullptr;
    char db_state[3] = {0, 0, 0};  // letter, "\n", terminator
    kxa_db_timer sync_timer{};
    bool written = false;  // a write transaction began since the sync timer was armed
    db_trans_state trans_state = DB_TRANS_NULL;
    kxa_db_timer scrub_timer{};
    tbs_oid_t scrub_cursor{};       // the stranded inodes are swept after it
    bool lost_writes_said = false;  // the view log says that writes did not reach the disk, since the open
    // The containers the write transaction under way took away from their
    // names: each is put back when the transaction is abandoned or its commit
    // fails (kxa_db_settle_containers), so that no record left in place names
    // a container that is gone.
    std::vector<kxa_db_moved_container> moved_containers;
};

extern kxa_db_globals kxa_db_g;

// The state file and the config-record file, relative to the view storage.
inline constexpr char KXA_DB_STATE_FILE[] = "kesto_db.state";
inline constexpr char KXA_DB_NEW_MARKER[] = ".new_db";
inline constexpr char KXA_DB_DIR[] = "db";
inline constexpr char KXA_STORAGE_ROOT[] = ".s";
inline constexpr char KXA_CR_FILE_NAME[] = "kesto_db.crs_file";
inline constexpr char KXA_CR_FILE[] = ".s/kesto_db.crs_file";
// The second names of containers whose removal has not ended: the
// container "<directory>/<leaf>" (relative to .s) is kept as
// "<directory>.<leaf>" here, so that a start can tell which it was.
inline constexpr char KXA_REMOVING_DIR[] = ".s/.removing";

// Arms t to call callback(generation) after seconds unless it is armed.
void kxa_db_timer_arm(kxa_db_timer* t, rt_callback_t callback, int seconds);
// Disarms t; a callback already on its way finds itself stale.
void kxa_db_timer_disarm(kxa_db_timer* t);
// In a callback, with the lock held: true when arg names the current arming
// (the timer is then no longer armed); false for a stale call.
bool kxa_db_timer_fired(kxa_db_timer* t, void* arg);

// The stranded-container scrubber, run by the event loop (arg: the arming's
// generation).
void kesto_db_scrubber(void* arg);

// kesto_db_move_to_lost_found, under the name leaf in lost+found (or, when
// that is taken, a new uuid's text).
tbs_status_t kxa_db_move_into_lost_found(const char* path, const char* leaf, char* out, size_t size);

// Called with the lock held as a write transaction ends: the moved
// containers go (committed) or back to their names (not committed).
void kxa_db_settle_containers(bool committed);

// At a start, with the database open (repaired if it had to be): each second
// name that a removal cut short left in KXA_REMOVING_DIR goes back to its
// container's name when a record still names that container and the name is
// free (its removal did not commit; a copy a recovery left in lost+found
// goes), else it is removed. Then those an earlier format left in the
// container directories (".removing.<pid>.<n>", which say not whose they
// were): one that is a name of a container still there is removed; the one
// in its directory where one record there names a container that is gone
// goes back there; the bytes of any other go into lost+found as
// "<directory>.kept.<pid>.<n>". The view log says where each went. The
// directories changed are synced. 0, or TBS_ST_VIEW_UNKNOWN_ERR after a
// message naming the file (what is left stays for the next start), or a
// transaction's status.
tbs_status_t kxa_db_settle_removals();

// Whether name is head followed by count numbers, each after a '.', and
// then tail (the names that replacements and removals of an earlier format
// left: "<name>.tmp.<pid>.<n>", ".removing.<pid>.<n>"...).
bool kxa_db_numbered_name(const std::string& name, const std::string& head, int count, const std::string& tail);

// Forces the names of a directory (files made, renamed or removed in it) to
// disk, through the engine's I/O layer as the engine's own directory syncs
// go. False after a message, with the lost-writes procedure called: the
// names may never reach the disk.
bool kxa_db_sync_dir(const char* path);

// A write of the view database did not reach the disk: record (the text the
// view log got, or null) is kept when it is the first, and the lost-writes
// procedure is called.
void kxa_db_writes_lost(const char* record);

// Renames "db" to a new name with the suffix ".dumped" (put in buf, of size
// bytes), so that the database made next is made in a directory made for
// it; buf is "" when there was no "db". A failure other than its absence is
// reported and gives TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_db_set_aside_db(char* buf, size_t size);

// Removes the databases set aside (db.dumped, db.dumped.<n>), a failure
// with a warning. For a start whose database is open: they are older than
// it, and none is the only copy of anything.
void kxa_db_sweep_set_aside();

// The letter a storage without one is started from, by what it holds:
// KXA_DB_STATE_RECOVER when db holds the engine's files (repaired by a dump
// and a reload, as after a crash), unless the dump is there too and db holds
// no whole view database (kxa_db_holds_view): a load cut short, whose dump
// is then loaded; KXA_DB_STATE_DUMPED when the dump is there without them;
// KXA_DB_STATE_NEW when it holds nothing of the user's. KXA_DB_STATE_NONE
// when all it holds is a database set aside (its name into *aside), which
// may be partly removed: no start relies on it. A dump beside a whole
// database is never newer than it: a load removes its dump, durably, before
// 'i' lets anything write to the database it made.
int kxa_db_storage_letter(std::string* aside);

// Whether db holds a whole view database of the current schema: the
// database opens in this process (or is open already) and holds the view's
// record, which a load writes last, in a transaction of its own once
// everything else it loaded is on disk. Prints nothing; the database is left
// as it was found.
bool kxa_db_holds_view();

// The letter a start goes on from where the state file gives none and
// .new_db asks for nothing: kxa_db_storage_letter's. A storage that holds only
// a database set aside is not started: TBS_ST_VIEW_UNKNOWN_ERR after a message.
tbs_status_t kxa_db_letter_for_none(int* letter);
// Replaces the state file with one made anew holding the current letter
// (kxa_db_state_file_open's making), and opens it: a start that made it and
// had its storage's sync fail may have lost its name, which a later sync
// would not write. 0 or TBS_ST_VIEW_UNKNOWN_ERR.
tbs_status_t kxa_db_state_file_remake();

// The system text of an error number (for the messages ending ": %s.").
const char* kxa_db_errtext(int err);
