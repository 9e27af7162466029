// Hash tables over a memory area of their own, with string keys through the
// hash_str functions and any key through the cell primitives. The tables
// take no locks: callers that share one between threads guard it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/stg.h"

struct list;

enum { HASH_KEY_INT = 0, HASH_KEY_STR = 1, HASH_KEY_FLEN = 2 };

// Key to its full hash value.
typedef uint32_t (*hash_fn_t)(const void* key);
// True (non-zero) when the two keys are equal.
typedef int (*hash_eq_fn_t)(const void* a, const void* b);

// A cell; the caller's data bytes follow it (hash_cell_data). Cells of
// ordered tables have their order links in front of them.
struct hash_cell {
    hash_cell* next;  // next in the bucket
    const void* key;  // the key, or the integer itself for HASH_KEY_INT
    uint32_t hval;    // the key's full hash value
    uintptr_t spare;
};

inline void* hash_cell_data(hash_cell* cell) { return cell + 1; }

struct hash_table {
    hash_cell** buckets;  // heap array of bucket heads
    stg_area_t area;      // holds the record, the cells and copied keys
    unsigned long ncells;
    hash_cell* first;  // insertion order (ordered tables)
    hash_cell* last;
    hash_cell* free_list;  // removed cells, reused first
    size_t dbytes;         // caller data bytes per cell
    size_t key_bytes;      // HASH_KEY_FLEN keys
    unsigned long nbuckets;
    unsigned long limit;   // growth factor; 0: fixed size
    unsigned long climit;  // limit * nbuckets
    int key_type;
    bool copy_keys;
    bool order;
    bool cells_made;  // the layout of cells is fixed from the first cell on
    hash_fn_t hash;
    hash_eq_fn_t eq;
};

// State of a scan; a caller variable initialised to null.
struct hash_iter;
typedef hash_iter* hash_iter_t;

// The string hash of hash_str_create tables, and its white-space-blind form.
uint32_t hash_str_hash(const void* key);
uint32_t hash_str_hash_ignore_spaces(const void* key);

// A new table, or null (after printing "Out of memory") when its area,
// record or bucket array cannot be had. Null functions of a string or
// integer table mean the string hash and byte equality, or the integer
// itself and integer equality. Each cell holds at least dbytes data bytes,
// rounded up to a multiple of 8 so that a pointer always fits.
hash_table* hash_create_ht(unsigned long size, size_t dbytes, int key_type, int copy_keys, size_t key_bytes,
                           hash_fn_t hash, hash_eq_fn_t eq);
// String table: hash_str_hash and byte-exact equality; copy_keys copies each
// key into the table's area.
hash_table* hash_str_create(unsigned long size, size_t dbytes, int copy_keys);
// White-space-blind hash and strutl_cmp_ignore_whitespace equality; call
// before the first insertion. Returns the table.
hash_table* hash_str_ignore_spaces(hash_table* table);
// Grow whenever an insertion brings the cells above factor * buckets; 0 keeps
// the size fixed.
void hash_set_dynamic(hash_table* table, unsigned long factor);
// Cells also keep insertion order; ignored once the table has made a cell.
void hash_set_order(hash_table* table);

// Finds or enters key: 1 when it was present, 0 when a cell was made (new
// cells have zero data, reused ones keep what was left behind). *key_out
// gets the stored key, *data_out the cell's data bytes (outs may be null).
// A null key or table, or no memory, gives -1 with null outs.
int hash_str_enter(hash_table* table, const char* key, const char** key_out, void** data_out);
// 1 with the stored key and data address when present; else 0 and null outs.
int hash_str_lookup(hash_table* table, const char* key, const char** key_out, void** data_out);
// Removes key's cell (its data address is still returned): 1 when it was
// present. On a copy-keys table warns that the key copy stays in the area.
int hash_str_free(hash_table* table, const char* key, const char** key_out, void** data_out);
// Enters every string of the list: 1 when all were present (or the list is
// empty), 0 when one was new.
int hash_str_enter_list(hash_table* table, const list* strings);

// Scans: each call gives the next cell and returns 1; at the end 0, with the
// iterator freed and null. The current cell may be removed during a scan;
// entering keys during a scan (which may grow the table) is not allowed.
int hash_str_next(hash_table* table, hash_iter_t* it, const char** key_out, void** data_out);
int hash_next(hash_table* table, hash_iter_t* it, hash_cell** cell_out);
int hash_str_next_in_order(hash_table* table, hash_iter_t* it, const char** key_out, void** data_out);
int hash_next_in_order(hash_table* table, hash_iter_t* it, hash_cell** cell_out);
// Frees an iterator that was not run to its end; sets it to null.
void hash_term_scan(hash_iter_t* it);

// A cell for hash value hval, linked and counted; the caller fills the key.
// Null when no memory is left.
hash_cell* hash_create_cell(hash_table* table, uint32_t hval);
// Unlinks the cell and puts it on the free list; pred is its predecessor in
// the bucket, or null to have it found.
void hash_free_cell(hash_table* table, hash_cell* cell, hash_cell* pred);
// Grows to the next bucket count (at most 1048573).
void hash_resize(hash_table* table);
size_t hash_get_key_bytes(const hash_table* table);
// Frees the buckets and the table's area and sets *table to null.
void hash_delete_ht(hash_table** table);

// Print the table, or its chain-length statistics, to standard output.
void hash_dump(const hash_table* table);
void hash_dump_stats(const hash_table* table);
