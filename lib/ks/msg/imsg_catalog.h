// Message catalogs: the lookup of a message's text in the catalog file of the
// user's language, with a cache of open catalogs, and the reader of the
// "*riviro*" catalog file format.
#pragma once

#include <cstdint>

#include "lib/ks/thread/imsg_table.h"

// ---- Lookup ----

// The text of message `index` of `table`: the built-in text (static), or a
// copy of the catalog text in the calling thread's block, valid until the
// thread's next lookup. A catalog text whose conversions differ from the
// built-in text's is never returned. The caller has checked that table is not
// null and index is within its count. Takes the message lock.
const char* imsg_catalog_text(const imsg_msg_table_t* table, int index);

struct imsg_catalog_key_entry_t {
    long key;
    const imsg_msg_table_t* table;
    int index;
};

// The text of the first entry whose key equals `key`, as imsg_catalog_text
// gives it, or null when no entry has the key.
const char* imsg_catalog_text_by_key(long key, const imsg_catalog_key_entry_t* entries, int count);

// ---- Catalog files ----

// A set record as read from the file; once loaded, the message records and the
// text area are in memory.
struct msgcat_msg_t;
struct msgcat_set_t {
    int32_t set_no;
    int64_t next_offset;
    int64_t msgs_offset;  // file offset until loaded
    int64_t text_offset;  // file offset until loaded
    int32_t text_size;
    int32_t msg_count;   // live message records
    int32_t deleted;     // -1: not loaded yet, 0: loaded
    msgcat_msg_t* msgs;  // loaded records, msg_count of them
    char* text;          // loaded text area, text_size bytes plus a zero
};

struct msgcat_catalog_t {
    int load_mode;      // 1: all sets loaded at open, 0: on first use
    int fd;             // -1 once closed (always in mode 1)
    int64_t file_size;  // every offset read is checked against it
    int32_t set_count;  // live sets
    msgcat_set_t* sets;
};
typedef msgcat_catalog_t* msgcat_t;

// The two failure values of msgcat_open and msgcat_open_file: unusable (bad
// name, memory exhausted) and absent (no file, or the file was rejected).
#define MSGCAT_UNUSABLE (reinterpret_cast<msgcat_t>(static_cast<intptr_t>(-1)))
#define MSGCAT_ABSENT (static_cast<msgcat_t>(nullptr))

// Searches the catalog file for `name` (a path when it holds a separator,
// else through NLSPATH and the product's message directories) and opens it.
msgcat_t msgcat_open(const char* name, int load_mode);
// Opens and checks one file. File errors are written to standard error.
msgcat_t msgcat_open_file(const char* path, int load_mode);
// The message text, or `dflt` when the catalog is a failure value or lacks
// the set or message, or the set cannot be loaded.
const char* msgcat_get(msgcat_t cat, int set_no, int msg_no, const char* dflt);
// Closes the file if open and frees everything; failure values are ignored.
void msgcat_close(msgcat_t cat);

// ---- Internal operations, exposed for tests ----

// The set with number n (loading it on first use), or null.
msgcat_set_t* msgcat_find_set(msgcat_t cat, int n);
// The text of message n of a loaded set, or null.
const char* msgcat_find_msg(const msgcat_set_t* set, int n);
// Loads one set: 1 on success, 0 on a bad file, -1 when memory ran out.
int msgcat_load_set(msgcat_t cat, msgcat_set_t* set);
// a and b joined with one ";" unless either is empty, a ends or b begins with
// ";". A new heap text (free with free()), or null when memory ran out.
char* msgcat_join_list(const char* a, const char* b);
// Length of the multibyte character at p (at most 5 bytes); 1 for null or
// when the runtime gives 0 or less.
int msgcat_mblen(const char* p);
// Copies n bytes from src to dst; returns n.
int msgcat_mbcopy(char* dst, const char* src, int n);

// True when `candidate` may stand in as a format for `builtin`: both consume
// the same arguments in the same way (insert by insert for positional
// formats), and candidate writes no memory through "%n".
bool imsg_formats_compatible(const char* builtin, const char* candidate);

// The cache entry (0 to 4) that holds `catalog`, or -1.
int imsg_catalog_cache_slot(const char* catalog);

// The language code used in catalog templates ("%L").
const char* msgcat_language_code();
