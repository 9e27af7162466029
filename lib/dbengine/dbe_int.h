// The engine's working state: the task context, the process-wide values
// beside it, status reports, and the helpers every engine module shares.
// Internal to lib/dbengine (and its tests).
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_dict.h"
#include "lib/dbengine/dbe_lock.h"
#include "lib/dbengine/dbe_ovfl.h"
#include "lib/dbengine/dbe_taf.h"
#include "lib/dbengine/dbe_tjf.h"
#include "lib/dbengine/dbengine.h"

// db_check's database number for calls that need no database.
constexpr int DBE_NO_DB = INT_MIN;

enum : int {
    DBE_DB_NAME_LEN = 11,   // characters of a database name
    DBE_DB_DIR_LEN = 1009,  // characters of the directory before it
    DBE_PATH_LEN = 1024,    // characters of a resolved path
    DBE_TRANS_ID_LEN = 20,  // characters kept of a transaction identifier
    DBE_BLOCK_SIZE = 4096,  // the file system's block size, as the engine takes it
    DBE_DEFAULT_DB_PAGES = 16,
    DBE_DEFAULT_KEY_PAGES = 4,
    DBE_MIN_DB_PAGES = 8,
    DBE_MIN_KEY_PAGES = 2,
    DBE_DEFAULT_OPEN_FILES = 8,
    DBE_OPEN_FILE_SLOTS = 20,
    DBE_OVERFLOW_PAGE = 1024,  // page size of the overflow log's index pages
};

// Page-zero layout: five 32-bit words, then the version text.
enum : int {
    PZ_DCHAIN = 0,  // first deleted slot (data) or free node (key)
    PZ_NEXT = 4,    // next free slot or page
    PZ_STAMP = 8,   // stamp counter
    PZ_ID_HI = 12,  // file identity, high word
    PZ_ID_LO = 16,  // file identity, low word
    PZ_SIZE = 20,
    PZ_VERSION = 20,
};

// Written at offset 20 of every page zero.
extern const char dbe_version_text[19];  // "recdb Version 3.20"

// One database of the last open call.
struct dbe_db_entry {
    std::string name;
    std::string dir;       // directory part as the caller gave it, with its separator
    DB_ADDR sysdba = 0;    // the system record, 0 for none
    DB_ADDR curr_rec = 0;  // saved current record while another database is selected
    int page_size = 0;
    // First index in each joined table and the database's count there.
    int file_base = 0, files = 0;
    int rec_base = 0, records = 0;
    int fld_base = 0, fields = 0;
    int set_base = 0, sets = 0;
    int mem_base = 0, members = 0;
    int sort_base = 0, sorts = 0;
    int kc_base = 0, keycomps = 0;
    int key_base = 0, keys = 0;  // key numbers of the databases before it, its own key fields
    // Record-scan position: record-type index (-1 none) and address.
    int scan_rt = -1;
    DB_ADDR scan_addr = 0;
};

struct dbe_rename {
    std::string db;
    int file = 0;
    std::string name;
};

// Country-table entry, by character code.
struct dbe_ctb_entry {
    uint8_t out = 0;    // output character (kept, not used by comparisons)
    uint8_t sort1 = 0;  // first sort character, 0 for the character itself
    uint8_t sort2 = 0;  // second sort character, 0 for none
    uint8_t sub = 0;    // secondary sort value
};

// The in-memory page zero of one file. next == 0: not read yet.
struct dbe_pz_entry {
    int32_t dchain = 0;
    int32_t next = 0;
    int32_t stamp = 0;
    uint32_t id_hi = 0;
    uint32_t id_lo = 0;
    bool modified = false;
    // The rest of page zero as read at open (the version text, which nothing
    // changes): a flush that writes page 1 writes page zero with it.
    std::vector<uint8_t> rest;
};

// Levels a key search may descend (a deeper path is a damaged file).
constexpr int DBE_KEY_LEVELS = 32;

// One element comparison of a field's values: a kind of value at an offset
// (dbe_field.cpp).
struct dbe_cmp_op {
    uint8_t kind = 0;
    int at = 0;
    int len = 0;  // bytes and strings
};

// The scan state of one key field (its key search state).
struct dbe_key_scan {
    struct step {
        int32_t page = 0;
        int pos = 0;  // slot position, or the child pointer followed
    };
    int field = -1;  // joined field index
    int file = -1;   // its key file
    // 0 not positioned; 1 on a key; 2 between keys; 3 to be found again
    // (on the saved key, or between keys next to it); -1 past an end.
    int status = 0;
    bool between = false;    // status 3: the position lies between keys
    bool ref_after = false;  // ... and the saved key is the one after the gap
    int level = 0;
    std::array<step, DBE_KEY_LEVELS> path{};
    std::vector<uint8_t> saved;  // a key slot image: key number, value, address
};

// Open-file table entry, indexed by descriptor.
struct dbe_ofile {
    int file = -1;  // file index, -1 for none
    bool recent = false;
};

// The whole working state of one user of the engine.
struct db_task_ctx {
    int open_state = 0;  // 0 closed, 1 shared, 2 exclusive or one-user
    int options = 0;
    char mode = 0;  // mode character of the open
    bool use_lockmgr = true;
    char trans_id[DBE_TRANS_ID_LEN + 1] = {};
    DB_ERRHOOK errhook = nullptr;

    // Databases of the last open call.
    std::vector<dbe_db_entry> dbs;
    int curr_db = -1;  // what database number -1 means
    int set_db = -1;   // the selected database

    // Joined dictionary tables of all open databases. The overflow log, when
    // entered, is the last file.
    std::vector<dbe_file_entry> files;
    std::vector<dbe_record_entry> records;
    std::vector<dbe_field_entry> fields;
    std::vector<dbe_set_entry> sets;
    std::vector<dbe_member_entry> members;
    std::vector<dbe_sort_entry> sorts;
    std::vector<dbe_keycomp_entry> keycomps;
    // Per field: how its values compare, made when the databases are opened.
    std::vector<std::vector<dbe_cmp_op>> cmp_plans;
    int keys = 0;  // key fields of all open databases
    int largest_page = 0;
    bool rec_stamps = false;  // some record type is time-stamped
    bool set_stamps = false;  // some set is time-stamped
    int ov_file = -1;         // file index of the overflow log, -1 none

    // Currency (records and sets).
    DB_ADDR curr_rec = 0;
    std::vector<DB_ADDR> curr_own;
    std::vector<DB_ADDR> curr_mem;
    // Time stamps that go with the currency: the current record's update
    // stamp, per set those of the current owner and member, and the set stamp.
    uint32_t cr_time = 0;
    std::vector<uint32_t> co_time, cm_time, cs_time;
    int lockbit_status = 0;  // 8 or 9 after the last d_recread / d_crread

    // Keys: one scan per key field (by joined key number), the field index of
    // each key number, the field the last key call named, and the values
    // remembered by d_keyvalue (by field index). Per file, the changes of its
    // B-tree, so that a search of one engine call serves the next while the
    // tree stays as it was.
    std::vector<dbe_key_scan> key_scans;
    std::vector<int> key_fields;
    std::vector<uint32_t> key_changes;
    int last_key_field = -1;
    std::map<int, std::vector<uint8_t>> key_values;

    // Settings from the caller and the environment.
    std::string dbdpath, dbfpath, dbwdir, ctbpath;
    std::string dbuserid, dblog, dbtaf;
    std::string taf_name, tjf_name, tcf_name;
    std::string lockmgr_name;
    std::string log_path;  // the overflow log, working directory applied
    std::vector<dbe_rename> renames;
    std::unique_ptr<dbe_ctb_entry[]> ctb;  // 256 entries, or none

    // Lock manager.
    int lock_retry_pause = 1;  // seconds
    int lock_timeout = 10;     // seconds
    // Per file: read locks (-1 write-locked, -2 write lock requested),
    // exclusive locks and locks kept inside the transaction (shared mode).
    std::vector<int> app_locks, excl_locks, kept_locks;
    dbe_lock_state lk;

    // Transactions: the overflow log, the activity file, the journal, and
    // the journal's request for a checkpoint at the next commit or abort.
    dbe_ovfl_state ovfl;
    dbe_taf_state taf;
    dbe_tjf_state tjf;
    bool checkpoint_pending = false;
    // A sync or close of a file written through this task failed since the
    // database was opened: the kernel may have let go of what was written
    // since the file's last good sync, and a later sync would return 0
    // without writing it. Every commit is refused until the database is
    // closed and opened again (dio_writes_lost).
    bool writes_lost = false;
    // The first of those failures: what failed, and its error number.
    std::string lost_what;
    int lost_errno = 0;

    // Page cache and journal settings.
    int db_pages = DBE_DEFAULT_DB_PAGES;
    int key_pages = DBE_DEFAULT_KEY_PAGES;
    int max_open_files = DBE_DEFAULT_OPEN_FILES;
    int taf_pause_ms = 10;
    int taf_tries = 50;
    uint32_t tjf_limit = 0x10000000;

    // Page cache, per file of this task.
    std::vector<dbe_ofile> ofiles;  // by descriptor
    int ofile_hand = 0;
    int open_files = 0;
    std::vector<dbe_pz_entry> pz;
    std::vector<uint32_t> file_changes;  // change counters for the lock handling

    bool in_transaction() const { return trans_id[0] != 0; }
    bool read_only() const { return (options & DB_OPT_READ_ONLY) != 0; }
    bool shared() const { return open_state == 1; }
    // Open without a lock manager: this process alone uses the database, its
    // log and its activity file, so what it last read or wrote of them is
    // what they hold.
    bool alone() const { return open_state > 0 && !use_lockmgr; }
    int file_count() const { return int(files.size()); }
    dbe_db_entry& seldb() { return dbs[size_t(set_db)]; }
    const dbe_db_entry& seldb() const { return dbs[size_t(set_db)]; }
};

// Process-wide values outside every task context.
extern int db_status;  // the last status

// The current task context (made on the first call into the engine).
// Inline: every engine call reaches it many times.
namespace dbe_detail {
extern std::atomic<bool> task_ready;  // the engine started
extern db_task_ctx* task_current;
db_task_ctx* task_start();
}  // namespace dbe_detail
inline db_task_ctx* dbe_task() {
    return dbe_detail::task_ready.load(std::memory_order_acquire) ? dbe_detail::task_current : dbe_detail::task_start();
}
// All contexts made by d_opentask.
const std::vector<db_task_ctx*>& dbe_tasks();
db_task_ctx* dbe_default_task();

// Fills a context with the initial values.
void task_defaults(db_task_ctx* ctx);
// Makes ctx current.
void task_switch(db_task_ctx* ctx);
// Start of every entry point: first-call set-up, last status 0, task
// switch, and for dbn != DBE_NO_DB the database checks and selection. 0 or
// the reported status.
int db_check(int dbn, DB_TASK_S* task);
// db_check for the calls that change the database: then DB_E_READ_ONLY
// (reported at location) in read-only mode.
int db_check_write(int dbn, DB_TASK_S* task, int location);

// The text of a negative status.
const char* db_status_text(int status);
// Reports a status: the error line (or the hook) for a negative status, nothing
// for a positive one; keeps it as the last status (DB_E_DEBUG_CHECK as 0) and
// returns what it kept. errno is preserved.
int db_err(int status, int location, const char* fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));
// A note line on standard output: kind 1 'W', 2 'I', any other 'E'.
void db_note(int location, int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// "\n*** recdb database error %d - %s\n" on standard output.
int db_err_plain(int status);

// Path helpers. Separator '/'.
// The n-th ';'-separated element of list with its separator, or "" for none.
std::string dbe_list_element(const std::string& list, int n);
// Prefixes the working directory (when one is set); DB_E_NAME_TOO_LONG above
// 1024 characters.
int dbe_apply_wdir(const db_task_ctx* ctx, std::string* path);
// The path with the working directory removed (for journal and log entries);
// a path outside the working directory is an internal contradiction.
int dbe_strip_wdir(const db_task_ctx* ctx, const std::string& path, std::string* out);

// Abandons the active transaction (d_trabort, and close with one active):
// drops its pages and page zeros unwritten; the first failure.
int dbe_trans_abort();

// Options (dbe_options.cpp).
// Reads the environment settings into the task (each only while empty).
int dbe_read_env(db_task_ctx* ctx);
// Loads "recdb.ctb" (a missing file is no error).
int dbe_load_country_table(db_task_ctx* ctx);
// Compares two strings through the task's country table, over at most n bytes.
int dbe_ctb_compare(const db_task_ctx* ctx, const char* a, const char* b, int n);
