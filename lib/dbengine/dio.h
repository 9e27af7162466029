// The page cache and file input and output. Every read and write of a page
// of a database file goes through here: the record layer reads and writes
// slots, the key-file layer gets and changes nodes, and the transaction calls
// flush, clear and drop pages. The tables are process-wide; each cached page
// records the task that owns it. The per-file state (open files, page zero)
// lives in the task.
//
// Every function returns a status (0 success) and reports failures through
// db_err with the location of the place that raised it.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/dbengine/dbe_int.h"

// One entry of a page table: the lookup part (owner, file, page, links) and
// the page part (flags, hold count, log location, buffer).
struct dio_entry {
    db_task_ctx* task = nullptr;
    int file = -1;      // -1 when free
    int32_t page = -1;  // overflow index table: byte offset in the log
    int next = -1;      // used list (database table), newest first
    int prev = -1;
    int hash_next = -1;
    bool recent = false;  // second chance of the clock sweep
    bool modified = false;
    bool checked = false;  // a key node found sound since it was read or last changed
    bool listed = false;   // on the table's list of changed entries
    uint64_t seq = 0;      // when it joined the used list (newest highest)
    int hold = 0;
    int32_t ovfl = 0;  // where the page's current image lies in the log, 0 none
    std::unique_ptr<uint8_t[]> buf;
    int buf_size = 0;
};

struct dio_table {
    bool is_db = true;  // database table (else the overflow index table)
    std::vector<dio_entry> e;
    std::vector<int> buckets;  // a power of two of them
    int bucket_shift = 31;     // 32 - log2(buckets)
    int hand = 0;
    int used_head = -1;
    uint64_t next_seq = 0;
    // Every changed entry (and some that no longer are): the flushes look
    // here instead of walking the used list.
    std::vector<int> changed;
};

// Which table dio_findpg searches.
enum class dio_kind {
    db,      // database pages
    ix,      // index pages of the overflow log
    ix_new,  // an index page its caller zeroes: on a miss nothing is read
    probe,   // database table, without taking an entry on a miss (DB_NOT_FOUND)
};

// Writes to one file kept in memory and written, sorted by offset, as one
// vectored write per contiguous run (dio_gather_begin).
struct dio_gather {
    struct piece {
        int64_t offset;
        size_t at, size;  // the bytes in `bytes`; size 0: covered by a later piece
        int loc_short, loc_fail, short_status;
    };
    std::vector<piece> pieces;
    std::vector<uint8_t> bytes;
    int64_t end = 0;  // where the pieces end
};

// Process-wide page-cache state.
struct dio_state {
    std::unique_ptr<dio_table> db;
    std::unique_ptr<dio_table> ix;
    // The last page found in the database table.
    db_task_ctx* last_task = nullptr;
    int last_file = -1;
    int32_t last_page = -1;
    int last_entry = -1;
    int pinned = 0;                    // database-table entries that are held or changed
    std::unique_ptr<uint8_t[]> spare;  // one page for the overflow log's copies
    int spare_size = 0;
    int largest_page = 0;
    int curr_key_file = -1;  // the key file node calls act on
    long lookups = 0, hits = 0, misses = 0;
    DB_PAGEHOOK pagehook = nullptr;
    void* pagehook_user = nullptr;
    bool commit_in_progress = false;  // set by the commit from its point of no return
    bool ov_in_use = false;           // the overflow log takes pages in this transaction
    // Pages left the cache for the log in this transaction (the commit's
    // copy has work beyond the pages still cached and changed).
    bool ov_evicted = false;
    // An unchanged database-table entry may hold a log location.
    bool ovfl_marked = false;
    // The writes gathered by file while gathering is on (dio_gather_begin).
    bool gathering = false;
    std::vector<dio_gather> gathers;
    // Scratch of the flushes and of sending gathered writes, kept to spare
    // an allocation per call.
    std::vector<int> runs;
    std::vector<struct iovec> iov;
    std::vector<int> gather_order;
    std::vector<uint8_t> pz_scratch;  // page zero as read at open
    std::vector<struct iovec> gather_iov;
};

extern dio_state dio_g;

// --- Start and stop --------------------------------------------------------
// Grows the task's per-file arrays; creates the tables at the first open
// (DB_E_NO_MEMORY at 11, 12, 13) or grows the spare buffer (DB_E_NO_MEMORY
// at 10).
int dio_init();
// Forgets the task's page zeros; frees the tables when no other task has a
// database open.
void dio_free();

// --- Failed syncs ------------------------------------------------------------
// A sync or close of one of the task's files (or of a directory holding
// their names) failed: what was written to it since its last good sync may
// never reach the disk, and no later sync of it would say so. The task
// refuses every commit from now on, until the database is closed and opened
// again: the open recovers from the activity file as after a crash, makes the
// overflow log anew and writes the activity file anew before anything relies
// on them. Reports status at location (with what failed and errno err) and
// returns it.
int dio_writes_lost(int status, int location, const char* what, int err);
// DB_E_WRITE (384) while the task's writes may be lost; else 0.
int dio_refuse_if_lost();
// dbe_sync_directory_of(path) for the task: a directory that could not be
// opened fails the step (its names are as they were: the step may be run
// again); one whose sync failed loses the task's writes (dio_writes_lost).
// 0, or status at location.
int dio_sync_directory_of(const char* path, int status, int location);

// --- Files -------------------------------------------------------------------
// Opens the file if closed, within the open-file limit: DB_E_SYSTEM (7),
// DB_E_FILE_OPEN (8). Without report a failed open returns DB_E_FILE_OPEN
// silently.
int dio_open(int file, bool report = true);
// Synchronises (when written) and closes an open file: DB_E_WRITE (383, 9);
// a failed sync or close loses the task's writes (dio_writes_lost).
int dio_close(int file);
// What closing an open file forces, without closing it: when written since
// its last synchronisation it is synchronised (forced with option 16):
// DB_E_WRITE (383), the task's writes lost.
int dio_sync_written(int file);
// Closes the least recently used files until one more may open: the status
// of a close that failed (its sync with option 16, DB_E_WRITE).
int dio_make_room();
// Closes every file of the task and the activity file; the first failure.
int dio_closeall();
// Sends what is gathered for the file, then forces it to disk: always, or
// only with option 16; DB_E_WRITE at location, the task's writes lost.
int dio_sync(int file, bool always, int location);
// Reads or writes size bytes at offset through the engine's I/O layer, with the
// file opened first; statuses DB_E_READ / DB_E_WRITE and DB_E_NO_SPACE at the
// given locations.
int dio_pread_at(int file, void* buf, int size, int64_t offset, int loc_read);
int dio_pwrite_at(int file, const void* buf, int size, int64_t offset, int loc_short, int loc_fail,
                  int short_status = DB_E_NO_SPACE);
// Forgets the known length of every file of the task (they were written
// through descriptors of their own).
void dio_forget_ends();
// Gives the file the length that pages allocated inside the transaction
// gave it (one zero byte at its last offset, when no write reached it);
// dio_grow_all does so for every file of the task.
int dio_grow(int file);
int dio_grow_all();
// The log's bytes from their start as the task made it anew (the head and
// file table), kept while the task is alone; forgotten when a write fails
// or the log's state is reset.
void dio_know_log_image(const void* head, size_t size);
void dio_forget_log_image();
// Keeps the known length of a file right after a write through its page-cache
// descriptor that bypassed dio_pwrite_at.
void dio_note_written(int file, int64_t offset, int64_t size);
// From here on the writes to the task's files (during the commit's first
// steps) are gathered by file: they go out, sorted by offset, as one vectored
// write per contiguous run before the file is next read, synchronised or
// closed, and at dio_gather_end. A write that covers a gathered one replaces
// it; one that overlaps it in part first sends what is gathered. What reaches
// each file is what the writes one by one would have left there.
void dio_gather_begin();
// Sends what is gathered, file by file, and stops gathering: the first
// failure.
int dio_gather_end();

// --- Pages -------------------------------------------------------------------
// Finds a page, reading it into an entry chosen by the clock sweep on a miss:
// DB_E_SYSTEM (42), DB_E_PAGE_FAULT (43), DB_E_NO_MEMORY (44) and the read's
// failures. kind probe returns DB_NOT_FOUND on a miss.
int dio_findpg(int file, int32_t page, dio_kind kind, int* entry);
// Reads an entry's page from its file or the log; allocates it on disk when
// it lies beyond the end of the file (a page at or beyond the known end is
// not read). fresh: the caller zeroes the page, which is then only allocated
// when it lies beyond the end.
int dio_in(dio_table& t, int entry, bool fresh = false);
// Writes an entry's page to the log (at its location) or its file (stamped
// with the current time), through the page cache's descriptor.
int dio_out(dio_table& t, int entry);
// Writes back every changed page of the task, then the page zeros. During a
// logged transaction changed pages go to the overflow log instead (in the
// order of the used list); otherwise to their files, sorted by file and page,
// one vectored write per run of neighbouring pages.
int dio_flush();
// Drops pages without writing them. file: one file's pages of the task;
// task: all of them; ix: the task's overflow index pages.
int dio_clear_file(int file);
int dio_clear_task();
int dio_clear_ix();
// Drops a file's pages when its change counter is below known, then records
// now.
int dio_filecheck(int file, uint32_t known, uint32_t now);

// Marks a database-table entry changed (pinned when it was neither held nor
// changed) and lists it for the flushes.
void dio_mark_changed(int entry);
// Gives every unchanged entry of the task's pages its own file again (log
// locations belong to one transaction).
void dio_forget_log_locations();

// --- Nodes of the current key file -------------------------------------------
void dio_set_key_file(int file);
// The node's buffer; hold keeps it cached (a node is held at most once).
// checked, when given, receives the entry's mark that the key layer sets once
// it found the node sound; reading or changing the page clears it.
int dio_get(int32_t page, uint8_t** buf, bool hold, bool** checked = nullptr);
// Marks the node changed and drops one hold. sound: the key layer made the
// node's new content from nodes it found sound, so the node keeps its mark.
int dio_touch(int32_t page, bool sound = false);
// Drops one hold.
int dio_unget(int32_t page);

// --- Record slots ----------------------------------------------------------------
// A pointer to the slot inside its cached page. A slot at or beyond the next
// free slot is reported as DB_E_INVALID_ADDR and the pointer (and hold) are
// still given.
int dio_read(DB_ADDR addr, uint8_t** slot, bool hold);
// Copies a whole slot (when bytes is given) and marks the page changed;
// release drops one hold.
int dio_write(DB_ADDR addr, const uint8_t* bytes, bool release);
int dio_release(DB_ADDR addr);
// Reads a slot's record identifier straight from the file.
int dio_rrlb(DB_ADDR addr, uint16_t* rid);
// Writes a slot's record lock bit (bit 14 of rid).
int dio_wrlb(DB_ADDR addr, uint16_t rid);

// --- Page zero ------------------------------------------------------------------
int dio_pzread(int file);
int dio_pznext(int file, int32_t* next);
// Takes a slot (data file) or node page (key file), from the delete chain
// first with option 1.
int dio_pzalloc(int file, int32_t* slot);
// Puts a slot or node on its delete chain.
int dio_pzdel(int file, int32_t slot);
int dio_pzstamp(int file, int32_t* stamp);
int dio_pzfileid(int file, uint32_t* hi, uint32_t* lo);
// Writes changed page zeros (to the log during a logged transaction), then
// synchronises every written file.
int dio_pzflush();
// Forgets changed page zeros so that they are read again.
void dio_pzclr();
// A page zero's 20 bytes as the file holds them.
void dio_pzencode(const dbe_pz_entry& pz, uint8_t* b);

// The absolute file index of an address of the selected database, or -1.
int dio_addr_file(DB_ADDR addr);
// Whether a file may be written in shared mode outside the overflow log.
bool dio_write_locked(int file);
