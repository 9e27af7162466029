// The transaction journal "recdb.tjf" and its file list "recdb.tcf" (option
// 256): the bytes every transaction changes, a commit entry forced to disk,
// the roll-forward after a crash and the checkpoint that empties both files.
// Every function returns a status; without option 256 the starred operations
// of the journal do nothing (tjf_begin, tjf_add_change, tjf_files,
// tjf_commit, tjf_abort).
//
// The journal's first 28 bytes are its header and its lock region: every
// process that appends, lists files, checkpoints or rolls forward takes that
// byte-range lock first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dbengine/dbengine.h"

// Journal entry types.
enum : uint16_t {
    TJF_START = 1,
    TJF_ENTRY_CHANGE = 2,
    TJF_ENTRY_FILES = 3,
    TJF_ENTRY_COMMIT = 4,
    TJF_ENTRY_ABORT = 5,
};

enum : uint32_t {
    TJF_MAGIC = 0xC0C01EAF,
    TCF_MAGIC = 0xC0C01EAC,
    TJF_HDR_SIZE = 28,
    TCF_HDR_SIZE = 12,
    TJF_FILES_PER_ENTRY = 20,  // file pairs one files entry holds
    TCF_NAME_MAX = 1024,       // bytes of a listed name, its NUL included
};

// The task's journal state.
struct dbe_tjf_state {
    int tjf_fd = -1;
    int tcf_fd = -1;
    std::string tjf_path;  // ctx->tjf_name and tcf_name under the working directory
    std::string tcf_path;
    std::vector<uint8_t> buf;  // entries not yet written
    size_t cap = 0;            // the entry buffer's size
    uint32_t number = 0;       // the current transaction's number, 0 none
    bool committed = false;    // the current transaction's commit entry is written
    int lock_pause_ms = 1000;  // pause between the tries of the header lock
};

// Opens (creating when missing) both files and sizes the entry buffer:
// DB_E_JOURNAL (214) after the failure's own report; files created are removed.
int tjf_open();
// Closes both files and frees the buffer.
int tjf_close();
// Clears the files' marks and the current number (transaction begin).
int tjf_reset();
// Numbers the transaction (the number after 0xFFFFFFFF is 1) and appends its
// start entry. A file still marked ends the process.
int tjf_begin();
// Inside a transaction with option 256: appends a change of length bytes at the
// absolute offset of a file (numbering the transaction at its first change) and
// marks the file; otherwise does nothing. DB_E_SYSTEM (231) for a file index or
// range outside the file table or the journal's 32-bit offsets. A change larger
// than one entry is journalled as consecutive entries.
int tjf_add_change(int file, int64_t offset, const void* bytes, int length, int kind);
// Lists the marked files in the file list and appends the files entries (20
// files each). With a working directory, a file whose name leaves it ("..")
// cannot be listed: DB_E_JOURNAL (233).
int tjf_files();
// Appends the commit entry, writes the buffer and forces the journal to disk
// (DB_E_WRITE, 384). A transaction that changed nothing writes nothing. A
// marked file ends the process.
int tjf_commit();
// Appends the abort entry of the numbered transaction and writes the buffer.
int tjf_abort();
// Forces every listed file to disk and empties both files. A current
// transaction number ends the process.
int tjf_checkpoint();
// Replays the committed transactions of the journal, in commit order. With
// write the changes go into the listed files and both journal files are then
// emptied (the old journal kept aside when its reading ended on a defect);
// without write the journal is only checked and stays as it is. DB_E_READ_ONLY
// (260) read-only.
int tjf_rollforward(bool write);
// 0 when the journal holds the transaction's commit (or number is 0), 2 when
// it holds its abort or nothing of it; a negative status when the journal
// cannot be read.
int tjf_txn_status(uint32_t number);
// Empties both files, the journal's header recording number; keep_old
// renames the old files aside ("<path>.<hex time>", then ".0" to ".9").
int Tjf_truncate(bool keep_old, uint32_t number);
// The current transaction's number (0 none), as the overflow log records it.
uint32_t tjf_number();

// --- Formats (the journal's own, tests and the fuzz target use them) -------
// One journal entry as stored: header, body, padding to an even size.
std::vector<uint8_t> tjf_entry_bytes(uint32_t number, uint16_t type, const uint8_t* body, size_t n);
// One file-list entry as stored: length, checksum, name with its NUL, padding.
std::vector<uint8_t> tcf_entry_bytes(std::string_view name);
// The 28-byte journal header and the 12-byte file-list header.
std::vector<uint8_t> tjf_header_bytes(uint32_t length, uint32_t committed, uint32_t last, uint32_t trunc,
                                      uint32_t last_committed);
std::vector<uint8_t> tcf_header_bytes(uint32_t length);
