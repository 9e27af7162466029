// The transaction activity file "recdb.taf": the log files whose copy into
// the database files may be unfinished, and the automatic recovery that
// replays them. Every function returns a status.
//
// File layout (little-endian): u16 kind (16047, 11951 with the journal, or
// the older 7855 without the next two fields), u32 creation time, two u32
// identity words, then five entries of 1028 bytes: i16 checksum (low 16 bits
// of 48879 + the name's bytes), the log's path without the working directory
// in 1025 bytes NUL-terminated (empty: a free entry), one byte of padding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/dbengine/dbengine.h"

enum : int {
    DBE_TAF_ENTRIES = 5,
    DBE_TAF_NAME = 1025,
    DBE_TAF_ENTRY = 1028,
    DBE_TAF_HEADER = 14,
    DBE_TAF_SIZE = DBE_TAF_HEADER + DBE_TAF_ENTRIES * DBE_TAF_ENTRY,
    DBE_TAF_LOCKED = DBE_TAF_ENTRIES * DBE_TAF_ENTRY,  // bytes under the byte-range lock
    DBE_TAF_KIND = 16047,                              // 0x3EAF
    DBE_TAF_KIND_JOURNAL = 11951,                      // 0x2EAF: the journal is kept
    DBE_TAF_KIND_OLD = 7855,                           // 0x1EAF: no time and identity
};

// The task's view of the activity file.
struct dbe_taf_state {
    int fd = -1;
    uint16_t kind = 0;
    uint32_t time = 0;
    uint32_t id[2] = {};
    std::string names[DBE_TAF_ENTRIES];  // empty: a free entry
    bool locked = false;
    // The names above are what the file holds (it was read or written since
    // it was opened): a task that uses the file alone need not read it again.
    bool loaded = false;
    // The file's bytes as this task last read or wrote them; while loaded,
    // a write need only cover the bytes that differ.
    std::vector<uint8_t> image;
    // A write or sync of the file failed since it last went out whole: what
    // the disk holds is not known (a failed sync may have let go of bytes
    // that the copy shows), so the next write covers the whole file.
    bool whole = false;
    // This task wrote the file whole, forced it and synced its name into its
    // directory since it opened it (taf_make_durable).
    bool durable = false;
    // Pause while all five entries are used (a test may shorten it).
    int full_pause_ms = 5000;
};

// Opens the activity file; a missing one is made durably as
// platform/filereplace.h makes a file, through the engine's layer (in
// read-only mode it stays missing and lists nothing). DB_E_TAF_LOG (288,
// 289), and the read's statuses; DB_E_WRITE (384) when the directory cannot
// be opened. A failed write, sync or close of the file, or of its directory
// once it is in place, loses the task's writes (dio_writes_lost).
int taf_open();
// Closes it (releasing a lock still held).
int taf_close();
// Opens, locks and reads the file and returns with it locked; with adding,
// waits until an entry is free. A failed lock closes the file: DB_E_TAF_ACCESS
// (292).
int taf_access(bool adding);
// Lists a log (the path as the file table names it, or as listed: the entry
// holds it without the working directory). DB_E_TAF_LOG (290) when none is
// free.
int taf_add(const char* log);
// Removes the first entry naming the log (compared without case).
int taf_del(const char* log);
// Writes the file (unless read-only) and unlocks it.
int taf_release();
// Opens the file and forces it to disk: DB_E_WRITE (384).
int taf_sync();
// Makes the open file what the disk holds, unless this task did so since it
// opened it: a forced commit point lists its log in the file, and a recovery
// replays what the file lists, so the listings and the file's name must
// outlive a power cut. This open cannot know that they do: a sync that failed
// before (in this process or an earlier one) may have let go of bytes or a
// name that still read back, and a sync again would not write them. Alone,
// the task's copy replaces the file durably (platform/filereplace.h, through
// the engine's layer); shared, it is written whole in place and forced, and
// the directory is synced. DB_E_WRITE (384) and the statuses of the writes.
int taf_make_durable();
// Replays one listed log (path without the working directory) into the
// database files of the task (null: the current one), once the activity
// file is made durable (taf_make_durable). Every file the log names must be
// a database file of the task, with its page size. The log is then removed
// from the activity file.
int auto_recovery(const char* log, DB_TASK_S* task);
// As auto_recovery; a failure prints 535 and ends the process.
void auto_recovery_or_exit(const char* log, DB_TASK_S* task);
// At open without a lock manager: replays every listed log; an activity
// file of the journal's kind gives DB_E_NO_LOCKMGR (98).
int taf_recover();
// Whether the activity file, as last read, lists the log.
bool taf_listed(const char* log);
