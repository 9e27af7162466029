// The record database engine (recdb 3.20): plain functions over one task
// context. Every entry point returns its status (0 success, small positive
// outcomes, negative errors) and also keeps it as the process's last status.
// Calls that act on one database end with (task, database number); CURR_DB
// is the current database. A null task keeps the current task.
//
// The engine takes no lock of its own: callers serialise every call.
#pragma once

#include <cstddef>
#include <cstdint>

// A database address: file number within its database in the top 8 bits,
// slot (data file) or node page (key file) in the low 24 bits; 0 is none.
typedef uint32_t DB_ADDR;

struct db_task_ctx;

// The handle callers pass; it names one task context.
struct DB_TASK_S {
    db_task_ctx* ctx;
};

// The one task of the view database and of the dump tool.
extern DB_TASK_S view_db_task;

enum : int {
    CURR_DB = -1,
};

// Numbers that name schema objects.
enum : int {
    DB_RECMARK = 10000,  // record type = 10000 + record index
    DB_SETMARK = 20000,  // set = 20000 + set index
    DB_FLDMARK = 1000,   // field = record index * 1000 + field index
    DB_KEYMARK = 30000,  // key file in lock requests = 30000 + key field index
};

inline constexpr unsigned db_addr_file(DB_ADDR a) { return a >> 24; }
inline constexpr uint32_t db_addr_slot(DB_ADDR a) { return a & 0xFFFFFFu; }
inline constexpr DB_ADDR db_addr_make(unsigned file, uint32_t slot) {
    return (DB_ADDR(file) << 24) | (slot & 0xFFFFFFu);
}

// Statuses. Positive values are outcomes and print nothing.
enum : int {
    DB_OKAY = 0,
    DB_END_OF_SET = 1,
    DB_NOT_FOUND = 2,
    DB_DUPLICATE = 3,
    DB_NO_KEY_POSITION = 4,
    DB_UNAVAILABLE = 5,
    DB_DELETED = 6,
    DB_LOCK_BIT_SET = 8,
    DB_LOCK_BIT_CLEAR = 9,

    DB_E_NOT_OPEN = -1,
    DB_E_INVALID_SET = -2,
    DB_E_INVALID_RECORD = -3,
    DB_E_INVALID_DB = -4,
    DB_E_INVALID_FIELD = -5,
    DB_E_INVALID_ADDR = -6,
    DB_E_NO_CURRENT_RECORD = -7,
    DB_E_NO_CURRENT_OWNER = -8,
    DB_E_NO_CURRENT_MEMBER = -9,
    DB_E_KEY_REQUIRED = -10,
    DB_E_INVALID_LOCK = -11,
    DB_E_HAS_MEMBERS = -12,
    DB_E_IS_MEMBER = -13,
    DB_E_ALREADY_OWNED = -14,
    DB_E_COMPOUND_KEY = -15,
    DB_E_NOT_CONNECTED = -16,
    DB_E_NOT_KEY = -17,
    DB_E_BAD_OWNER = -18,
    DB_E_BAD_MEMBER = -19,
    DB_E_SETPAGES = -20,
    DB_E_INCOMPATIBLE_DICT = -21,
    DB_E_DELETE_SYSTEM = -22,
    DB_E_ALREADY_LOCKED = -23,
    DB_E_NOT_LOCKED = -24,
    DB_E_NO_TRANS_ID = -25,
    DB_E_TRANS_ACTIVE = -26,
    DB_E_TRANS_NOT_ACTIVE = -27,
    DB_E_TRANS_LOCKED_FILES = -28,
    DB_E_FREE_IN_TRANS = -29,
    DB_E_TOO_MANY_PAGES = -30,
    DB_E_UPDATE_OUTSIDE_TRANS = -31,
    DB_E_EXCLUSIVE_REQUIRED = -32,
    DB_E_STATIC_WRITE_LOCK = -33,
    DB_E_USER_ID = -34,
    DB_E_NAME_TOO_LONG = -35,
    DB_E_BAD_FILE_NUMBER = -36,
    DB_E_NOT_OPTIONAL_KEY = -37,
    DB_E_FIELD_NOT_IN_RECORD = -38,
    DB_E_COMPOUND_MEMBER = -39,
    DB_E_BAD_NUMBER = -40,
    DB_E_NOT_TIMESTAMPED = -41,
    DB_E_BAD_USER_ID = -42,
    DB_E_NO_NETBIOS = -43,
    DB_E_DBDPATH = -44,
    DB_E_DBFPATH = -45,
    DB_E_NO_RECORD_TYPE = -46,
    DB_E_COUNTRY_SORT = -47,
    DB_E_NOT_CLOSED = -48,
    DB_E_INVALID_POINTER = -49,
    DB_E_INVALID_ID = -50,

    DB_E_NO_SPACE = -900,
    DB_E_SYSTEM = -901,
    DB_E_PAGE_FAULT = -902,
    DB_E_NO_WORK_FILE = -903,
    DB_E_NO_MEMORY = -904,
    DB_E_FILE_OPEN = -905,
    DB_E_TAF_ACCESS = -906,
    DB_E_TAF_LOG = -907,
    DB_E_LOCKS = -908,
    DB_E_RECORD_LIMIT = -909,
    DB_E_KEY_FILE = -910,
    DB_E_MAX_USERS = -911,
    DB_E_SEEK = -912,
    DB_E_INVALID_FILE = -913,
    DB_E_READ = -914,
    DB_E_LOCKMGR_SYNC = -915,
    DB_E_DEBUG_CHECK = -916,
    DB_E_NETWORK = -917,
    DB_E_RECOVERY = -918,
    DB_E_WRITE = -919,
    DB_E_NO_LOCKMGR = -920,
    DB_E_USER_ID_IN_USE = -921,
    DB_E_LOCKMGR_BUSY = -922,
    DB_E_DISCARDED = -923,
    DB_E_SEMAPHORE = -924,
    DB_E_JOURNAL = -925,
    DB_E_SHARED_MEMORY = -926,
    DB_E_READ_ONLY = -939,
};

// Bits of the option word (initial value 3).
enum : int {
    DB_OPT_REUSE = 0x1,         // take deleted slots and free nodes before growing a file
    DB_OPT_TXLOG = 0x2,         // transaction logging through the overflow log
    DB_OPT_HOOKS = 0x4,         // commit and page-write hooks (they do nothing)
    DB_OPT_IGNORECASE = 0x8,    // strings compare without regard to case
    DB_OPT_FORCE_SYNC = 0x10,   // synchronising a file forces it to disk
    DB_OPT_CLOSE_FILES = 0x20,  // close each file again after every access
    DB_OPT_JOURNAL = 0x100,     // keep the transaction journal
    DB_OPT_READ_ONLY = 0x800,   // files open for reading; every change gives DB_E_READ_ONLY
};

// Receives (status, status text) for every negative status instead of the
// printed error line.
typedef void (*DB_ERRHOOK)(int status, const char* text);

// Called as (user, 0, file, page) on each page-cache miss and (user, 1, file,
// page) after each database page written.
typedef void (*DB_PAGEHOOK)(void* user, int kind, int file, long page);

// What d_filestat fills.
struct DB_FILESTAT {
    char name[1026];
    int kind;        // 1 data file, 2 key file
    long slots;      // data: slots in the pages beyond page zero; key: pages beyond page zero
    long in_use;     // records or nodes in use
    long max_slots;  // the largest possible number of slots or nodes
};

// --- Task ------------------------------------------------------------------

// Allocates a task context with its initial values into *task;
// DB_E_NO_MEMORY.
int d_opentask(DB_TASK_S* task);
// Frees the task's context: DB_E_INVALID_POINTER for a null context,
// DB_E_NOT_CLOSED while it has a database open (the context stays).
int d_closetask(DB_TASK_S* task);
// Installs a hook that receives every error instead of the printed line;
// null restores printing. DB_OKAY.
int d_errhook(DB_ERRHOOK hook, DB_TASK_S* task);
// Whether a sync or close of the task's files failed since its database was
// opened, so that every commit is refused until it is opened again: 1, with
// the first failure's file (or what else failed) into what (size bytes) and
// its error number into *err; else 0, also for a task not open. Prints
// nothing and leaves the last status alone.
int d_lostwrites(char* what, size_t size, int* err, DB_TASK_S* task);

// --- Dictionary, open and close ---------------------------------------------

// Working directory that prefixes every dictionary, database and file path;
// DB_E_NOT_OPEN while a database is open, DB_E_NAME_TOO_LONG for 1024
// characters or more. An empty text clears it.
int d_dbwdir(const char* dir, DB_TASK_S* task);
// ';'-separated dictionary directory list; DB_E_NOT_OPEN while open,
// DB_E_NAME_TOO_LONG above 1020 characters.
int d_dictdir(const char* list, DB_TASK_S* task);
// Page-buffer counts of the page cache (raised to 8 and 2); DB_E_SETPAGES
// once the page cache exists. Acts on the current task.
int d_setpages(int db_pages, int key_pages);
// The given file of a not yet open database shall open under new_name;
// DB_E_NOT_OPEN (silently) when that database is open; DB_E_NO_MEMORY.
int d_renamefile(const char* dbname, int file, const char* new_name, DB_TASK_S* task);
// Forgets every recorded rename. DB_OKAY.
int d_renameclear(DB_TASK_S* task);
// Opens the ';'-separated databases in the mode ('o' one user, 'x'
// exclusive, 's' shared ...; null means 'x'); closes open ones first.
int d_open(const char* names, const char* mode, DB_TASK_S* task);
// Opens more databases beside the open ones; DB_E_NOT_OPEN when none is
// open, DB_E_TRANS_ACTIVE in a transaction.
int d_openadd(const char* names, DB_TASK_S* task);
// Closes every open database of the task; DB_OKAY when none is open.
int d_close(DB_TASK_S* task);
// Initialises every file of the database: DB_E_READ_ONLY, or
// DB_E_EXCLUSIVE_REQUIRED unless open in exclusive or one-user mode.
int d_init(DB_TASK_S* task, int dbn);
// Initialises one file of the database: DB_E_READ_ONLY, DB_E_FILE_OPEN for
// a bad number, DB_E_EXCLUSIVE_REQUIRED.
int d_fileinit(int file, DB_TASK_S* task, int dbn);
// Statistics of the database file named (without directory) by name.
int d_filestat(const char* name, DB_FILESTAT* stat, DB_TASK_S* task, int dbn);

// --- Options and environment ---------------------------------------------------

int d_on_opt(int mask, DB_TASK_S* task);
int d_off_opt(int mask, DB_TASK_S* task);
// Directory of the country table "recdb.ctb"; DB_E_NOT_OPEN while open,
// DB_E_NAME_TOO_LONG above 1024 characters.
int d_countrydir(const char* dir, DB_TASK_S* task);

// --- Page cache ------------------------------------------------------------

// Open-file limit 1..255 (other values ignored); closes the task's files first
// when a database is open. DB_OKAY, or the first failure of those closes
// (DB_E_WRITE: a sync or close that failed), the limit taken all the same.
int d_setfiles(int limit, DB_TASK_S* task);
// Pause (ms) and tries for locking the activity file. DB_OKAY.
int d_settafwait(int pause_ms, int tries, DB_TASK_S* task);
int d_cachestats_reset(DB_TASK_S* task);
int d_cachestats(long* lookups, long* hits, long* misses, DB_TASK_S* task);
int d_setpagehook(DB_PAGEHOOK hook, void* user, DB_TASK_S* task);

// --- Records and currency ------------------------------------------------------
// Addresses name records of the selected database. Field numbers are record
// index * 1000 + field index; record types 10000 on; sets 20000 on.

// A null pointer or a null address clears the current record; otherwise the
// address must name a live record (DB_E_INVALID_ADDR; a deleted one also
// clears it).
int d_crset(const DB_ADDR* dba, DB_TASK_S* task, int dbn);
// The current record; DB_E_NO_CURRENT_RECORD (silently) when there is none.
int d_crget(DB_ADDR* dba, DB_TASK_S* task, int dbn);
// 10000 + the current record's type index; DB_E_NO_CURRENT_RECORD,
// DB_DELETED for a deleted record.
int d_crtype(int* rectype, DB_TASK_S* task, int dbn);
// One field of the current record (a compound key assembled, components
// plain): DB_E_NO_CURRENT_RECORD, DB_E_INVALID_FIELD, DB_DELETED.
int d_crread(int field, void* data, DB_TASK_S* task, int dbn);
// Writes one field of the current record and its keys: DB_E_COMPOUND_KEY,
// DB_E_COMPOUND_MEMBER, DB_E_NO_CURRENT_RECORD, DB_E_INVALID_FIELD;
// DB_DUPLICATE when a unique key would repeat (nothing written).
int d_crwrite(int field, const void* data, DB_TASK_S* task, int dbn);
// The current record's data (its slot from the data offset on):
// DB_E_NO_CURRENT_RECORD, DB_DELETED, DB_E_INVALID_RECORD, DB_E_INVALID_ADDR.
int d_recread(void* rec, DB_TASK_S* task, int dbn);
// Rewrites every field of the current record and its keys:
// DB_E_NO_CURRENT_RECORD, DB_DELETED, DB_E_INVALID_RECORD; DB_DUPLICATE when
// a unique key would repeat (nothing written).
int d_recwrite(const void* rec, DB_TASK_S* task, int dbn);
// Creates a record of the type with its non-optional keys; it becomes the
// current record. DB_DUPLICATE when a unique key value exists (nothing
// created); DB_E_RECORD_LIMIT when the data file is full.
int d_fillnew(int rectype, const void* rec, DB_TASK_S* task, int dbn);
// Remembers a key value for d_newbykeys (dropped at close): DB_E_NOT_KEY,
// DB_E_NO_MEMORY.
int d_keyvalue(int field, const void* value, DB_TASK_S* task, int dbn);
// Creates a record from the remembered key values, other fields zero:
// DB_E_COMPOUND_MEMBER, DB_E_KEY_REQUIRED, DB_DUPLICATE.
int d_newbykeys(int rectype, DB_TASK_S* task, int dbn);
// Deletes the current record and its keys: DB_E_NO_CURRENT_RECORD,
// DB_DELETED, DB_E_DELETE_SYSTEM, DB_E_HAS_MEMBERS, DB_E_IS_MEMBER.
int d_delete(DB_TASK_S* task, int dbn);
// Disconnects the current record from all its sets, then deletes it.
int d_disdel(DB_TASK_S* task, int dbn);
// Scan of a record type's data file in slot order: DB_NOT_FOUND at the end.
int d_recfrst(int rectype, DB_TASK_S* task, int dbn);
int d_recnext(DB_TASK_S* task, int dbn);
// Sets the scan position to the type and the current record:
// DB_E_INVALID_RECORD.
int d_recset(int rectype, DB_TASK_S* task, int dbn);
// Saves the currency into a buffer the caller passes back to d_wrcurr:
// DB_E_NO_MEMORY.
int d_rdcurr(DB_ADDR** buf, int* size, DB_TASK_S* task);
// Restores the currency saved by d_rdcurr (null: nothing) and frees buf.
int d_wrcurr(DB_ADDR* buf, DB_TASK_S* task);
// Update stamps of the current record, the set's current owner and member,
// and the set stamp of the current owner (0 without stamps).
int d_crtime(uint32_t* stamp, DB_TASK_S* task, int dbn);
int d_cotime(int set, uint32_t* stamp, DB_TASK_S* task, int dbn);
int d_cmtime(int set, uint32_t* stamp, DB_TASK_S* task, int dbn);
int d_cstime(int set, uint32_t* stamp, DB_TASK_S* task, int dbn);

// --- Keys ---------------------------------------------------------------------
// Positions the field's scan on the first key equal to value (a compound key
// in its layout with plain components) and makes its record current;
// DB_NOT_FOUND when there is none. A null value resets the scan.
int d_keyfind(int field, const void* value, DB_TASK_S* task, int dbn);
// The next or previous key of the field (from an unpositioned scan the first
// or last); DB_NOT_FOUND at the end.
int d_keynext(int field, DB_TASK_S* task, int dbn);
int d_keyprev(int field, DB_TASK_S* task, int dbn);
int d_keylast(int field, DB_TASK_S* task, int dbn);
// The key value at the last-named field's scan position; DB_NO_KEY_POSITION
// when the scan is not on a key.
int d_keyread(void* value, DB_TASK_S* task);
// Stores or deletes the current record's optional key:
// DB_E_NO_CURRENT_RECORD, DB_E_FIELD_NOT_IN_RECORD, DB_E_NOT_OPTIONAL_KEY;
// store gives DB_DUPLICATE for an existing unique value, delete DB_NOT_FOUND
// when not stored.
int d_keystore(int field, DB_TASK_S* task, int dbn);
int d_keydel(int field, DB_TASK_S* task, int dbn);
// Positions the scan of every stored key of the current record on it.
int d_currkeys(DB_TASK_S* task, int dbn);

// --- Sets ---------------------------------------------------------------------
// Connects the current record as a member under the set's current owner, in
// the set's order: DB_E_NO_CURRENT_RECORD, DB_E_NO_CURRENT_OWNER,
// DB_E_BAD_MEMBER, DB_E_ALREADY_OWNED.
int d_connect(int set, DB_TASK_S* task, int dbn);
// Disconnects the set's current member, which becomes the current record; the
// following member becomes current (DB_END_OF_SET when it was the last):
// DB_E_NO_CURRENT_OWNER, DB_E_NO_CURRENT_MEMBER, DB_E_NOT_CONNECTED.
int d_discon(int set, DB_TASK_S* task, int dbn);
// The current record becomes the set's current owner: DB_E_NO_CURRENT_RECORD,
// DB_E_BAD_OWNER.
int d_setor(int set, DB_TASK_S* task, int dbn);
// The current record becomes the current member, its owner the current
// owner: DB_E_NO_CURRENT_RECORD, DB_E_BAD_MEMBER, DB_E_NOT_CONNECTED.
int d_setmr(int set, DB_TASK_S* task, int dbn);
// The current owner becomes the current record: DB_E_NO_CURRENT_OWNER.
int d_setro(int set, DB_TASK_S* task, int dbn);
// The source set's current owner becomes the target's current member:
// DB_E_NO_CURRENT_OWNER, DB_E_BAD_MEMBER, DB_E_NOT_CONNECTED.
int d_setmo(int target, int source, DB_TASK_S* task, int dbn);
// The source set's current owner becomes the target's current owner:
// DB_E_BAD_OWNER, DB_E_NO_CURRENT_OWNER.
int d_setoo(int target, int source, DB_TASK_S* task, int dbn);
int d_csoset(int set, const DB_ADDR* dba, DB_TASK_S* task, int dbn);
int d_csoget(int set, DB_ADDR* dba, DB_TASK_S* task, int dbn);
int d_csmset(int set, const DB_ADDR* dba, DB_TASK_S* task, int dbn);
int d_csoread(int set, int field, void* data, DB_TASK_S* task, int dbn);
int d_csowrite(int set, int field, const void* data, DB_TASK_S* task, int dbn);
// First, last and next member become the current member and record;
// DB_END_OF_SET at the end of the set.
int d_findfm(int set, DB_TASK_S* task, int dbn);
int d_findlm(int set, DB_TASK_S* task, int dbn);
int d_findnm(int set, DB_TASK_S* task, int dbn);
// DB_OKAY when the current record is connected to the set, DB_END_OF_SET
// when not: DB_E_NO_CURRENT_RECORD, DB_E_BAD_MEMBER.
int d_ismember(int set, DB_TASK_S* task, int dbn);
// The member count of the set's current owner: DB_E_NO_CURRENT_OWNER.
int d_members(int set, long* count, DB_TASK_S* task, int dbn);

// --- Transactions ------------------------------------------------------------

// Begins a transaction named by the first 20 characters of id:
// DB_E_READ_ONLY, DB_E_NOT_OPEN without an open database, DB_E_NO_TRANS_ID
// for a null or empty id, DB_E_TRANS_ACTIVE when one is active.
int d_trbegin(const char* id, DB_TASK_S* task);
// Commits: DB_E_TRANS_NOT_ACTIVE without a transaction. A failure after the
// commit point ends the process (the next open completes the commit).
int d_trend(DB_TASK_S* task);
// Abandons the transaction's changes: DB_E_TRANS_NOT_ACTIVE without a
// transaction.
int d_trabort(DB_TASK_S* task);
// Writes back changed pages and forces every database file to disk:
// DB_E_TRANS_ACTIVE in a transaction.
int d_syncfiles(DB_TASK_S* task);
// Journal checkpoint limit in bytes: DB_E_NOT_OPEN without an open database,
// DB_E_JOURNAL for a negative limit.
int d_tjflimit(long limit, DB_TASK_S* task);
// Asks the lock manager for a checkpoint: DB_E_NOT_OPEN without an open
// database.
int d_chkpoint(DB_TASK_S* task);

// --- Locks ---------------------------------------------------------------------
// Outside shared mode every lock call answers at once (DB_OKAY, or 'f' for
// states).

// One request of d_lockgroup: a record type (10000 on), a set (20000 on) or a
// key field (30000 + field index), and a lock character.
struct LOCK_REQUEST {
    int item;
    char type;
};

int d_locktimeout(int seconds, DB_TASK_S* task);
int d_lockgroup(int count, const LOCK_REQUEST* requests, DB_TASK_S* task, int dbn);
int d_locktype(int rectype, const char* lock, DB_TASK_S* task, int dbn);
int d_lockset(int set, const char* lock, DB_TASK_S* task, int dbn);
int d_lockkey(int field, const char* lock, DB_TASK_S* task, int dbn);
int d_freetype(int rectype, DB_TASK_S* task, int dbn);
int d_freeset(int set, DB_TASK_S* task, int dbn);
int d_freekey(int field, DB_TASK_S* task, int dbn);
int d_freelocks(DB_TASK_S* task);
int d_lockstat_type(int rectype, char* lock, DB_TASK_S* task, int dbn);
int d_lockstat_set(int set, char* lock, DB_TASK_S* task, int dbn);
int d_lockstat_key(int field, char* lock, DB_TASK_S* task, int dbn);
// The record lock bit of the current record: set gives DB_LOCK_BIT_SET when
// already set; test gives DB_LOCK_BIT_SET or DB_LOCK_BIT_CLEAR.
int d_lockbit_set(DB_TASK_S* task, int dbn);
int d_lockbit_clear(DB_TASK_S* task, int dbn);
int d_lockbit_test(DB_TASK_S* task, int dbn);
