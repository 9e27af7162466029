// Heap wrappers and memory areas. While "ks/stg" is traced at level 1 or more
// heap blocks carry a guard and areas check their fill, so that overruns are
// reported at the next free or allocation.
#include "lib/ks/thread/stg.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/tvthread.h"

namespace {

const char* const kStgTexts[] = {
    "Storage area 0x%08lX: corrupted at 0x%08lX.\n",
    "No more memory available.\n",
    "Heap block 0x%08lX: end overwritten at 0x%08lX.\n",
    "(stg) Heap block 0x%08lX: allocated (size %u).\n",
    "(stg) Heap block 0x%08lX: freeing block.\n",
    "(stg) Area 0x%08lX: allocated 0x%08lX (size %u).\n",
    "(stg) Area 0x%08lX: created chunk 0x%08lX (size %u).\n",
    "(stg) Area 0x%08lX: freeing chunk 0x%08lX.\n",
    "(stg) Area 0x%08lX: clearing area.\n",
    "(stg) Area 0x%08lX: created area.\n",
    "(stg) Area 0x%08lX: deleting area.\n",
    "(stg) area 0x%08lX: allocd=%lu used=%lu #chks=%d 1st=%lu base=%lu des=%lu gf=%.2f\n",
    "(stg)   chunk 0x%08lX: size=%lu avail=%lu data=0x%08lX prev=0x%08lX\n",
    "(stg) Heap block 0x%08lX: reallocated as 0x%08lX: (size %u).\n",
};
const int16_t kStgNumbers[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

IMSG_DEFINE_TABLE(_stg_ks_msg_table_adr, "ks_lib", "ks/stg", 6, kStgTexts, kStgNumbers)

namespace {

enum {
    MSG_AREA_CORRUPT = 0,
    MSG_NO_MEMORY = 1,
    MSG_END_OVERWRITTEN = 2,
    MSG_HEAP_ALLOC = 3,
    MSG_HEAP_FREE = 4,
    MSG_AREA_ALLOC = 5,
    MSG_CHUNK_CREATED = 6,
    MSG_CHUNK_FREED = 7,
    MSG_AREA_CLEARED = 8,
    MSG_AREA_CREATED = 9,
    MSG_AREA_DELETED = 10,
    MSG_DUMP_AREA = 11,
    MSG_DUMP_CHUNK = 12,
    MSG_HEAP_REALLOC = 13,
};

constexpr size_t kHeaderBytes = 8;
constexpr size_t kChunkCap = 102400;
constexpr unsigned char kGuardByte = 0xAA;
// The double 3735928559.0, little-endian.
constexpr unsigned char kFreedPattern[8] = {0x00, 0x00, 0xE0, 0xDD, 0xB7, 0xD5, 0xEB, 0x41};
// Larger requests are refused before the runtime sees them, so that the
// header and guard arithmetic cannot wrap.
constexpr size_t kMaxRequest = PTRDIFF_MAX - 64;

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// Set while this thread is inside the message layer on behalf of this
// module: the message layer may allocate, and those nested calls must neither
// trace nor ask for the trace settings again.
thread_local int t_in_msg = 0;

// A raise may unwind any frame that prints (by longjmp, which runs no
// destructor). So frames of this module that print hold no object with a
// destructor and no lock, and printing itself defers raises until the
// nesting mark is undone. Printing delivers none either: a free may run in
// a destructor (the trace of every free, a guard found overwritten), and a
// raise from there would leave the rest of the object undone.
bool trace_at(int level) {
    if (t_in_msg) return false;
    if (imsg_get_desired_verbosity() < level) return false;
    ++t_in_msg;
    bool on = imsg_should_trace("ks/stg", level) != 0;
    --t_in_msg;
    return on;
}

// The mode of one call: decided once at its start.
bool checking_mode() { return trace_at(1); }

template <typename... A>
void print(int kind, int index, A... args) {
    int saved = errno;
    pfm_inhibit_undelivered();
    ++t_in_msg;
    imsg_print(kind, _stg_ks_msg_table_adr(), index, args...);
    --t_in_msg;
    errno = saved;
    pfm_enable_undelivered();
}

void report_no_memory() {
    print(IMSG_KIND_ERROR, MSG_NO_MEMORY);
    errno = ENOMEM;
}

// ---- Heap core ----
//
// A checked block is {size (u32), 4 unset bytes, user bytes, guard of 0xAA up
// to the next multiple of 8 plus 8}. Blocks made in checking mode are
// recorded here; every other block is a plain runtime block. A block keeps
// the layout it was made with, whatever the mode is when it is reallocated or
// freed, so that a change of the trace settings never frees a plain block as
// a checked one or the other way round.
struct checked_registry {
    std::mutex mu;
    std::unordered_map<void*, size_t> blocks;  // user address -> requested size
};

checked_registry& checked() {
    static checked_registry* r = new checked_registry;  // lives for the process
    return *r;
}
// Checked blocks alive; while 0, frees need no registry lookup.
std::atomic<size_t> g_checked_live{0};

bool lookup_checked(void* user, size_t* size) {
    if (g_checked_live.load(std::memory_order_acquire) == 0) return false;
    checked_registry& r = checked();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.blocks.find(user);
    if (it == r.blocks.end()) return false;
    *size = it->second;
    return true;
}

void record_checked(void* user, size_t size) {
    checked_registry& r = checked();
    std::lock_guard<std::mutex> g(r.mu);
    r.blocks[user] = size;
    g_checked_live.store(r.blocks.size(), std::memory_order_release);
}

void forget_checked(void* user) {
    checked_registry& r = checked();
    std::lock_guard<std::mutex> g(r.mu);
    r.blocks.erase(user);
    g_checked_live.store(r.blocks.size(), std::memory_order_release);
}

unsigned char* block_of(void* user) { return static_cast<unsigned char*>(user) - kHeaderBytes; }
size_t block_bytes(size_t size) { return round8(size) + 2 * kHeaderBytes; }

void write_header_and_guard(unsigned char* block, size_t size) {
    uint32_t s32 = static_cast<uint32_t>(size);
    std::memcpy(block, &s32, sizeof s32);
    unsigned char* user = block + kHeaderBytes;
    std::memset(user + size, kGuardByte, block_bytes(size) - kHeaderBytes - size);
}

// Reports the first guard byte that is not 0xAA.
void check_guard(void* user, size_t size, bool report) {
    if (!report) return;
    auto* u = static_cast<unsigned char*>(user);
    unsigned char* end = block_of(user) + block_bytes(size);
    for (unsigned char* p = u + size; p < end; ++p) {
        if (*p != kGuardByte) {
            print(IMSG_KIND_ERROR, MSG_END_OVERWRITTEN, addr(user), addr(p));
            return;
        }
    }
}

// With report false a failure only sets errno; the caller reports it once
// it holds no lock.
void* core_malloc(size_t size, bool checking, bool fill, bool report = true) {
    if (size == 0) size = 1;
    void* p = nullptr;
    if (size <= kMaxRequest) p = std::malloc(checking ? block_bytes(size) : size);
    if (!p) {
        if (report) report_no_memory();
        errno = ENOMEM;
        return nullptr;
    }
    if (!checking) return p;
    auto* block = static_cast<unsigned char*>(p);
    unsigned char* user = block + kHeaderBytes;
    if (fill) std::memset(user, 0xFF, size);
    write_header_and_guard(block, size);
    record_checked(user, size);
    return user;
}

void* core_realloc(void* ptr, size_t size, bool checking) {
    if (size == 0) size = 1;
    if (size > kMaxRequest) {
        report_no_memory();
        return nullptr;
    }
    size_t old_size = 0;
    bool was_checked = ptr && lookup_checked(ptr, &old_size);
    if (!ptr) {
        if (checking) return core_malloc(size, true, false);
    } else if (was_checked) {
        check_guard(ptr, old_size, checking);
        // Forgotten first: once the runtime has the old address back another
        // thread may be given it as a plain block.
        forget_checked(ptr);
        auto* block = static_cast<unsigned char*>(std::realloc(block_of(ptr), block_bytes(size)));
        if (!block) {
            record_checked(ptr, old_size);
            report_no_memory();
            return nullptr;
        }
        write_header_and_guard(block, size);
        record_checked(block + kHeaderBytes, size);
        return block + kHeaderBytes;
    }
    void* p = std::realloc(ptr, size);
    if (!p) report_no_memory();
    return p;
}

void core_free(void* ptr, bool checking) {
    if (!ptr) return;
    size_t size = 0;
    if (!lookup_checked(ptr, &size)) {
        std::free(ptr);
        return;
    }
    check_guard(ptr, size, checking);
    unsigned char* block = block_of(ptr);
    forget_checked(ptr);
    if (checking) {
        size_t n = block_bytes(size);
        for (size_t i = 0; i < n; ++i) block[i] = kFreedPattern[i % 8];
    }
    std::free(block);
}

// ---- Areas ----

struct chunk {
    size_t used;          // bytes handed out; new blocks start at data + used
    chunk* older;         // chunk created before this one
    size_t size;          // bytes of data
    unsigned char* data;  // separate heap block
};

}  // namespace

struct stg_area {
    chunk* chunks;  // newest first
    size_t first_size;
    size_t incr;
    size_t designed;  // "des": sum of base sizes of the chunks made
    float growth;     // 0: none, else above 1.0
    uint32_t slot;    // slot in the registry of areas
    bool zero;        // fill with 0x00 instead of 0xFF
    bool incr_set;
    tvthread_mutex_t mutex;
};

namespace {

// Registry of areas, for the dumps. The slot table and the bitmap live for
// the process once made.
struct area_registry {
    tvthread_mutex_t mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
    stg_area** slots = nullptr;
    size_t capacity = 0;
    uint32_t* bitmap = nullptr;
    size_t words = 0;
};

constinit area_registry g_registry;

// Messages an allocation prints once it has let go of the area's mutex, so
// that no lock of this module is held inside the message layer: at most a
// created chunk, a corruption report and the allocation trace.
struct pending {
    int kind;
    int index;
    unsigned long a, b;
    unsigned size;
};

struct pending_list {
    pending items[3];
    int count = 0;
    void push_back(const pending& m) {
        if (count < 3) items[count++] = m;
    }
};

void flush(const pending_list& out) {
    for (int i = 0; i < out.count; ++i) {
        const pending& m = out.items[i];
        switch (m.index) {
        case MSG_AREA_CORRUPT:
        case MSG_CHUNK_FREED: print(m.kind, m.index, m.a, m.b); break;
        case MSG_CHUNK_CREATED:
        case MSG_AREA_ALLOC: print(m.kind, m.index, m.a, m.b, m.size); break;
        case MSG_NO_MEMORY: report_no_memory(); break;
        default: print(m.kind, m.index, m.a); break;
        }
    }
}

unsigned char fill_of(const stg_area* a) { return a->zero ? 0x00 : 0xFF; }

// Makes a chunk for a request d (a multiple of 8) and links it as the newest.
// Caller holds the area's mutex.
chunk* new_chunk(stg_area* a, size_t d, bool checking, bool trace4, pending_list* out) {
    int n = 0;
    for (chunk* c = a->chunks; c; c = c->older) ++n;
    size_t b;
    if (n == 0) {
        b = a->first_size;
    } else if (a->growth > 0) {
        if (n == 1 && a->incr_set)
            b = a->incr;
        else {
            double grown = static_cast<double>(a->chunks->size) * a->growth;
            b = grown >= static_cast<double>(kChunkCap) ? kChunkCap : static_cast<size_t>(grown);
        }
    } else {
        b = a->incr;
    }
    if (b >= kChunkCap) b = kChunkCap;
    size_t data_size = static_cast<double>(d) > 0.7 * static_cast<double>(b) ? b + d : b;
    data_size = round8(data_size);

    auto* c = static_cast<chunk*>(core_malloc(sizeof(chunk), checking, true, false));
    auto* data = c ? static_cast<unsigned char*>(core_malloc(data_size, checking, false, false)) : nullptr;
    if (!data) {
        core_free(c, checking);
        out->push_back({IMSG_KIND_ERROR, MSG_NO_MEMORY, 0, 0, 0});
        return nullptr;
    }
    *c = chunk{0, a->chunks, data_size, data};
    if (!(n == 0 && a->incr_set)) a->designed += b;
    std::memset(data, fill_of(a), data_size);
    if (trace4)
        out->push_back({IMSG_KIND_TRACE, MSG_CHUNK_CREATED, addr(a), addr(c), static_cast<unsigned>(data_size)});
    a->chunks = c;
    return c;
}

void* area_alloc(stg_area* a, size_t size, bool quiet) {
    if (a == STG_AREA_HEAP) return quiet ? core_malloc(size, false, true) : stg_malloc(size);
    if (a == STG_AREA_NULL) {
        errno = EINVAL;
        return nullptr;
    }
    bool checking = !quiet && checking_mode();
    bool trace2 = checking && trace_at(2);
    bool trace4 = checking && trace_at(4);
    bool trace5 = checking && trace_at(5);
    if (size > kMaxRequest) {
        report_no_memory();
        return nullptr;
    }
    size_t d = round8(size);
    pending_list out;
    void* result = nullptr;
    {
        tvthread_lock_guard g(&a->mutex);
        chunk* c = a->chunks;
        if (!c || c->used + d > c->size) {
            chunk* fit = nullptr;
            if (c) {
                for (chunk* o = c->older; o; o = o->older)
                    if (o->used + d <= o->size) fit = o;  // keeps the oldest that fits
            }
            c = fit ? fit : new_chunk(a, d, checking, trace4, &out);
        }
        if (c) {
            unsigned char* p = c->data + c->used;
            if (checking) {
                size_t span = trace2 ? c->size - c->used : d;
                unsigned char f = fill_of(a);
                for (size_t i = 0; i < span; ++i) {
                    if (p[i] != f) {
                        out.push_back({IMSG_KIND_ERROR, MSG_AREA_CORRUPT, addr(a), addr(p + i), 0});
                        break;
                    }
                }
            }
            c->used += d;
            result = p;
            if (trace5) out.push_back({IMSG_KIND_TRACE, MSG_AREA_ALLOC, addr(a), addr(p), static_cast<unsigned>(d)});
        }
    }
    flush(out);
    return result;
}

// Releases the chunks. They are taken off the area under its mutex and
// traced and freed after it is let go.
void free_area(stg_area* a, int keep, bool quiet) {
    bool checking = !quiet && checking_mode();
    bool trace4 = checking && trace_at(4);
    if (trace4) print(IMSG_KIND_TRACE, MSG_AREA_CLEARED, addr(a));
    chunk* doomed;
    tvthread_mutex_lock(&a->mutex);
    doomed = a->chunks;
    chunk* kept = nullptr;
    if (keep && doomed) {
        chunk* c = doomed;
        chunk* newer = nullptr;
        while (c->older) {
            newer = c;
            c = c->older;
        }
        kept = c;
        if (newer)
            newer->older = nullptr;
        else
            doomed = nullptr;  // the kept chunk was the only one
        kept->used = 0;
        std::memset(kept->data, fill_of(a), kept->size);
        a->designed = a->incr_set ? 0 : a->first_size;
    } else {
        a->designed = 0;
    }
    a->chunks = kept;
    tvthread_mutex_unlock(&a->mutex);
    while (doomed) {
        chunk* older = doomed->older;
        if (trace4) print(IMSG_KIND_TRACE, MSG_CHUNK_FREED, addr(a), addr(doomed));
        core_free(doomed->data, checking);
        core_free(doomed, checking);
        doomed = older;
    }
}

// Finds a slot for the area; false when the registry cannot grow, in which
// case the area is refused. Caller holds the registry mutex.
bool take_slot(stg_area* a) {
    area_registry& r = g_registry;
    if (!r.slots) {
        r.slots = static_cast<stg_area**>(core_malloc(512 * sizeof(stg_area*), false, false));
        r.bitmap = static_cast<uint32_t*>(core_malloc(16 * sizeof(uint32_t), false, false));
        if (!r.slots || !r.bitmap) {
            core_free(r.slots, false);
            core_free(r.bitmap, false);
            r.slots = nullptr;
            r.bitmap = nullptr;
            return false;
        }
        std::memset(r.slots, 0, 512 * sizeof(stg_area*));
        std::memset(r.bitmap, 0, 16 * sizeof(uint32_t));
        r.capacity = 512;
        r.words = 16;
    }
    size_t slot = SIZE_MAX;
    for (size_t w = 0; w < r.words && slot == SIZE_MAX; ++w) {
        if (r.bitmap[w] == 0xFFFFFFFFu) continue;
        for (unsigned i = 0; i < 32; ++i) {
            if (!(r.bitmap[w] & (1u << i))) {
                slot = 32 * w + i;
                break;
            }
        }
    }
    if (slot == SIZE_MAX) {
        size_t words = 2 * r.words;
        auto* bm = static_cast<uint32_t*>(core_realloc(r.bitmap, words * sizeof(uint32_t), false));
        if (!bm) return false;
        std::memset(bm + r.words, 0, r.words * sizeof(uint32_t));
        slot = 32 * r.words;
        r.bitmap = bm;
        r.words = words;
    }
    if (slot >= r.capacity) {
        size_t cap = std::max(2 * r.capacity, slot + 1);
        auto* slots = static_cast<stg_area**>(core_malloc(cap * sizeof(stg_area*), false, false));
        if (!slots) return false;
        std::memset(slots, 0, cap * sizeof(stg_area*));
        std::memcpy(slots, r.slots, r.capacity * sizeof(stg_area*));
        core_free(r.slots, false);
        r.slots = slots;
        r.capacity = cap;
    }
    r.slots[slot] = a;
    r.bitmap[slot / 32] |= 1u << (slot % 32);
    a->slot = static_cast<uint32_t>(slot);
    return true;
}

stg_area_t create_area(size_t size, bool quiet) {
    bool checking = !quiet && checking_mode();
    void* mem = core_malloc(sizeof(stg_area), checking, true);
    if (!mem) return STG_AREA_NULL;
    auto* a = static_cast<stg_area*>(mem);
    a->chunks = nullptr;
    a->first_size = size;
    a->incr = size;
    a->designed = 0;
    a->growth = 0;
    a->slot = 0;
    a->zero = false;
    a->incr_set = false;
    if (tvthread_mutex_init(&a->mutex) != 0) {
        core_free(a, checking);
        report_no_memory();
        return STG_AREA_NULL;
    }
    bool ok;
    {
        tvthread_lock_guard g(&g_registry.mutex);
        ok = take_slot(a);
    }
    if (!ok) {
        // The bitmap or slot table could not grow: the area is refused
        // rather than left out of the dumps.
        tvthread_mutex_destroy(&a->mutex);
        core_free(a, checking);
        report_no_memory();
        return STG_AREA_NULL;
    }
    if (!quiet && trace_at(4)) print(IMSG_KIND_TRACE, MSG_AREA_CREATED, addr(a));
    return a;
}

void delete_area(stg_area_t* area, bool quiet) {
    if (!area || !*area || *area == STG_AREA_HEAP) return;
    stg_area* a = *area;
    bool checking = !quiet && checking_mode();
    bool trace4 = checking && trace_at(4);
    if (trace4) print(IMSG_KIND_TRACE, MSG_AREA_DELETED, addr(a));
    {
        tvthread_lock_guard g(&g_registry.mutex);
        area_registry& r = g_registry;
        if (r.slots && a->slot < r.capacity && r.slots[a->slot] == a) {
            r.slots[a->slot] = nullptr;
            r.bitmap[a->slot / 32] &= ~(1u << (a->slot % 32));
        }
    }
    free_area(a, 0, quiet);
    tvthread_mutex_destroy(&a->mutex);
    core_free(a, checking);
    *area = STG_AREA_NULL;
}

// Values of one area for the dump lines, taken under its mutex.
struct area_snapshot {
    const stg_area* area;
    size_t allocd = 0, used = 0, first = 0, base = 0, des = 0;
    double gf = 0;
    struct chunk_line {
        const chunk* c;
        size_t size, used;
        const void* data;
        const chunk* prev;
    };
    std::vector<chunk_line> chunks;
};

area_snapshot snapshot(stg_area* a) {
    area_snapshot s;
    s.area = a;
    for (chunk* c = a->chunks; c; c = c->older) {
        s.allocd += c->size;
        s.used += c->used;
        s.chunks.push_back({c, c->size, c->used, c->data, c->older});
    }
    s.first = a->first_size;
    s.base = a->incr;
    s.des = a->designed;
    s.gf = a->growth;
    return s;
}

void print_snapshot(const area_snapshot& s) {
    print(IMSG_KIND_INFO, MSG_DUMP_AREA, addr(s.area), static_cast<unsigned long>(s.allocd),
          static_cast<unsigned long>(s.used), static_cast<int>(s.chunks.size()), static_cast<unsigned long>(s.first),
          static_cast<unsigned long>(s.base), static_cast<unsigned long>(s.des), s.gf);
    for (const auto& c : s.chunks)
        print(IMSG_KIND_INFO, MSG_DUMP_CHUNK, addr(c.c), static_cast<unsigned long>(c.size),
              static_cast<unsigned long>(c.used), addr(c.data), addr(c.prev));
}

}  // namespace

// ---- Heap wrappers ----

void* stg_malloc(size_t size) {
    bool checking = checking_mode();
    void* p = core_malloc(size, checking, true);
    if (p && checking && trace_at(5)) print(IMSG_KIND_TRACE, MSG_HEAP_ALLOC, addr(p), static_cast<unsigned>(size));
    return p;
}

void* stg_realloc(void* ptr, size_t size) {
    bool checking = checking_mode();
    void* p = core_realloc(ptr, size, checking);
    if (p && checking && trace_at(5))
        print(IMSG_KIND_TRACE, MSG_HEAP_REALLOC, addr(ptr), addr(p), static_cast<unsigned>(size));
    return p;
}

void stg_free(void* ptr) {
    bool checking = checking_mode();
    if (checking && trace_at(5)) print(IMSG_KIND_TRACE, MSG_HEAP_FREE, addr(ptr));
    core_free(ptr, checking);
}

char* stg_strdup(const char* str) {
    size_t n = std::strlen(str) + 1;
    char* p = static_cast<char*>(stg_malloc(n));
    if (p) std::memcpy(p, str, n);
    return p;
}

// ---- Areas ----

stg_area_t stg_create_area(size_t size) { return create_area(size, false); }

// Handle 1 and the null handle are not areas: the functions below that need
// a real area ignore them.
namespace {
bool real_area(stg_area_t area) { return area != STG_AREA_NULL && area != STG_AREA_HEAP; }
}  // namespace

void stg_set_incr(stg_area_t area, size_t incr) {
    if (!real_area(area)) return;
    tvthread_lock_guard g(&area->mutex);
    area->incr = incr;
    area->incr_set = true;
}

void stg_set_growth(stg_area_t area, double factor) {
    if (!(factor > 1.0) || !real_area(area)) return;
    if (factor > FLT_MAX) factor = FLT_MAX;
    tvthread_lock_guard g(&area->mutex);
    area->growth = static_cast<float>(factor);
}

void stg_set_zero(stg_area_t area) {
    if (!real_area(area)) return;
    tvthread_lock_guard g(&area->mutex);
    area->zero = true;
}

void* stg_alloc(stg_area_t area, size_t size) { return area_alloc(area, size, false); }

char* stg_area_strdup(stg_area_t area, const char* str) {
    if (!str) return nullptr;
    size_t n = std::strlen(str) + 1;
    char* p = static_cast<char*>(stg_alloc(area, n));
    if (p) std::memcpy(p, str, n);
    return p;
}

void stg_free_area(stg_area_t area, int keep) {
    if (real_area(area)) free_area(area, keep, false);
}

void stg_delete_area(stg_area_t* area) { delete_area(area, false); }

namespace {

void dump_area(stg_area* area) {
    area_snapshot s;
    {
        tvthread_lock_guard g(&area->mutex);
        s = snapshot(area);
    }
    print_snapshot(s);
}

// The lines are printed after the locks are let go: the message layer is
// never entered holding the registry or an area.
void dump_all() {
    std::vector<area_snapshot> all;
    {
        tvthread_lock_guard rg(&g_registry.mutex);
        const area_registry& r = g_registry;
        for (size_t slot = 0; slot < r.words * 32 && slot < r.capacity; ++slot) {
            if (!(r.bitmap[slot / 32] & (1u << (slot % 32)))) continue;
            stg_area* a = r.slots[slot];
            if (!a) continue;
            tvthread_lock_guard ag(&a->mutex);
            all.push_back(snapshot(a));
        }
    }
    for (const auto& s : all) print_snapshot(s);
}

}  // namespace

// Raises stay deferred while the snapshots are alive.
void stg_dump_area(stg_area_t area) {
    if (!real_area(area)) return;
    pfm_inhibit();
    dump_area(area);
    pfm_enable();
}

void stg_dump() {
    pfm_inhibit();
    dump_all();
    pfm_enable();
}

stg_area_t stg_create_area_quiet(size_t size) { return create_area(size, true); }
void* stg_alloc_quiet(stg_area_t area, size_t size) { return area_alloc(area, size, true); }
void stg_free_area_quiet(stg_area_t area, int keep) {
    if (real_area(area)) free_area(area, keep, true);
}
void stg_delete_area_quiet(stg_area_t* area) { delete_area(area, true); }

int SievexIsRunning() { return 0; }
void SievexMarkAsInitialized(const void*, size_t) {}
void SievexMarkAsUninitialized(const void*, size_t) {}
