// The overflow log: the task's log file that takes a transaction's changed
// pages (those that must leave the cache before the commit, and at the commit
// all of them and the page zeros), with a sparse index per database file; the
// commit copies them into the database files. The log is the last file of the
// task's file table (ctx->ov_file). Every function returns a status.
//
// Log layout (n database files, little-endian): u16 n, u32 journal number;
// per file {i16 page size, path in 1025 bytes without the working directory}
// at 6; per file {i32 pages, i32 area, i32 page-zero flag, i32 unused} at
// 6 + 1027 n; areas and page images from 6 + 1043 n. An area holds the
// bitmap of its groups of 256 pages (bit 31 - (g mod 32) of word g / 32),
// then one 1024-byte index page per group (256 u32 log offsets of pages
// 256 g + 1 ... 256 g + 256, 0 none), then the file's 20-byte page zero.
#pragma once

#include <cstdint>
#include <vector>

enum : int {
    DBE_OV_GROUP = 256,  // pages per index page
    DBE_OV_PATH = 1025,  // bytes of a path in the log's file table
    DBE_OV_FILE_RECORD = 1027,
    DBE_OV_FILE_ENTRY = 16,
    DBE_OV_HEADER = 6,
};

// Log offsets are 32-bit signed in the format and in the page cache: a log
// that would grow past this fails the transaction instead of wrapping.
constexpr int64_t DBE_OV_MAX_END = 0x7FFFFFFF;

// Per database file, as written to the log's per-file entry, and its bitmap
// of groups of 256 pages that have an index page.
struct dbe_ovfl_file {
    bool touched = false;  // the file has an area in this transaction
    int32_t pages = 0;     // the file's page count at its first touch
    uint32_t area = 0;     // offset of the file's area in the log, 0 none
    int32_t pz_flag = 0;   // page zero is in the log
    std::vector<uint32_t> bitmap;
};

// The task's log state. The log-in-use flag is the page cache's
// dio_g.ov_in_use.
struct dbe_ovfl_state {
    std::vector<dbe_ovfl_file> files;  // by database file index
    uint32_t entries_at = 0;           // offset of the per-file entries (6 + 1027 n)
    uint32_t first_area = 0;           // offset of the first area (6 + 1043 n)
    uint32_t alloc_end = 0;            // next free offset
    bool header_written = false;
    // Alone, every byte of the log as written since it was made anew (up to
    // a bound): the commit's writes to the log then fill the gaps between
    // their runs with what the log already holds there and go out as one.
    std::vector<uint8_t> image;
    bool image_known = false;
};

// Enters the log's state at open (its file entry is already the last file,
// ctx->ov_file): one untouched entry per database file, nothing allocated.
int o_setfile();
// Creates a file's area on its first touch in a transaction and advances the
// file's stamp counter when time stamps are in use: DB_E_NO_MEMORY or
// DB_E_NO_SPACE (361) when the area cannot be had.
int o_fileinit(int file);
// The page's current image location in the log, 0 when none:
// DB_E_INVALID_POINTER (362).
int o_find(int file, int32_t page, int32_t* location);
// Writes a changed database-table page (entry index) to the log, or to its file
// when it lies beyond the file's length at its first touch (*to_file then
// true). A page keeps one image per transaction. DB_E_NO_SPACE (363) when the
// log would pass 2^31 bytes; nothing is changed then.
int o_write(int entry, bool* to_file);
// Writes the file's page zero into its area and sets its page-zero flag.
int o_pzwrite(int file);
// Writes the journal number, the per-file entries, the bitmaps and the changed
// index pages and forces the log (option 16). DB_E_READ_ONLY (366).
int o_flush();
// Copies every logged page into its database file; pages cached unchanged
// are marked changed for the final flush. Closes the log. DB_E_READ_ONLY (374).
int O_update();
// Writes the log's header once since open (creating and truncating the
// log), then clears the per-transaction state and drops the task's index
// pages.
int o_begin();
// At close: closes the log, drops the index pages and forgets the files of
// one database (or all, db -1).
int o_reset(int db);
// Closes the log file.
int o_close();
// The file's page count at its first touch (0 when untouched).
int32_t o_pagecount(int file);
