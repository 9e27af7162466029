// Hash tables over memory areas.
#include "lib/ks/str/hash_str.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "lib/ks/str/list.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/imsg_seam.h"

namespace {

enum { MSG_OUT_OF_MEMORY = 23, MSG_UNEXPECTED = 24, MSG_COPIED_KEYS_LEAK = 25 };

// Must stay in ascending order: bucket_count_for takes the first count that is large enough, and
// hash_resize the first that is larger than the present one.
constexpr unsigned long kBucketCounts[] = {
    1,       2,       3,       7,       17,       31,       61,       127,       257,       509,
    1021,    2053,    4093,    8191,    16381,    32771,    65537,    131071,    262147,    524287,
    1048573, 2097143, 4194301, 8388617, 16777213, 33554467, 67108859, 134217757, 268435459,
};
// Upper limit for creation and growth. It is itself one of the counts above, so growth reaches it
// exactly and then stops.
constexpr unsigned long kMaxBuckets = 1048573;

void out_of_memory() { imsg_print_shared(IMSG_KIND_ERROR, "ks", _ks_ks_msg_table_adr(), MSG_OUT_OF_MEMORY); }
void unexpected() { imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), MSG_UNEXPECTED); }

// Rounds a requested size up to a listed count: 100 gives 127 and 0 gives 1, so there is always a
// bucket to take a remainder by. Sizes beyond the list get its last entry, which the creator then
// caps.
unsigned long bucket_count_for(unsigned long size) {
    for (unsigned long n : kBucketCounts)
        if (n >= size) return n;
    return kBucketCounts[sizeof kBucketCounts / sizeof kBucketCounts[0] - 1];
}

// Order links of ordered tables sit in front of the cell.
struct order_links {
    // These links follow the order of entry across the whole table, while the cell's own next runs
    // through one bucket or the free list.
    hash_cell* next;
    hash_cell* back;
};

// Valid only for cells of an ordered table; in other tables the memory in front of a cell belongs
// to something else.
order_links* links_of(hash_cell* cell) { return reinterpret_cast<order_links*>(cell) - 1; }

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

int str_eq(const void* a, const void* b) {
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}
int str_eq_ignore_spaces(const void* a, const void* b) {
    return strutl_cmp_ignore_whitespace(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}
// The integer key is the pointer value itself. Where pointers are wider than 32 bits the upper
// part is dropped here, but int_eq compares the full value, so such keys share a hash and remain
// distinct.
uint32_t int_hash(const void* key) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)); }
int int_eq(const void* a, const void* b) { return a == b; }

// The array comes from stg_malloc and not from the table's area, so it has to be freed separately,
// both on resize and on deletion.
hash_cell** alloc_buckets(unsigned long n) {
    auto** b = static_cast<hash_cell**>(stg_malloc(n * sizeof(hash_cell*)));
    if (b) std::memset(b, 0, n * sizeof(hash_cell*));
    return b;
}

// The cell holding key, and its predecessor in the bucket.
hash_cell* find(const hash_table* t, const char* key, uint32_t h, hash_cell** pred) {
    hash_cell* prev = nullptr;
    for (hash_cell* c = t->buckets[h % t->nbuckets]; c; prev = c, c = c->next) {
        // Comparing the stored hash first spares the key comparison for most non-matching cells. A
        // null predecessor means the cell heads its bucket; on a miss pred is not written.
        if (c->hval == h && t->eq(c->key, key)) {
            if (pred) *pred = prev;
            return c;
        }
    }
    return nullptr;
}

void set_outs(const char** key_out, void** data_out, const char* key, void* data) {
    if (key_out) *key_out = key;
    if (data_out) *data_out = data;
}

}  // namespace

// Scan position, allocated by the first call of a scan and freed when it ends. Scans in order
// leave bucket at 0 and follow the order links. Between calls only the cell just handed out may be
// removed: next already points at the following one, and freeing that would lead the scan into the
// free list.
struct hash_iter {
    unsigned long bucket;
    hash_cell* next;  // taken before the current cell is handed out, so it may be removed
};

// Each byte is sign-extended explicitly, so the result does not depend on whether plain char is
// signed. For "ab", h is first 97, then 97 + (98 ^ 12416) = 12611. Overflow wraps at 32 bits.
uint32_t hash_str_hash(const void* key) {
    uint32_t h = 0;
    for (const char* p = static_cast<const char*>(key); *p; ++p) {
        auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        h = h + (c ^ (h << 7));
    }
    return h;
}

// Skips white space, so "a b" and "ab" both give 12611. Bytes count as unsigned here, which
// isspace requires, so text with bytes from 0x80 up can hash differently than in hash_str_hash.
uint32_t hash_str_hash_ignore_spaces(const void* key) {
    uint32_t h = 0;
    for (const char* p = static_cast<const char*>(key); *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (std::isspace(c)) continue;
        h = h + (static_cast<uint32_t>(c) ^ (h << 7));
    }
    return h;
}

hash_table* hash_create_ht(unsigned long size, size_t dbytes, int key_type, int copy_keys, size_t key_bytes,
                           hash_fn_t hash, hash_eq_fn_t eq) {
    // Defaults exist for string and integer keys only; with another key type the caller must
    // supply both functions, or creation fails.
    if (!hash || !eq) {
        if (key_type == HASH_KEY_STR) {
            if (!hash) hash = hash_str_hash;
            if (!eq) eq = str_eq;
        } else if (key_type == HASH_KEY_INT) {
            if (!hash) hash = int_hash;
            if (!eq) eq = int_eq;
        } else {
            unexpected();
            return nullptr;
        }
    }
    unsigned long n = bucket_count_for(size);
    stg_area_t area = stg_create_area(sizeof(hash_cell*) * (n < kMaxBuckets ? n : kMaxBuckets));
    if (area == STG_AREA_NULL) {
        out_of_memory();
        return nullptr;
    }
    // Set before the first allocation, because hash_create_cell relies on fresh memory being zero.
    stg_set_zero(area);
    stg_set_growth(area, 1.5);
    auto* t = static_cast<hash_table*>(stg_alloc(area, sizeof(hash_table)));
    if (!t) {
        out_of_memory();
        stg_delete_area(&area);
        return nullptr;
    }
    // A size of 2000000 is first rounded to 2097143 and becomes 1048573 here.
    if (n > kMaxBuckets) n = kMaxBuckets;
    *t = hash_table{};
    t->area = area;
    t->dbytes = dbytes;
    t->key_bytes = key_bytes;
    t->nbuckets = n;
    t->key_type = key_type;
    t->copy_keys = copy_keys != 0;
    t->hash = hash;
    t->eq = eq;
    t->buckets = alloc_buckets(n);
    if (!t->buckets) {
        out_of_memory();
        // The table record lies in the area, so deleting the area releases it as well.
        stg_delete_area(&area);
        return nullptr;
    }
    return t;
}

hash_table* hash_str_create(unsigned long size, size_t dbytes, int copy_keys) {
    return hash_create_ht(size, dbytes, HASH_KEY_STR, copy_keys, 0, hash_str_hash, str_eq);
}

// Call this before the first entry: existing cells keep hash values from the former function, and
// lookups with the new one could miss them.
hash_table* hash_str_ignore_spaces(hash_table* table) {
    if (table) {
        table->hash = hash_str_hash_ignore_spaces;
        table->eq = str_eq_ignore_spaces;
    }
    return table;
}

// The factor is the average number of cells per bucket that triggers growth. With factor 2 and 31
// buckets climit is 62, so the 63rd cell causes a resize. A factor of 0 turns growth off.
void hash_set_dynamic(hash_table* table, unsigned long factor) {
    if (!table) return;
    table->limit = factor;
    table->climit = factor * table->nbuckets;
}

void hash_set_order(hash_table* table) {
    // Cells made before carry no order links; switching then would write
    // in front of them.
    if (!table || table->cells_made) return;
    // cells_made stays set even after removals, since freed cells wait on the free list with the
    // layout they were made with.
    table->order = true;
}

// Links a cell at the head of its bucket without looking for duplicates. The key is left null, so
// the caller must set it before the next search, which may pass it to the comparison function.
hash_cell* hash_create_cell(hash_table* t, uint32_t hval) {
    hash_cell* cell = t->free_list;
    // A reused cell still holds the data bytes of its former entry; only memory fresh from the
    // area is zero.
    if (cell) {
        t->free_list = cell->next;
    } else {
        size_t front = t->order ? sizeof(order_links) : 0;
        auto* mem = static_cast<unsigned char*>(stg_alloc(t->area, front + sizeof(hash_cell) + round8(t->dbytes)));
        if (!mem) {
            out_of_memory();
            return nullptr;
        }
        // The area is zero-filling, so a new cell starts cleared.
        cell = reinterpret_cast<hash_cell*>(mem + front);
        t->cells_made = true;
    }
    cell->hval = hval;
    cell->key = nullptr;
    hash_cell** bucket = &t->buckets[hval % t->nbuckets];
    cell->next = *bucket;
    *bucket = cell;
    if (t->order) {
        order_links* l = links_of(cell);
        // A reused cell also goes to the end, so the order is that of entry and not of allocation.
        l->next = nullptr;
        l->back = t->last;
        if (t->last)
            links_of(t->last)->next = cell;
        else
            t->first = cell;
        t->last = cell;
    }
    ++t->ncells;
    // Growing relinks cells without moving them, so the pointer returned below stays valid,
    // whether or not the resize succeeds.
    if (t->limit && t->ncells > t->climit) hash_resize(t);
    return cell;
}

// pred is a hint that saves a walk. If it is null or does not point at the cell, the bucket is
// searched from its head, which also confirms that the cell belongs to this table.
void hash_free_cell(hash_table* t, hash_cell* cell, hash_cell* pred) {
    hash_cell** bucket = &t->buckets[cell->hval % t->nbuckets];
    if (!pred || pred->next != cell) {
        pred = nullptr;
        hash_cell* c = *bucket;
        while (c && c != cell) {
            pred = c;
            c = c->next;
        }
        if (!c) {
            unexpected();  // not in this table: leave everything as it is
            return;
        }
    }
    // Only reached once the cell is known to be in its bucket, so a foreign cell cannot disturb
    // the order chain.
    if (t->order) {
        order_links* l = links_of(cell);
        if (l->back)
            links_of(l->back)->next = l->next;
        else
            t->first = l->next;
        if (l->next)
            links_of(l->next)->back = l->back;
        else
            t->last = l->back;
        l->next = nullptr;
        l->back = nullptr;
    }
    if (pred)
        pred->next = cell->next;
    else
        *bucket = cell->next;
    // The cell's memory stays with the table for reuse. Its next now leads into the free list,
    // which is why scans fetch the following cell beforehand.
    cell->next = t->free_list;
    t->free_list = cell;
    --t->ncells;
}

// Moves up one listed count, for example from 31 to 61. A scan by bucket must not span a resize,
// because cells change buckets and could be missed or repeated.
void hash_resize(hash_table* t) {
    if (t->nbuckets >= kMaxBuckets) return;
    unsigned long n = t->nbuckets;
    for (unsigned long c : kBucketCounts) {
        if (c > t->nbuckets) {
            n = c;
            break;
        }
    }
    if (n > kMaxBuckets) n = kMaxBuckets;
    hash_cell** buckets = alloc_buckets(n);
    if (!buckets) {
        // The limit is unchanged, so with growth on, the next new cell tries again.
        out_of_memory();  // keeps working with the old buckets
        return;
    }
    for (unsigned long i = 0; i < t->nbuckets; ++i) {
        hash_cell* c = t->buckets[i];
        while (c) {
            hash_cell* next = c->next;
            // The stored hash is enough, so no key is read again: a value of 100 moves from bucket
            // 7 of 31 to bucket 39 of 61.
            hash_cell** b = &buckets[c->hval % n];
            c->next = *b;
            *b = c;
            c = next;
        }
    }
    stg_free(t->buckets);
    t->buckets = buckets;
    t->nbuckets = n;
    // The limit must follow the new bucket count, or the next cell would trigger another resize.
    t->climit = t->limit * n;
}

// Returns 0 for a new entry, 1 if the key was already there, and -1 on failure. An existing entry
// keeps its key and data. Without copy_keys the caller's string itself is stored, so it must stay
// unchanged as long as the entry exists.
int hash_str_enter(hash_table* t, const char* key, const char** key_out, void** data_out) {
    set_outs(key_out, data_out, nullptr, nullptr);
    if (!t || !key) {
        unexpected();
        return -1;
    }
    uint32_t h = t->hash(key);
    if (hash_cell* c = find(t, key, h, nullptr)) {
        set_outs(key_out, data_out, static_cast<const char*>(c->key), hash_cell_data(c));
        return 1;
    }
    // The copy is made first, so that no cell is ever linked without its key.
    const char* stored = key;
    if (t->copy_keys) {
        stored = stg_area_strdup(t->area, key);
        if (!stored) {
            out_of_memory();
            return -1;
        }
    }
    hash_cell* c = hash_create_cell(t, h);
    if (!c) return -1;
    c->key = stored;
    set_outs(key_out, data_out, stored, hash_cell_data(c));
    return 0;
}

int hash_str_lookup(hash_table* t, const char* key, const char** key_out, void** data_out) {
    set_outs(key_out, data_out, nullptr, nullptr);
    if (!t || !key) {
        unexpected();
        return 0;
    }
    hash_cell* c = find(t, key, t->hash(key), nullptr);
    if (!c) return 0;
    set_outs(key_out, data_out, static_cast<const char*>(c->key), hash_cell_data(c));
    return 1;
}

int hash_str_free(hash_table* t, const char* key, const char** key_out, void** data_out) {
    set_outs(key_out, data_out, nullptr, nullptr);
    if (!t || !key) {
        unexpected();
        return 0;
    }
    // Removing a cell does not release its key copy, which stays in the area until the table is
    // deleted. The warning comes before the search, so it appears even if the key is absent.
    if (t->copy_keys) imsg_print(IMSG_KIND_WARNING, _ks_ks_msg_table_adr(), MSG_COPIED_KEYS_LEAK);
    hash_cell* pred = nullptr;
    hash_cell* c = find(t, key, t->hash(key), &pred);
    if (!c) return 0;
    set_outs(key_out, data_out, static_cast<const char*>(c->key), hash_cell_data(c));
    // The pointers set above refer to memory the table still holds, so the data can be read until
    // a new cell reuses it.
    hash_free_cell(t, c, pred);
    return 1;
}

// Returns 1 only if every string was already present, so an empty list also gives 1. A failed
// entry counts as not present, and the remaining strings are still entered.
int hash_str_enter_list(hash_table* t, const list* strings) {
    int all_present = 1;
    void* data = nullptr;
    for (list_cell* c = list_next(strings, nullptr, &data); c; c = list_next(strings, c, &data)) {
        if (hash_str_enter(t, static_cast<const char*>(data), nullptr, nullptr) != 1) all_present = 0;
    }
    return all_present;
}

// Start with *it null and pass the same iterator until the result is 0. The end of the scan resets
// it to null, so a further call would begin again.
int hash_next(hash_table* t, hash_iter_t* it, hash_cell** cell_out) {
    if (cell_out) *cell_out = nullptr;
    if (!t) {
        hash_term_scan(it);
        return 0;
    }
    if (!*it) {
        *it = static_cast<hash_iter*>(stg_malloc(sizeof(hash_iter)));
        // A failed allocation returns 0, which the caller cannot tell from the end of the scan.
        if (!*it) return 0;
        (*it)->bucket = 0;
        (*it)->next = t->buckets[0];
    }
    hash_iter* i = *it;
    // Steps over empty buckets; the first is always there because a table has at least one.
    while (!i->next) {
        if (++i->bucket >= t->nbuckets) {
            hash_term_scan(it);
            return 0;
        }
        i->next = t->buckets[i->bucket];
    }
    hash_cell* c = i->next;
    i->next = c->next;
    if (cell_out) *cell_out = c;
    return 1;
}

// On a table without order links the scan ends at once. Cells entered during a scan join the end
// and are reached, unless the last cell had already been handed out.
int hash_next_in_order(hash_table* t, hash_iter_t* it, hash_cell** cell_out) {
    if (cell_out) *cell_out = nullptr;
    if (!t || !t->order) {
        hash_term_scan(it);
        return 0;
    }
    if (!*it) {
        *it = static_cast<hash_iter*>(stg_malloc(sizeof(hash_iter)));
        if (!*it) return 0;
        (*it)->bucket = 0;
        (*it)->next = t->first;
    }
    hash_iter* i = *it;
    hash_cell* c = i->next;
    if (!c) {
        hash_term_scan(it);
        return 0;
    }
    i->next = links_of(c)->next;
    if (cell_out) *cell_out = c;
    return 1;
}

int hash_str_next(hash_table* t, hash_iter_t* it, const char** key_out, void** data_out) {
    hash_cell* c = nullptr;
    int r = hash_next(t, it, &c);
    // At the end of the scan c is null, so both outputs are cleared.
    set_outs(key_out, data_out, c ? static_cast<const char*>(c->key) : nullptr, c ? hash_cell_data(c) : nullptr);
    return r;
}

int hash_str_next_in_order(hash_table* t, hash_iter_t* it, const char** key_out, void** data_out) {
    hash_cell* c = nullptr;
    int r = hash_next_in_order(t, it, &c);
    set_outs(key_out, data_out, c ? static_cast<const char*>(c->key) : nullptr, c ? hash_cell_data(c) : nullptr);
    return r;
}

// Callers need this when they leave a scan early; a scan that runs to its end has already released
// its iterator.
void hash_term_scan(hash_iter_t* it) {
    if (!it) return;
    stg_free(*it);
    *it = nullptr;
}

size_t hash_get_key_bytes(const hash_table* t) { return t->key_bytes; }

void hash_delete_ht(hash_table** table) {
    if (!table || !*table) return;
    hash_table* t = *table;
    // The bucket array must go first, as its pointer is in the record that vanishes with the area.
    // Cells and copied keys go with the area too, but iterators are separate allocations and need
    // hash_term_scan.
    stg_free(t->buckets);
    stg_area_t area = t->area;  // the record lives in it
    stg_delete_area(&area);
    *table = nullptr;
}

namespace {

unsigned long ul(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

const char* key_type_name(int type) {
    switch (type) {
    case HASH_KEY_INT: return "HASH_KEY_INT";
    case HASH_KEY_STR: return "HASH_KEY_STR";
    case HASH_KEY_FLEN: return "HASH_KEY_FLEN";
    default: return "*unknown*";
    }
}

}  // namespace

void hash_dump(const hash_table* t) {
    std::printf("-------------------------- Hash Table Dump ------------------------------------\n");
    std::printf("(hash) ht 0x%016lx: bkts=0x%016lx, #bkts=%lu, #cells=%lu, dbytes=%lu,\n", ul(t), ul(t->buckets),
                t->nbuckets, t->ncells, static_cast<unsigned long>(t->dbytes));
    std::printf("       area=0x%016lx, keytype=%s, copyk=%c", ul(t->area), key_type_name(t->key_type),
                t->copy_keys ? 'T' : 'F');
    if (t->key_type == HASH_KEY_FLEN) std::printf(", key_bytes=%lu", static_cast<unsigned long>(t->key_bytes));
    std::printf("\n");
    if (t->limit || t->order)
        std::printf("       limit=%lu, climit=%lu, order=%c, 1cell=0x%016lx, lcell=0x%016lx\n", t->limit, t->climit,
                    t->order ? 'T' : 'F', ul(t->first), ul(t->last));
    for (unsigned long i = 0; i < t->nbuckets; ++i) {
        if (!t->buckets[i]) continue;
        std::printf("bucket %lu:\n", i);
        for (hash_cell* c = t->buckets[i]; c; c = c->next) {
            std::printf("  cell 0x%016lx: ", ul(c));
            // An integer key is stored in the pointer itself, so it is converted and never
            // dereferenced.
            if (t->key_type == HASH_KEY_INT)
                std::printf("key=%ld, ", static_cast<long>(reinterpret_cast<intptr_t>(c->key)));
            std::printf("hval=%u, datap=0x%016lx, next=0x%016lx", c->hval, ul(hash_cell_data(c)), ul(c->next));
            if (t->order)
                std::printf(", order=0x%016lx, back=0x%016lx\n", ul(links_of(c)->next), ul(links_of(c)->back));
            else
                std::printf("\n");
            if (t->key_type == HASH_KEY_STR) std::printf("    key=\"%s\"\n", static_cast<const char*>(c->key));
        }
    }
    std::fflush(stdout);
}

void hash_dump_stats(const hash_table* t) {
    std::printf("-------------------------- Hash Table Statistics ------------------------------\n");
    // Every chain length that occurs is tallied, long chains included.
    std::map<int, int> lengths;
    for (unsigned long i = 0; i < t->nbuckets; ++i) {
        int n = 0;
        for (hash_cell* c = t->buckets[i]; c; c = c->next) ++n;
        if (n) std::printf("bucket %lu: %d\n", i, n);
        ++lengths[n];
    }
    // Cells on the free list are not part of ncells, so they are counted by walking the list.
    int free_cells = 0;
    for (hash_cell* c = t->free_list; c; c = c->next) ++free_cells;
    if (free_cells) std::printf("Number of entries on free list: %d\n", free_cells);
    std::printf("\n");
    std::printf("number of buckets: %lu\n", t->nbuckets);
    std::printf("number of cells: %lu\n", t->ncells);
    for (const auto& [len, count] : lengths) std::printf("#buckets with %d entries: %d\n", len, count);
    std::fflush(stdout);
}
