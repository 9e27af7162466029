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

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/dbengine/dbe_int.h"

// One entry of a page table: the lookup part (owner, file, page, links) and
// the page part (flags, hold count, log location, buffer).
struct dio_entry {
    db_task_ctx* task = nullptr;
    int file = -1;            // -1 when free
    int32_t page = -1;        // overflow index table: byte offset in the log
    int next = -1;            // used list (database table), newest first
    int prev = -1;
    int hash_next = -1;
    bool recent = false;      // second chance of the clock sweep
    bool modified = false;
    int hold = 0;
    int32_t ovfl = 0;         // where the page's current image lies in the log, 0 none
    std::unique_ptr<uint8_t[]> buf;
    int buf_size = 0;
};

struct dio_table {
    bool is_db = true;        // database table (else the overflow index table)
    std::vector<dio_entry> e;
    std::vector<int> buckets;
    int hand = 0;
    int used_head = -1;
};

// Which table dio_findpg searches.
enum class dio_kind {
    db,     // database pages
    ix,     // index pages of the overflow log
    probe,  // database table, without taking an entry on a miss (status 2)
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
    int pinned = 0;           // database-table entries that are held or changed
    std::unique_ptr<uint8_t[]> spare;  // one page for the overflow log's copies
    int spare_size = 0;
    int largest_page = 0;
    int curr_key_file = -1;   // the key file node calls act on
    long lookups = 0, hits = 0, misses = 0;
    DB_PAGEHOOK pagehook = nullptr;
    void* pagehook_user = nullptr;
    bool commit_in_progress = false;  // set by the commit from its point of no return
    bool ov_in_use = false;           // the overflow log takes pages in this transaction
};

extern dio_state dio_g;

// --- Start and stop --------------------------------------------------------
// Grows the task's per-file arrays; creates the tables at the first open
// (-904 at 11, 12, 13) or grows the spare buffer (-904 at 10).
int dio_init();
// Forgets the task's page zeros; frees the tables when no other task has a
// database open.
void dio_free();

// --- Files -------------------------------------------------------------------
// Opens the file if closed, within the open-file limit: -901 (7), -905 (8).
// Without report a failed open returns -905 silently.
int dio_open(int file, bool report = true);
// Synchronises (when written) and closes an open file: -919 (383, 9).
int dio_close(int file);
// Closes the least recently used files until one more may open.
void dio_make_room();
// Closes every file of the task and the activity file; the first failure.
int dio_closeall();
// Forces an open file to disk: always, or only with option 16; -919 at location.
int dio_sync(int file, bool always, int location);
// Reads or writes size bytes at offset through the engine's I/O layer, with
// the file opened first; statuses -914 / -919 and -900 at the given locations.
int dio_pread_at(int file, void* buf, int size, int64_t offset, int loc_read);
int dio_pwrite_at(int file, const void* buf, int size, int64_t offset, int loc_short, int loc_fail,
                  int short_status = DB_E_NO_SPACE);

// --- Pages -------------------------------------------------------------------
// Finds a page, reading it into an entry chosen by the clock sweep on a
// miss: -901 (42), -902 (43), -904 (44) and the read's failures. kind probe
// returns 2 on a miss.
int dio_findpg(int file, int32_t page, dio_kind kind, int* entry);
// Reads an entry's page from its file or the log; allocates it on disk when
// it lies beyond the end of the file.
int dio_in(dio_table& t, int entry);
// Writes an entry's page to the log (at its location) or its file (stamped
// with the current time).
int dio_out(dio_table& t, int entry, bool keep_open);
// Writes back every changed page of the task, then the page zeros. During a
// logged transaction changed pages go to the overflow log instead.
int dio_flush();
// Drops pages without writing them. file: one file's pages of the task;
// task: all of them; ix: the task's overflow index pages.
int dio_clear_file(int file);
int dio_clear_task();
int dio_clear_ix();
// Drops a file's pages when its change counter is below known, then records now.
int dio_filecheck(int file, uint32_t known, uint32_t now);

// --- Nodes of the current key file -------------------------------------------
void dio_set_key_file(int file);
// The node's buffer; hold keeps it cached (a node is held at most once).
int dio_get(int32_t page, uint8_t** buf, bool hold);
// Marks the node changed and drops one hold.
int dio_touch(int32_t page);
// Drops one hold.
int dio_unget(int32_t page);

// --- Record slots ----------------------------------------------------------------
// A pointer to the slot inside its cached page. A slot at or beyond the next
// free slot is reported as -6 and the pointer (and hold) are still given.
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
