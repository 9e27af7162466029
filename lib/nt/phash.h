// Persistent hash tables: fixed-capacity tables with fixed-size keys and
// values kept in sub-areas of the shared memory area (shmem.h), so that what
// one process learns serves every later process of the machine (global area)
// or of the same user (private area). A table is found again by its uuid; the
// first process formats it.
//
// Every operation takes the area mutex, which serialises all tables of an
// area across processes and threads. A table that a dying process left half
// changed is found with its consistent flag clear and emptied by its next
// user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/guid.h"

struct phash_table_t;   // a process-local handle
struct phash_cursor_t;  // a scan position, made by phash_next

typedef uint32_t (*phash_hash_fn_t)(const void* key);
typedef int (*phash_keycmp_fn_t)(const void* a, const void* b);  // non-zero when equal

enum {
    PHASH_FLAG_GLOBAL = 1,  // the table lives in the global area
    PHASH_FLAG_KEEP = 2,    // the flush operations keep the table
    PHASH_NAME_MAX = 30,
};

// Opens the area of flag bit 0 (each area once per process; a failed opening
// is not retried), finds or makes the sub-area of uuid and formats the table
// when it is new. 1 with *table set, or 0 (no handle) when the area, the
// sub-area (also one of the uuid with another size), the lock or the magics
// fail.
int phash_create(const GUID* uuid, uint32_t capacity, uint32_t key_size, uint32_t value_size, phash_hash_fn_t hash,
                 phash_keycmp_fn_t keycmp, const char* name, uint32_t flags, phash_table_t** table);
// Frees the handle; the shared table stays. Null does nothing.
void phash_close(phash_table_t* table);

// On a hit copies at most *length bytes of the value, sets *length to the
// value size and returns 1 when the whole value fitted, else 0. A miss gives
// 0 and leaves buffer and length alone.
int phash_lookup(phash_table_t* table, const void* key, void* value, uint32_t* length);
// Stores or replaces the key's value (length at most the value size; the rest
// is zero-filled). 0 when the length is too large, the table is read-only or
// invalid, the lock fails, or a new key finds the table full.
int phash_enter(phash_table_t* table, const void* key, const void* value, uint32_t length);
// 1 when the key's entry was removed.
int phash_delete(phash_table_t* table, const void* key);

// Scan in entry order. *cursor starts null; the first call allocates it. 1
// with the next entry (key and value each cut to its buffer); 0 at the end,
// with the cursor freed and set null.
int phash_next(phash_table_t* table, phash_cursor_t** cursor, void* key, size_t key_size, void* value,
               size_t value_size);
// Frees a cursor of a scan stopped early and sets it null.
void phash_term_scan(phash_cursor_t** cursor);

// Hold the area mutex over several operations of one caller (recursive for
// the owning thread). Writable tables only: 0 otherwise, or when the lock
// fails.
int phash_lock(phash_table_t* table);
int phash_unlock(phash_table_t* table);

// Empty every table of the area whose flags lack PHASH_FLAG_KEEP.
void phash_flush_global_tables();
void phash_flush_private_tables();
// The areas' reports and table statistics on standard output.
void phash_display_stats();

// Hash and key-compare functions for callers. A key argument of the table
// operations is always key-size bytes (a text key is NUL-padded).
uint32_t phash_int_hash_fn(const void* key);  // the 32-bit key itself
int phash_int_keycmp_fn(const void* a, const void* b);
uint32_t phash_str_hash_fn(const void* key);  // of a NUL-terminated text ("abc" gives 1626918)
int phash_str_keycmp_fn(const void* a, const void* b);
uint32_t phash_sid_hash_fn(const void* key);            // sum of the SID's sub-authorities
int phash_sid_keycmp_fn(const void* a, const void* b);  // EqualSid
