// Persistent hash tables in sub-areas of the shared memory area.
//
// Everything in a table is read and written under the area mutex. The shape
// of a table (capacity, sizes, bucket count) is checked against the handle and
// the sub-area at every lock, and chains are walked for at most the capacity
// in steps over in-range indices only, so a damaged table can make an answer
// wrong but never send us outside the sub-area.
#include "lib/nt/phash.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "lib/nt/shmem.h"
#include "platform/sid.h"

namespace {

constexpr uint32_t kMagic1 = 0x73616850;  // "Phas"
constexpr uint32_t kMagic2 = 0x6c625468;  // "hTbl"
// No capacity reaches this value, because an entry takes at least 8 bytes and phash_create limits
// a table to 0xFFFFFFFF bytes. One test of an index against the capacity therefore catches both
// the end of a list and a damaged index.
constexpr uint32_t kNone = 0xFFFFFFFFu;   // -1: end of a chain or list

// Table header.
constexpr size_t kOffMagic1 = 0;
constexpr size_t kOffCapacity = 4;
constexpr size_t kOffBuckets = 8;
constexpr size_t kOffEntrySize = 12;
constexpr size_t kOffKeySize = 16;
constexpr size_t kOffValueSize = 20;
constexpr size_t kOffFreeHead = 24;
constexpr size_t kOffName = 28;
// The name field and one spare byte fill offsets 28 to 59, right up to the lookup counter at 60.
constexpr size_t kNameField = 31;
constexpr size_t kOffLookups = 60;
constexpr size_t kOffHits = 64;
constexpr size_t kOffEntered = 68;
constexpr size_t kOffReplaced = 72;
constexpr size_t kOffDeleted = 76;
// Only the first byte of this slot is used: 0 while a change is under way, 1 once the table is
// whole again. table_lock relies on it to notice a change that was cut short.
constexpr size_t kOffConsistent = 80;
constexpr size_t kOffFlags = 84;
constexpr size_t kOffMagic2 = 88;
constexpr size_t kHeaderSize = 92;

// Primes, so that hashes sharing a common factor still spread over the buckets. The smallest one
// not below the capacity is taken: 100 entries get 127 buckets, 2053 get 2053, and anything larger
// gets 4093 with longer chains. The list decides the layout of existing tables, so changing it
// makes them fail the shape check.
constexpr uint32_t kBucketCounts[] = {7, 17, 31, 61, 127, 257, 509, 1021, 2053};
constexpr uint32_t kLargestBucketCount = 4093;

uint32_t bucket_count(uint32_t capacity) {
    for (uint32_t b : kBucketCounts)
        if (b >= capacity) return b;
    return kLargestBucketCount;
}

bool known_bucket_count(uint32_t b) {
    if (b == kLargestBucketCount) return true;
    for (uint32_t k : kBucketCounts)
        if (k == b) return true;
    return false;
}

// An entry needs 4 bytes for the link, the key, one in-use byte and the value, that is key + value
// + 5. Rounding down to a multiple of 4 and adding 8 covers this and keeps the links aligned: 7
// bytes of key and value give 12, exactly enough, and 4 + 72 give 84 for the 81 needed.
uint32_t entry_size_of(uint32_t key_size, uint32_t value_size) { return ((key_size + value_size) & ~3u) + 8; }

// Computed in 64 bits so that a large capacity shows up as too big instead of wrapping. With 100
// entries of 84 bytes and 127 buckets: 8400 + 508 + 92 = 9000.
uint64_t table_size(uint32_t capacity, uint32_t buckets, uint32_t entry_size) {
    return uint64_t{capacity} * entry_size + uint64_t{4} * buckets + kHeaderSize;
}

// A table's shared bytes: its header, bucket heads and entries.
struct table_view {
    uint8_t* base;

    // Fields are copied with memcpy because the area is plain bytes, which avoids alignment and
    // aliasing trouble.
    uint32_t get(size_t offset) const {
        uint32_t v;
        memcpy(&v, base + offset, sizeof(v));
        return v;
    }
    void set(size_t offset, uint32_t v) const { memcpy(base + offset, &v, sizeof(v)); }
    void bump(size_t offset) const { set(offset, get(offset) + 1); }

    uint32_t capacity() const { return get(kOffCapacity); }
    uint32_t buckets() const { return get(kOffBuckets); }
    uint32_t entry_size() const { return get(kOffEntrySize); }
    uint32_t key_size() const { return get(kOffKeySize); }
    uint32_t value_size() const { return get(kOffValueSize); }

    uint32_t bucket(uint32_t b) const { return get(kHeaderSize + 4 * size_t{b}); }
    void set_bucket(uint32_t b, uint32_t i) const { set(kHeaderSize + 4 * size_t{b}, i); }

    // Entries follow the bucket heads, so the position depends on the bucket count and entry size
    // in the shared header; call this only once those are set or checked.
    uint8_t* entry(uint32_t i) const { return base + kHeaderSize + 4 * size_t{buckets()} + size_t{i} * entry_size(); }
    uint32_t next(uint32_t i) const {
        uint32_t v;
        memcpy(&v, entry(i), sizeof(v));
        return v;
    }
    void set_next(uint32_t i, uint32_t v) const { memcpy(entry(i), &v, sizeof(v)); }
    uint8_t* key(uint32_t i) const { return entry(i) + 4; }
    uint8_t* in_use(uint32_t i) const { return entry(i) + 4 + key_size(); }
    // The value follows the in-use byte and is usually unaligned (offset 9 for a 4-byte key), so
    // copy it out rather than casting the pointer.
    uint8_t* value(uint32_t i) const { return entry(i) + 5 + key_size(); }

    bool magics() const { return get(kOffMagic1) == kMagic1 && get(kOffMagic2) == kMagic2; }

    // The table is formatted, its fields agree with each other and it fits
    // the sub-area.
    bool shape_ok(size_t area_size) const {
        // The bucket count is checked before table_size uses it, which keeps that sum within 64
        // bits. The entry size must match the key and value sizes, since key, in_use and value
        // derive their offsets from them.
        return magics() && known_bucket_count(buckets()) && entry_size() == entry_size_of(key_size(), value_size()) &&
               key_size() <= area_size && value_size() <= area_size &&
               table_size(capacity(), buckets(), entry_size()) <= area_size;
    }

    // Empties the table, keeping its shape, name and flags.
    void reset() const {
        // Capacity, bucket count and entry size are read from the header, so they must be valid
        // beforehand. The caller holds the mutex. Every entry goes onto the free list in index
        // order, so a table of 3 gets 0 -> 1 -> 2 -> end.
        const uint32_t cap = capacity();
        for (uint32_t b = 0; b < buckets(); ++b) set_bucket(b, kNone);
        memset(entry(0), 0, size_t{cap} * entry_size());
        for (uint32_t i = 0; i < cap; ++i) set_next(i, i + 1 < cap ? i + 1 : kNone);
        set(kOffFreeHead, cap > 0 ? 0 : kNone);
        for (size_t off : {kOffLookups, kOffHits, kOffEntered, kOffReplaced, kOffDeleted}) set(off, 0);
        // Set last, after the lists are whole.
        base[kOffConsistent] = 1;
    }
};

}  // namespace

struct phash_table_t {
    table_view table;
    shmem_subarea_t* subarea;
    bool readonly;
    // Function pointers belong to one process and are not kept in the table. All users of a table
    // must pass functions that behave alike, or they will look for the same key in different
    // buckets.
    phash_hash_fn_t hash;
    phash_keycmp_fn_t keycmp;
    // The shape asked for at creation. It is compared with the shared header at each lock, and
    // loops use these copies as their bounds.
    uint32_t capacity;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t buckets;
};

struct phash_cursor_t {
    // Index of the next entry to examine, not a position in a chain.
    uint32_t next;
};

namespace {

// The shared table still has the shape this handle was made for.
bool table_valid(const phash_table_t* t) {
    const table_view& v = t->table;
    return v.shape_ok(shmem_get_subarea_size(t->subarea)) && v.capacity() == t->capacity &&
           v.key_size() == t->key_size && v.value_size() == t->value_size && v.buckets() == t->buckets;
}

// Takes the area mutex; a table whose change was cut short (in this or
// another process) is emptied first.
bool table_lock(phash_table_t* t) {
    // On false the mutex is not held, so callers must not call table_unlock. On true they must, on
    // each path out.
    if (!shmem_lock_mutex(t->subarea)) return false;
    if (shmem_get_subarea_addr(t->subarea) == nullptr || !table_valid(t)) {
        shmem_unlock_mutex(t->subarea);
        return false;
    }
    // A read-only handle cannot repair the table and goes on with it as it stands. The repair
    // ignores PHASH_FLAG_KEEP, which only exempts a table from flushing.
    if (!t->readonly && t->table.base[kOffConsistent] == 0) {
        t->table.reset();
        shmem_commit_subarea(t->subarea);
    }
    return true;
}

void table_unlock(phash_table_t* t, bool stamp) {
    if (!t->readonly) {
        // Closes the change that phash_enter or phash_delete opened, so it must come before the
        // mutex is released; otherwise the next writer would empty the table.
        t->table.base[kOffConsistent] = 1;
        if (stamp) shmem_commit_subarea(t->subarea);
    }
    shmem_unlock_mutex(t->subarea);
}

// The entry of key in its chain (kNone when absent); *prev the entry before
// it (kNone when it heads the chain). At most capacity steps.
uint32_t find(const phash_table_t* t, const void* key, uint32_t* bucket, uint32_t* prev) {
    const table_view& v = t->table;
    *bucket = t->hash(key) % t->buckets;
    *prev = kNone;
    // The index test ends the walk at kNone or at an out-of-range link, and the step count ends it
    // if damaged links form a loop.
    uint32_t i = v.bucket(*bucket);
    for (uint32_t steps = 0; steps < t->capacity && i < t->capacity; ++steps) {
        if (t->keycmp(key, v.key(i))) return i;
        *prev = i;
        i = v.next(i);
    }
    return kNone;
}

void write_value(const phash_table_t* t, uint32_t i, const void* value, uint32_t length) {
    uint8_t* dst = t->table.value(i);
    if (length > 0) memcpy(dst, value, length);
    // Clears what a longer earlier value left behind. The length must not exceed value_size, or
    // the subtraction wraps; phash_enter checks this. The original length is not stored.
    memset(dst + length, 0, t->value_size - length);
}

// Copies the full key size whatever the key holds, so a caller with a short string key must still
// pass a buffer of key_size bytes.
void write_key(const phash_table_t* t, uint32_t i, const void* key) { memcpy(t->table.key(i), key, t->key_size); }

void flush_area(int global) {
    shmem_area_t* area = nullptr;
    if (!shmem_create_area(nullptr, global, &area) || !shmem_lock_area_mutex(area)) return;
    if (!shmem_is_area_readonly(area)) {
        int cursor = 0;
        void* address = nullptr;
        size_t size = 0;
        while (shmem_walk_subarea_info(area, &cursor, &address, &size)) {
            // The size is tested first because shape_ok reads header fields up to offset 91.
            if (address == nullptr || size < kHeaderSize) continue;
            table_view v{static_cast<uint8_t*>(address)};
            if (!v.shape_ok(size) || (v.get(kOffFlags) & PHASH_FLAG_KEEP)) continue;
            v.reset();
        }
        shmem_commit_area(area);
    }
    shmem_unlock_area_mutex(area);
}

void print_tables(shmem_area_t* area) {
    shmem_print_stats(area);
    printf("\n------------------- Persistent Hash Table Statistics --------------------------\n");
    printf("      Table Name       Lookups    Hits  Enters Replaces Deletes    Size    Used\n");
    if (!shmem_lock_area_mutex(area)) return;
    int cursor = 0;
    void* address = nullptr;
    size_t size = 0;
    while (shmem_walk_subarea_info(area, &cursor, &address, &size)) {
        if (address == nullptr || size < kHeaderSize) continue;
        table_view v{static_cast<uint8_t*>(address)};
        if (!v.shape_ok(size)) continue;
        char name[kNameField];
        memcpy(name, v.base + kOffName, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        const uint32_t cap = v.capacity();
        // Replacing reuses an entry, so only enters and deletes count: 30 entered and 5 deleted in
        // a table of 100 give 25%.
        const double used =
            cap == 0 ? 0.0 : (static_cast<double>(v.get(kOffEntered)) - v.get(kOffDeleted)) * 100.0 / cap;
        printf("%-22s %7d %7d %7d  %7d %7d %7d %6.2f%%\n", name, static_cast<int>(v.get(kOffLookups)),
               static_cast<int>(v.get(kOffHits)), static_cast<int>(v.get(kOffEntered)),
               static_cast<int>(v.get(kOffReplaced)), static_cast<int>(v.get(kOffDeleted)), static_cast<int>(cap),
               used);
    }
    shmem_unlock_area_mutex(area);
}

}  // namespace

// Creates or attaches to the table identified by uuid. Whoever finds it unformatted lays it out;
// later callers must ask for the same capacity, key and value sizes or get 0. On failure *table is
// left untouched.
int phash_create(const GUID* uuid, uint32_t capacity, uint32_t key_size, uint32_t value_size, phash_hash_fn_t hash,
                 phash_keycmp_fn_t keycmp, const char* name, uint32_t flags, phash_table_t** table) {
    if (uuid == nullptr || hash == nullptr || keycmp == nullptr || table == nullptr) return 0;
    shmem_area_t* area = nullptr;
    if (!shmem_create_area(nullptr, (flags & PHASH_FLAG_GLOBAL) ? 1 : 0, &area)) return 0;
    const uint32_t buckets = bucket_count(capacity);
    const uint64_t key_and_value = uint64_t{key_size} + value_size;
    // entry_size_of works in 32 bits; this limit keeps its added 8 from wrapping.
    if (key_and_value > 0xFFFFFFF0u) return 0;
    const uint32_t entry_size = entry_size_of(key_size, value_size);
    const uint64_t size = table_size(capacity, buckets, entry_size);
    if (size > 0xFFFFFFFFu) return 0;
    shmem_subarea_t* subarea = nullptr;
    if (!shmem_create_subarea(area, static_cast<size_t>(size), uuid, &subarea)) return 0;
    auto* t = new (std::nothrow) phash_table_t{};
    if (t == nullptr) {
        shmem_free_subarea(subarea);
        return 0;
    }
    *t = phash_table_t{table_view{static_cast<uint8_t*>(shmem_get_subarea_addr(subarea))},
                       subarea,
                       shmem_is_area_readonly(area) != 0,
                       hash,
                       keycmp,
                       capacity,
                       key_size,
                       value_size,
                       buckets};
    bool ok = t->table.base != nullptr && shmem_lock_mutex(subarea);
    if (ok) {
        const table_view& v = t->table;
        // A bucket count of zero marks a sub-area not yet formatted, as bucket_count gives at
        // least 7. The test and the formatting share one hold of the mutex, so two processes
        // cannot both format. A read-only handle cannot format and fails the check below.
        if (!t->readonly && v.buckets() == 0) {
            // New: format it.
            v.set(kOffCapacity, capacity);
            v.set(kOffBuckets, buckets);
            v.set(kOffEntrySize, entry_size);
            v.set(kOffKeySize, key_size);
            v.set(kOffValueSize, value_size);
            memset(v.base + kOffName, 0, kNameField + 1);
            if (name != nullptr) memcpy(v.base + kOffName, name, strnlen(name, PHASH_NAME_MAX));
            v.set(kOffFlags, flags);
            v.set(kOffMagic1, kMagic1);
            v.set(kOffMagic2, kMagic2);
            // Comes after the shape fields, which it reads back from the header.
            v.reset();
            shmem_commit_subarea(subarea);
        }
        ok = table_valid(t);
        shmem_unlock_mutex(subarea);
    }
    if (!ok) {
        shmem_free_subarea(subarea);
        delete t;
        return 0;
    }
    *table = t;
    return 1;
}

void phash_close(phash_table_t* table) {
    if (table == nullptr) return;
    shmem_free_subarea(table->subarea);
    delete table;
}

// *length is the buffer size on entry and the table's value size on return if the key was found.
// With 72-byte values and *length 8, 8 bytes are copied, *length becomes 72 and the result is 0. A
// missing key also gives 0 but leaves *length alone.
int phash_lookup(phash_table_t* table, const void* key, void* value, uint32_t* length) {
    if (table == nullptr || key == nullptr || length == nullptr || !table_lock(table)) return 0;
    const table_view& v = table->table;
    if (!table->readonly) v.bump(kOffLookups);
    uint32_t bucket, prev;
    uint32_t i = find(table, key, &bucket, &prev);
    int result = 0;
    if (i != kNone) {
        if (!table->readonly) v.bump(kOffHits);
        uint32_t n = *length < table->value_size ? *length : table->value_size;
        if (n > 0 && value != nullptr) memcpy(value, v.value(i), n);
        result = *length >= table->value_size ? 1 : 0;
        *length = table->value_size;
    }
    table_unlock(table, false);
    return result;
}

int phash_enter(phash_table_t* table, const void* key, const void* value, uint32_t length) {
    if (table == nullptr || key == nullptr || (value == nullptr && length > 0)) return 0;
    if (length > table->value_size || table->readonly || !table_lock(table)) return 0;
    const table_view& v = table->table;
    // Marks the change as open before anything is touched. If the process dies before
    // table_unlock, the next writable lock sees the 0 and empties the table.
    v.base[kOffConsistent] = 0;
    shmem_commit_subarea(table->subarea);
    uint32_t bucket, prev;
    uint32_t i = find(table, key, &bucket, &prev);
    if (i != kNone) {
        v.bump(kOffReplaced);
        // Keys that compare equal may differ in their bytes, such as those after a string's
        // terminator, so the key is rewritten too.
        write_key(table, i, key);
        write_value(table, i, value, length);
    } else {
        i = v.get(kOffFreeHead);
        // The table is full, or the free list head is damaged. Nothing is evicted; table_unlock
        // sets the mark back to consistent.
        if (i >= table->capacity) {
            table_unlock(table, true);
            return 0;
        }
        v.bump(kOffEntered);
        // The link must be read before set_next below reuses it for the chain. The new entry
        // becomes the head of its bucket.
        v.set(kOffFreeHead, v.next(i));
        write_key(table, i, key);
        write_value(table, i, value, length);
        *v.in_use(i) = 1;
        v.set_next(i, v.bucket(bucket));
        v.set_bucket(bucket, i);
    }
    table_unlock(table, true);
    return 1;
}

int phash_delete(phash_table_t* table, const void* key) {
    if (table == nullptr || key == nullptr || table->readonly || !table_lock(table)) return 0;
    const table_view& v = table->table;
    uint32_t bucket, prev;
    uint32_t i = find(table, key, &bucket, &prev);
    if (i == kNone) {
        table_unlock(table, false);
        return 0;
    }
    // Opened only once the key is found, so a miss leaves the contents unmarked.
    v.base[kOffConsistent] = 0;
    shmem_commit_subarea(table->subarea);
    if (prev == kNone)
        v.set_bucket(bucket, v.next(i));
    else
        v.set_next(prev, v.next(i));
    // The entry's old link was needed to close the gap in the chain, so it is overwritten only
    // now. The freed entry is the next one phash_enter takes.
    v.set_next(i, v.get(kOffFreeHead));
    v.set(kOffFreeHead, i);
    *v.in_use(i) = 0;
    v.bump(kOffDeleted);
    table_unlock(table, true);
    return 1;
}

// Returns one entry per call in index order, starting from a null *cursor. With entries 0 and 2 in
// use it gives 0, then 2, then returns 0 and frees the cursor. Keys and values are cut to the
// caller's sizes. A caller that stops early must call phash_term_scan.
int phash_next(phash_table_t* table, phash_cursor_t** cursor, void* key, size_t key_size, void* value,
               size_t value_size) {
    if (cursor == nullptr) return 0;
    if (*cursor == nullptr) {
        *cursor = new (std::nothrow) phash_cursor_t{0};
        if (*cursor == nullptr) return 0;
    }
    if (table == nullptr || !table_lock(table)) {
        phash_term_scan(cursor);
        return 0;
    }
    const table_view& v = table->table;
    // The mutex is released between calls, so entries may change during a scan: one added below
    // this index is not seen.
    uint32_t i = (*cursor)->next;
    while (i < table->capacity && *v.in_use(i) == 0) ++i;
    if (i >= table->capacity) {
        table_unlock(table, false);
        phash_term_scan(cursor);
        return 0;
    }
    if (key != nullptr) memcpy(key, v.key(i), key_size < table->key_size ? key_size : table->key_size);
    if (value != nullptr) memcpy(value, v.value(i), value_size < table->value_size ? value_size : table->value_size);
    (*cursor)->next = i + 1;
    table_unlock(table, false);
    return 1;
}

// Resets the pointer to null, so a second call does nothing and the next phash_next starts over.
void phash_term_scan(phash_cursor_t** cursor) {
    if (cursor == nullptr) return;
    delete *cursor;
    *cursor = nullptr;
}

// On 1 the mutex stays held until phash_unlock, which must be called only after such a success.
int phash_lock(phash_table_t* table) {
    if (table == nullptr || table->readonly) return 0;
    return table_lock(table) ? 1 : 0;
}

int phash_unlock(phash_table_t* table) {
    if (table == nullptr || table->readonly) return 0;
    table_unlock(table, false);
    return 1;
}

void phash_flush_global_tables() { flush_area(1); }

void phash_flush_private_tables() { flush_area(0); }

void phash_display_stats() {
    shmem_area_t* global_area = nullptr;
    printf("\n==========================================================\n");
    printf("=====================  Global Cache  =====================\n");
    printf("==========================================================\n\n");
    if (shmem_create_area(nullptr, 1, &global_area)) {
        print_tables(global_area);
    } else {
        // Flushes the headings first so that the message on stderr appears after them.
        fflush(stdout);
        fprintf(stderr, "Can not attach to the global persistent hash table.\n");
    }
    shmem_area_t* private_area = nullptr;
    int have_private = shmem_create_area(nullptr, 0, &private_area);
    if (private_area == global_area) return;  // the local system has one area
    printf("\n==========================================================\n");
    printf("=====================  Private Cache =====================\n");
    printf("==========================================================\n\n");
    if (have_private) {
        print_tables(private_area);
    } else {
        fflush(stdout);
        fprintf(stderr, "Can not attach to the private persistent hash table.\n");
    }
}

uint32_t phash_int_hash_fn(const void* key) {
    uint32_t v;
    memcpy(&v, key, sizeof(v));
    return v;
}

// Comparison functions here return nonzero for equal keys, the reverse of memcmp and strcmp.
int phash_int_keycmp_fn(const void* a, const void* b) { return memcmp(a, b, sizeof(uint32_t)) == 0; }

uint32_t phash_str_hash_fn(const void* key) {
    uint32_t h = 0;
    for (const char* p = static_cast<const char*>(key); *p != '\0'; ++p) {
        // Forcing a signed char gives the same hash whether plain char is signed or not; byte 0xE9
        // enters as 0xFFFFFFE9.
        const int c = static_cast<signed char>(*p);
        // For "ab": 97 after the first letter, then 97 + (98 ^ 12416) = 12611. Overflow simply
        // wraps.
        h = h + (static_cast<uint32_t>(c) ^ (h << 7));
    }
    return h;
}

int phash_str_keycmp_fn(const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

uint32_t phash_sid_hash_fn(const void* key) {
    const auto* sid = static_cast<const uint8_t*>(key);
    // Byte 1 of a SID is its sub-authority count, and the 32-bit sub-authorities start at byte 8.
    // The cap bounds the read when the count is wrong.
    unsigned count = sid[1] <= SID_MAX_SUB_AUTHORITIES ? sid[1] : SID_MAX_SUB_AUTHORITIES;
    uint32_t sum = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t s;
        memcpy(&s, sid + 8 + 4 * i, sizeof(s));
        sum += s;
    }
    // S-1-5-32-544 gives 32 + 544 = 576. The identifier authority is left out, so SIDs differing
    // only there share a bucket and EqualSid tells them apart.
    return sum;
}

int phash_sid_keycmp_fn(const void* a, const void* b) {
    return EqualSid(const_cast<void*>(a), const_cast<void*>(b)) ? 1 : 0;
}
