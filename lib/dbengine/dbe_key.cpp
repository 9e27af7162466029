// Key files: B-trees of fixed-size nodes, one node per page, page 1 the root.
// Searches and scans read nodes through the page cache; insertion and
// deletion work on copies of the nodes they touch and write them back only
// when the whole change is known, so that a damaged node met on the way
// leaves the tree as it was.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

// The key file an operation works on.
struct kfile {
    db_task_ctx* ctx = nullptr;
    int file = -1;
    int slots = 0;  // slots per node
    int ss = 0;     // slot size
    int psize = 0;
    int32_t next = 0;  // next free page: nodes lie below it
    int key_base = 0;  // joined key number of the database's first key
    int keys = 0;      // key fields of the database
};

int open_kfile(int fld, kfile* k) {
    db_task_ctx* ctx = dbe_task();
    const dbe_field_entry& f = ctx->fields[size_t(fld)];
    const dbe_file_entry& file = ctx->files[size_t(f.keyfile)];
    k->ctx = ctx;
    k->file = f.keyfile;
    k->slots = file.slots;
    k->ss = file.slot_size;
    k->psize = file.page_size;
    k->key_base = ctx->seldb().key_base;
    k->keys = ctx->seldb().keys;
    dio_set_key_file(f.keyfile);
    return dio_pznext(f.keyfile, &k->next);
}

// The field of a key number stored in a node of the file, or -1.
int field_of_keyno(const kfile& k, int keyno) {
    const db_task_ctx* ctx = k.ctx;
    if (keyno < 0 || keyno >= k.keys) {
        return -1;
    }
    const size_t j = size_t(k.key_base + keyno);
    if (j >= ctx->key_fields.size()) {
        return -1;
    }
    const int fld = ctx->key_fields[j];
    return fld >= 0 && ctx->fields[size_t(fld)].keyfile == k.file ? fld : -1;
}

int local_keyno(int fld) {
    const db_task_ctx* ctx = dbe_task();
    return ctx->fields[size_t(fld)].keyno - ctx->seldb().key_base;
}

uint32_t& changes_of(db_task_ctx* ctx, int file) {
    if (ctx->key_changes.size() <= size_t(file)) {
        ctx->key_changes.resize(size_t(file) + 1, 0);
    }
    return ctx->key_changes[size_t(file)];
}

// The slots of a node, wherever its bytes lie.
template <typename Byte>
struct node_bytes {
    int32_t page = 0;
    int ss = 0;
    Byte* b = nullptr;

    int n() const { return dbe_get_i16(b + ND_COUNT); }
    Byte* slot(int i) const { return b + ND_SLOTS + size_t(i) * size_t(ss); }
    int32_t ptr(int i) const { return dbe_get_i32(slot(i) + KS_CHILD); }
    int keyno(int i) const { return dbe_get_i16(slot(i) + KS_KEYNO); }
};

// A node as the page cache holds it, for reading only: valid until the next
// call of the page cache.
using node_view = node_bytes<const uint8_t>;

// Reads a node through the page cache and checks its page. Its key count and
// the key number of every key it holds are checked the first time it is met
// after it came from disk or changed: a node found sound stays so until then.
int visit(const kfile& k, int32_t page, bool root, node_view* out, int loc_page, int loc_count) {
    if (page < 1 || page >= k.next) {
        return db_err(DB_E_KEY_FILE, loc_page, "node page %ld of %s", long(page),
                      k.ctx->files[size_t(k.file)].name.c_str());
    }
    uint8_t* p = nullptr;
    bool* checked = nullptr;
    if (int rc = dio_get(page, &p, false, &checked); rc != DB_OKAY) {
        return rc;
    }
    out->page = page;
    out->ss = k.ss;
    out->b = p;
    const int n = out->n();
    if (!*checked) {
        if (n < 0 || n >= k.slots) {
            return db_err(DB_E_KEY_FILE, loc_count, "node %ld holds %d keys", long(page), n);
        }
        for (int i = 0; i < n; ++i) {
            if (field_of_keyno(k, out->keyno(i)) < 0) {
                return db_err(DB_E_KEY_FILE, loc_count, "node %ld: key number %d", long(page), out->keyno(i));
            }
        }
        *checked = true;
    }
    if (!root && n == 0) {
        return db_err(DB_E_KEY_FILE, loc_count, "node %ld holds %d keys", long(page), n);
    }
    return DB_OKAY;
}

// Key order: key number, value, then (when asked) the record's address. The
// key numbers are those of checked nodes or of images made here.
int key_cmp(const kfile& k, const uint8_t* a, const uint8_t* b, bool with_addr) {
    const int ka = dbe_get_i16(a + KS_KEYNO);
    const int kb = dbe_get_i16(b + KS_KEYNO);
    if (ka != kb) {
        return ka < kb ? -1 : 1;
    }
    const db_task_ctx* ctx = k.ctx;
    const int fld = ctx->key_fields[size_t(k.key_base + ka)];
    const int d = dbe_plancmp(ctx->cmp_plans[size_t(fld)], a + KS_VALUE, b + KS_VALUE);
    if (d != 0 || !with_addr) {
        return d;
    }
    const int len = ctx->fields[size_t(fld)].len;
    const uint32_t x = dbe_get_u32(a + KS_VALUE + len);
    const uint32_t y = dbe_get_u32(b + KS_VALUE + len);
    return x < y ? -1 : (x > y ? 1 : 0);
}

DB_ADDR slot_addr(const uint8_t* slot, int fld) {
    return dbe_get_u32(slot + KS_VALUE + dbe_task()->fields[size_t(fld)].len);
}

// A key slot image of (field, stored value, address): k.ss bytes.
struct key_image {
    uint8_t b[DBD_MAX_KEY_SLOT];

    key_image(const kfile& k, int fld, const uint8_t* value, DB_ADDR addr) {
        const int len = k.ctx->fields[size_t(fld)].len;
        std::memset(b, 0, size_t(k.ss));
        dbe_put_i16(b + KS_KEYNO, static_cast<int16_t>(local_keyno(fld)));
        std::memcpy(b + KS_VALUE, value, size_t(len));
        dbe_put_u32(b + KS_VALUE + len, addr);
    }
};

// Search from the root. stop: a unique key, or the address takes part; then
// the first equal key met ends the search, else the search goes on down so
// that the first of equal keys wins. 0: found (status 1 at the level of the
// equality); 2: not found (status 2 at the leaf, or -1 in an empty tree).
// keep: the key found (or the reference key between keys) is saved in the
// scan.
int search(const kfile& k, const uint8_t* key, bool with_addr, bool stop, dbe_key_scan* s, bool keep = true) {
    int32_t page = 1;
    int eq = -1;
    int level = 0;
    node_view nd;
    int pos = 0;
    for (;; ++level) {
        if (level >= DBE_KEY_LEVELS) {
            return db_err(DB_E_KEY_FILE, 411, "key path deeper than %d", int(DBE_KEY_LEVELS));
        }
        if (int rc = visit(k, page, level == 0, &nd, 412, 413); rc != DB_OKAY) {
            return rc;
        }
        const int n = nd.n();
        if (n == 0) {
            s->path[0] = {1, 0};
            s->level = 0;
            s->status = -1;
            return DB_NOT_FOUND;
        }
        // The first slot not below the key. It is the key's equal exactly
        // when the comparison that last lowered hi found equality (hi never
        // lowered: past the last slot).
        int lo = 0, hi = n;
        int at_hi = 1;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            const int d = key_cmp(k, key, nd.slot(mid), with_addr);
            if (d > 0) {
                lo = mid + 1;
            } else {
                hi = mid;
                at_hi = d;
            }
        }
        pos = lo;
        const bool equal = pos < n && at_hi == 0;
        const int32_t child = nd.ptr(pos);
        if (child == 0) {
            return db_err(DB_E_KEY_FILE, 415, "node %ld: null child pointer", long(page));
        }
        s->path[size_t(level)] = {page, pos};
        if (equal) {
            eq = level;
            if (keep) {
                s->saved.assign(nd.slot(pos), nd.slot(pos) + k.ss);
            }
            if (stop) {
                break;
            }
        }
        if (child == -1) {
            break;
        }
        page = child;
    }
    s->between = false;
    if (eq >= 0) {
        s->level = eq;
        s->status = 1;
        return DB_OKAY;
    }
    // Between keys: the key before the gap is the reference, or the one after
    // it at the start of a leaf.
    s->level = level;
    s->status = 2;
    s->ref_after = pos == 0;
    const int ref = pos > 0 ? pos - 1 : 0;
    if (keep) {
        s->saved.assign(nd.slot(ref), nd.slot(ref) + k.ss);
    }
    return DB_NOT_FOUND;
}

// The first or last key of the scan's field: status 3 on it.
int first_last(const kfile& k, dbe_key_scan* s, bool first, DB_ADDR* addr) {
    const int kn = local_keyno(s->field);
    int32_t page = 1;
    bool found = false;
    node_view nd;
    for (int level = 0;; ++level) {
        if (level >= DBE_KEY_LEVELS) {
            return db_err(DB_E_KEY_FILE, 424, "key path deeper than %d", int(DBE_KEY_LEVELS));
        }
        if (int rc = visit(k, page, level == 0, &nd, 424, 425); rc != DB_OKAY) {
            return rc;
        }
        const int n = nd.n();
        if (n == 0) {
            break;
        }
        int pos, follow;
        if (first) {
            for (pos = 0; pos < n && nd.keyno(pos) < kn; ++pos) {}
            follow = pos;
        } else {
            for (pos = n - 1; pos >= 0 && nd.keyno(pos) > kn; --pos) {}
            follow = pos + 1;
        }
        if (pos >= 0 && pos < n && nd.keyno(pos) == kn) {
            found = true;
            s->saved.assign(nd.slot(pos), nd.slot(pos) + k.ss);
        }
        const int32_t child = nd.ptr(follow);
        if (child == 0) {
            return db_err(DB_E_KEY_FILE, 425, "node %ld: null child pointer", long(page));
        }
        if (child == -1) {
            break;
        }
        page = child;
    }
    if (!found) {
        s->status = -1;
        return DB_NOT_FOUND;
    }
    s->status = 3;
    s->between = false;
    *addr = slot_addr(s->saved.data(), s->field);
    return DB_OKAY;
}

// The next or previous key of the scan's field.
int move(const kfile& k, dbe_key_scan* s, bool forward, DB_ADDR* addr) {
    if (s->status == 0 || s->status == -1) {
        return first_last(k, s, forward, addr);
    }
    bool deliver = false;  // the key found again is itself the answer
    if (s->status == 3) {
        const bool between = s->between;
        const bool ref_after = s->ref_after;
        // The saved key is the search's own key: a copy, as the search saves
        // over it.
        uint8_t again[DBD_MAX_KEY_SLOT];
        std::memcpy(again, s->saved.data(), std::min(s->saved.size(), sizeof again));
        const int rc = search(k, again, true, true, s);
        if (rc != DB_OKAY && rc != DB_NOT_FOUND) {
            return rc;
        }
        if (s->status == -1) {
            return DB_NOT_FOUND;
        }
        // The scan stood between keys next to the saved one: moving across
        // the gap towards it reaches the saved key itself.
        deliver = rc == DB_OKAY && between && forward == ref_after;
    }
    int level = s->level;
    int pos = s->path[size_t(level)].pos;
    node_view nd;
    if (int rc = visit(k, s->path[size_t(level)].page, level == 0, &nd, 416, 417); rc != DB_OKAY) {
        return rc;
    }
    if (!deliver) {
        if (s->status == 1 && forward) {
            ++pos;
        }
        if (pos < 0 || pos > nd.n()) {
            return db_err(DB_E_KEY_FILE, 417, "scan position %d in node %ld", pos, long(nd.page));
        }
        // The pointer followed down from here, for the way back up.
        s->path[size_t(level)].pos = pos;
        int32_t child = nd.ptr(pos);
        if (child == 0) {
            return db_err(DB_E_KEY_FILE, 418, "node %ld: null child pointer", long(nd.page));
        }
        if (child == -1) {
            if (!forward) {
                --pos;
            }
            while (forward ? pos >= nd.n() : pos < 0) {
                if (level == 0) {
                    s->status = -1;
                    return DB_NOT_FOUND;
                }
                --level;
                if (int rc = visit(k, s->path[size_t(level)].page, level == 0, &nd, 419, 420); rc != DB_OKAY) {
                    return rc;
                }
                pos = s->path[size_t(level)].pos - (forward ? 0 : 1);
                if (pos < -1 || pos > nd.n()) {
                    return db_err(DB_E_KEY_FILE, 420, "scan position %d in node %ld", pos, long(nd.page));
                }
                s->path[size_t(level)].pos = pos;
            }
        } else {
            for (;;) {
                if (++level >= DBE_KEY_LEVELS) {
                    return db_err(DB_E_KEY_FILE, 421, "key path deeper than %d", int(DBE_KEY_LEVELS));
                }
                if (int rc = visit(k, child, false, &nd, 422, 423); rc != DB_OKAY) {
                    return rc;
                }
                pos = forward ? 0 : nd.n();
                s->path[size_t(level)] = {child, pos};
                child = nd.ptr(pos);
                if (child == 0) {
                    return db_err(DB_E_KEY_FILE, 423, "node %ld: null child pointer", long(nd.page));
                }
                if (child == -1) {
                    break;
                }
            }
            if (!forward) {
                pos = nd.n() - 1;
            }
        }
        s->path[size_t(level)].pos = pos;
        s->level = level;
    } else if (pos < 0 || pos >= nd.n()) {
        return db_err(DB_E_KEY_FILE, 417, "scan position %d in node %ld", pos, long(nd.page));
    }
    const uint8_t* slot = nd.slot(pos);
    if (dbe_get_i16(slot + KS_KEYNO) != local_keyno(s->field)) {
        s->status = -1;
        return DB_NOT_FOUND;
    }
    s->saved.assign(slot, slot + k.ss);
    s->status = 1;
    s->between = false;
    *addr = slot_addr(slot, s->field);
    return DB_OKAY;
}

// Every scan of the file that stands on or between keys searches again
// before it moves.
void mark_file(int file) {
    for (dbe_key_scan& s : dbe_task()->key_scans) {
        if (s.file == file && (s.status == 1 || s.status == 2)) {
            s.between = s.status == 2;
            s.status = 3;
        }
    }
}

// A copy of a node that an insertion or deletion changes.
struct node : node_bytes<uint8_t> {
    std::vector<uint8_t> bytes;  // its buffer, kept between operations
    bool dirty = false;

    // Zeroes what lies behind the last pointer.
    void clean_tail() {
        const size_t end = ND_SLOTS + size_t(n()) * size_t(ss) + 4;
        if (end < bytes.size()) {
            std::memset(b + end, 0, bytes.size() - end);
        }
    }
    void set_n(int v) { dbe_put_i16(b + ND_COUNT, static_cast<int16_t>(v)); }
    void set_ptr(int i, int32_t v) { dbe_put_i32(slot(i) + KS_CHILD, v); }
};

// Node copies taken in stack order by the operations that run (engine calls
// are serialised): their buffers stay allocated for the next operation.
class node_pool {
public:
    node* take(int32_t page, int ss, int psize) {
        if (used_ == nodes_.size()) {
            nodes_.push_back(std::make_unique<node>());
        }
        node* nd = nodes_[used_++].get();
        nd->bytes.resize(size_t(psize));
        nd->page = page;
        nd->ss = ss;
        nd->b = nd->bytes.data();
        nd->dirty = false;
        return nd;
    }
    size_t mark() const { return used_; }
    void release(size_t mark) { used_ = mark; }

private:
    std::vector<std::unique_ptr<node>> nodes_;
    size_t used_ = 0;
};

node_pool& pool() {
    static node_pool p;
    return p;
}

// The copies of the nodes one insertion or deletion changes.
class node_set {
public:
    explicit node_set(const kfile& k) : k_(k), mark_(pool().mark()) {}
    ~node_set() { pool().release(mark_); }
    node_set(const node_set&) = delete;
    node_set& operator=(const node_set&) = delete;

    // The copy of a page, read on first use.
    int get(int32_t page, bool root, node** out, int loc_page, int loc_count) {
        if (node* nd = find(page); nd != nullptr) {
            *out = nd;
            return DB_OKAY;
        }
        node_view v;
        if (int rc = visit(k_, page, root, &v, loc_page, loc_count); rc != DB_OKAY) {
            return rc;
        }
        node* nd = pool().take(page, k_.ss, k_.psize);
        std::memcpy(nd->b, v.b, size_t(k_.psize));
        nodes_[count_++] = nd;
        *out = nd;
        return DB_OKAY;
    }

    // A node on a page just taken from the file.
    node* fresh(int32_t page) {
        node* nd = find(page);
        if (nd == nullptr) {
            nd = pool().take(page, k_.ss, k_.psize);
            nodes_[count_++] = nd;
        }
        std::memset(nd->b, 0, size_t(k_.psize));
        nd->dirty = true;
        return nd;
    }

    void free_page(node* nd) {
        std::memset(nd->b, 0, size_t(k_.psize));
        nd->dirty = true;
        freed_[freed_count_++] = nd->page;
    }

    // Writes every changed node in page order, then gives the freed pages back.
    int write() {
        std::sort(nodes_, nodes_ + count_, [](const node* a, const node* b) { return a->page < b->page; });
        ++changes_of(k_.ctx, k_.file);
        for (int i = 0; i < count_; ++i) {
            const node& nd = *nodes_[i];
            if (!nd.dirty) {
                continue;
            }
            uint8_t* p = nullptr;
            if (int rc = dio_get(nd.page, &p, false); rc != DB_OKAY) {
                return rc;
            }
            std::memcpy(p + 4, nd.b + 4, size_t(k_.psize) - 4);
            // A node made here from checked nodes and a key image is sound:
            // it keeps its mark, so the next visit does not check it again.
            // A freed page is rewritten by the delete chain and checked anew.
            if (int rc = dio_touch(nd.page, !is_freed(nd.page)); rc != DB_OKAY) {
                return rc;
            }
            if (int rc =
                    dbe_note_change(k_.file, int64_t(nd.page) * k_.psize + 4, nd.b + 4, k_.psize - 4, DBE_CHG_NODE);
                rc != DB_OKAY) {
                return rc;
            }
        }
        for (int i = 0; i < freed_count_; ++i) {
            if (int rc = dio_pzdel(k_.file, freed_[i]); rc != DB_OKAY) {
                return rc;
            }
        }
        return DB_OKAY;
    }

private:
    // An operation touches the nodes of one path, their neighbours and the
    // pages of its splits.
    static constexpr int kMaxNodes = 4 * DBE_KEY_LEVELS + 4;

    bool is_freed(int32_t page) const {
        return std::find(freed_, freed_ + freed_count_, page) != freed_ + freed_count_;
    }

    node* find(int32_t page) const {
        for (int i = 0; i < count_; ++i) {
            if (nodes_[i]->page == page) {
                return nodes_[i];
            }
        }
        return nullptr;
    }

    // Only the first count_ (freed_count_) entries are ever read: left
    // unfilled, so that an operation does not clear them each time.
    const kfile& k_;
    size_t mark_;
    node* nodes_[kMaxNodes];
    int count_ = 0;
    int32_t freed_[kMaxNodes];
    int freed_count_ = 0;
};

// Opens a gap at pos for item's key, keeping the pointer at pos as the new
// slot's child; right becomes the pointer that follows it.
void gap_insert(node* nd, int pos, const uint8_t* item, int32_t right) {
    const int n = nd->n();
    uint8_t* at = nd->slot(pos);
    std::memmove(at + nd->ss, at, size_t(n - pos) * size_t(nd->ss) + 4);
    std::memcpy(at + KS_KEYNO, item + KS_KEYNO, size_t(nd->ss - KS_KEYNO));
    nd->set_n(n + 1);
    nd->set_ptr(pos + 1, right);
    nd->dirty = true;
}

// Removes slot pos with its child pointer; the pointer after it takes its place.
void remove_slot(node* nd, int pos) {
    const int n = nd->n();
    std::memmove(nd->slot(pos), nd->slot(pos + 1), size_t(n - pos - 1) * size_t(nd->ss) + 4);
    nd->set_n(n - 1);
    nd->clean_tail();
    nd->dirty = true;
}

// dst := L's keys, the separator (with L's last pointer as its child), R's
// keys and last pointer.
void merge_into(node* dst, const node& l, const uint8_t* sep, const node& r) {
    const size_t ss = size_t(l.ss);
    const int total = l.n() + 1 + r.n();  // dst may be r itself
    // Built aside: dst may be one of the sources.
    static std::vector<uint8_t> merged;
    merged.assign(dst->bytes.size(), 0);
    uint8_t* p = merged.data() + ND_SLOTS;
    std::memcpy(p, l.slot(0), size_t(l.n()) * ss);
    p += size_t(l.n()) * ss;
    std::memcpy(p, sep, ss);
    dbe_put_i32(p + KS_CHILD, l.ptr(l.n()));
    p += ss;
    std::memcpy(p, r.slot(0), size_t(r.n()) * ss + 4);
    std::memcpy(merged.data(), dst->b, 4);
    std::memcpy(dst->b, merged.data(), merged.size());
    dst->set_n(total);
    dst->dirty = true;
}

dbe_key_scan* scan_of(int fld) {
    db_task_ctx* ctx = dbe_task();
    const size_t j = size_t(ctx->fields[size_t(fld)].keyno);
    return j < ctx->key_scans.size() ? &ctx->key_scans[j] : nullptr;
}

}  // namespace

int dbe_key_insert(int fld, const uint8_t* value, DB_ADDR addr, const dbe_key_hint* hint) {
    kfile k;
    if (int rc = open_kfile(fld, &k); rc != DB_OKAY) {
        return rc;
    }
    const key_image key(k, fld, value, addr);
    dbe_key_scan s;
    if (hint != nullptr && hint->fld == fld && hint->file == k.file && hint->changes == changes_of(k.ctx, k.file)) {
        // The look-up for this value found no key: with no key of the value
        // the address decides nothing, and the tree is as it was. Its path
        // is walked as a search walks it (so the page cache sees the same
        // pages in the same order), without the comparisons.
        s.status = hint->status;
        s.level = hint->level;
        s.path = hint->path;
        const int depth = s.status == -1 ? 0 : s.level;
        for (int l = 0; l <= depth; ++l) {
            node_view v;
            if (int rc = visit(k, s.path[size_t(l)].page, l == 0, &v, 412, 413); rc != DB_OKAY) {
                return rc;
            }
        }
    } else {
        const int found = search(k, key.b, true, true, &s, false);
        if (found == DB_OKAY) {
            return db_err(DB_E_SYSTEM, 426, "key of field %d for %08lx exists", fld, static_cast<unsigned long>(addr));
        }
        if (found != DB_NOT_FOUND) {
            return found;
        }
    }
    const int leaf = s.status == -1 ? 0 : s.level;
    node_set nodes(k);
    // Every node of the path is visited (checked) from the leaf up; copies
    // are made of those the insertion changes: the leaf, and the parent of
    // each node that splits (a full node splits when its child does).
    node* path[DBE_KEY_LEVELS];  // levels leaf - splits .. leaf (not below 0)
    int splits = 0;
    for (int l = leaf; l >= 0; --l) {
        const int32_t page = s.path[size_t(l)].page;
        int n = 0;
        if (splits == leaf - l) {
            if (int rc = nodes.get(page, l == 0, &path[l], 412, 413); rc != DB_OKAY) {
                return rc;
            }
            n = path[l]->n();
        } else {
            node_view v;
            if (int rc = visit(k, page, l == 0, &v, 412, 413); rc != DB_OKAY) {
                return rc;
            }
            n = v.n();
        }
        if (splits == leaf - l && n == k.slots - 1) {
            ++splits;
        }
    }
    const int need = splits + (splits == leaf + 1 ? 1 : 0);
    int32_t pages[DBE_KEY_LEVELS + 1];  // the first taken ones
    int taken = 0;
    for (int i = 0; i < need; ++i) {
        int32_t page = 0;
        if (int rc = dio_pzalloc(k.file, &page); rc != DB_OKAY) {
            for (int j = 0; j < taken; ++j) {
                dio_pzdel(k.file, pages[j]);
            }
            return db_status = rc;
        }
        pages[taken++] = page;
    }
    uint8_t item[DBD_MAX_KEY_SLOT];
    std::memcpy(item, key.b, size_t(k.ss));
    int32_t right = -1;
    const int mid = k.slots / 2;
    for (int l = leaf;; --l) {
        node* nd = path[l];
        gap_insert(nd, s.path[size_t(l)].pos, item, right);
        const int n = nd->n();
        if (n < k.slots) {
            break;
        }
        const size_t ss = size_t(k.ss);
        node* r = nodes.fresh(pages[--taken]);
        r->set_n(n - mid - 1);
        std::memcpy(r->slot(0), nd->slot(mid + 1), size_t(n - mid - 1) * ss + 4);
        if (l == 0) {
            // The root stays page 1: its halves move to two new pages and it
            // keeps the middle key.
            node* left = nodes.fresh(pages[--taken]);
            left->set_n(mid);
            std::memcpy(left->slot(0), nd->slot(0), size_t(mid) * ss + 4);
            uint8_t middle[DBD_MAX_KEY_SLOT];
            std::memcpy(middle, nd->slot(mid), ss);
            std::memcpy(nd->slot(0), middle, ss);
            nd->set_ptr(0, left->page);
            nd->set_n(1);
            nd->set_ptr(1, r->page);
            nd->clean_tail();
            break;
        }
        // The node keeps the keys before the middle; the middle key's child
        // pointer is already where the node's last pointer belongs.
        std::memcpy(item, nd->slot(mid), ss);
        nd->set_n(mid);
        nd->clean_tail();
        right = r->page;
    }
    const int rc = nodes.write();
    mark_file(k.file);
    return db_status = rc;
}

int dbe_key_delete(int fld, const uint8_t* value, DB_ADDR addr) {
    kfile k;
    if (int rc = open_kfile(fld, &k); rc != DB_OKAY) {
        return rc;
    }
    const key_image key(k, fld, value, addr);
    dbe_key_scan s;
    const int found = search(k, key.b, true, true, &s, false);
    if (found != DB_OKAY) {
        return found;
    }
    node_set nodes(k);
    const int at = s.level;
    const int pos = s.path[size_t(at)].pos;
    node* nd = nullptr;
    if (int rc = nodes.get(s.path[size_t(at)].page, at == 0, &nd, 412, 413); rc != DB_OKAY) {
        return rc;
    }
    int cur = at;
    if (nd->ptr(pos) == -1) {
        remove_slot(nd, pos);
    } else {
        // A key of an inner node gives way to the first key of the leftmost
        // leaf to its right, which leaves its leaf instead.
        s.path[size_t(at)].pos = pos + 1;
        int32_t page = nd->ptr(pos + 1);
        node* leaf = nullptr;
        for (;;) {
            if (++cur >= DBE_KEY_LEVELS) {
                return db_err(DB_E_KEY_FILE, 432, "key path deeper than %d", int(DBE_KEY_LEVELS));
            }
            if (int rc = nodes.get(page, false, &leaf, 432, 433); rc != DB_OKAY) {
                return rc;
            }
            s.path[size_t(cur)] = {page, 0};
            page = leaf->ptr(0);
            if (page == 0) {
                return db_err(DB_E_KEY_FILE, 433, "node %ld: null child pointer", long(leaf->page));
            }
            if (page == -1) {
                break;
            }
        }
        std::memcpy(nd->slot(pos) + KS_KEYNO, leaf->slot(0) + KS_KEYNO, size_t(k.ss - KS_KEYNO));
        nd->dirty = true;
        remove_slot(leaf, 0);
    }
    const int half = k.slots / 2;
    while (cur > 0) {
        node* x = nullptr;
        if (int rc = nodes.get(s.path[size_t(cur)].page, false, &x, 436, 437); rc != DB_OKAY) {
            return rc;
        }
        if (x->n() >= half) {
            break;
        }
        node* par = nullptr;
        if (int rc = nodes.get(s.path[size_t(cur - 1)].page, cur - 1 == 0, &par, 436, 437); rc != DB_OKAY) {
            return rc;
        }
        const int p = s.path[size_t(cur - 1)].pos;
        if (p < 0 || p > par->n() || par->ptr(p) != x->page) {
            return db_err(DB_E_KEY_FILE, 437, "node %ld is no child of %ld", long(x->page), long(par->page));
        }
        const bool last = p == par->n();
        const int sep = last ? p - 1 : p;
        node* l = x;
        node* r = x;
        if (last) {
            if (int rc = nodes.get(par->ptr(sep), false, &l, 438, 439); rc != DB_OKAY) {
                return rc;
            }
        } else if (int rc = nodes.get(par->ptr(sep + 1), false, &r, 440, 441); rc != DB_OKAY) {
            return rc;
        }
        if (l == r) {
            return db_err(DB_E_KEY_FILE, 441, "node %ld is its own neighbour", long(x->page));
        }
        uint8_t sepkey[DBD_MAX_KEY_SLOT];
        std::memcpy(sepkey, par->slot(sep), size_t(k.ss));
        if (l->n() + r->n() + 1 < k.slots) {
            if (cur - 1 == 0 && par->n() == 1) {
                // The root's last separator: the tree shrinks by one level.
                merge_into(par, *l, sepkey, *r);
                nodes.free_page(l);
                nodes.free_page(r);
                break;
            }
            merge_into(r, *l, sepkey, *r);
            nodes.free_page(l);
            remove_slot(par, sep);
            --cur;
            continue;
        }
        const size_t tail = size_t(k.ss - KS_KEYNO);
        if (r->n() >= l->n() + 2) {
            // Rotation to the left through the separator.
            const int ln = l->n();
            std::memcpy(l->slot(ln) + KS_KEYNO, sepkey + KS_KEYNO, tail);
            l->set_n(ln + 1);
            l->set_ptr(ln + 1, r->ptr(0));
            l->dirty = true;
            std::memcpy(par->slot(sep) + KS_KEYNO, r->slot(0) + KS_KEYNO, tail);
            par->dirty = true;
            remove_slot(r, 0);
        } else if (l->n() >= r->n() + 2) {
            // Rotation to the right through the separator.
            const int rn = r->n();
            std::memmove(r->slot(1), r->slot(0), size_t(rn) * size_t(k.ss) + 4);
            std::memcpy(r->slot(0) + KS_KEYNO, sepkey + KS_KEYNO, tail);
            r->set_ptr(0, l->ptr(l->n()));
            r->set_n(rn + 1);
            r->dirty = true;
            const int ln = l->n();
            std::memcpy(par->slot(sep) + KS_KEYNO, l->slot(ln - 1) + KS_KEYNO, tail);
            par->dirty = true;
            l->set_n(ln - 1);
            l->clean_tail();
            l->dirty = true;
        }
        break;
    }
    const int rc = nodes.write();
    mark_file(k.file);
    return db_status = rc;
}

int dbe_key_lookup(int fld, const uint8_t* value, dbe_key_hint* hint) {
    kfile k;
    if (int rc = open_kfile(fld, &k); rc != DB_OKAY) {
        return rc;
    }
    const key_image key(k, fld, value, 0);
    dbe_key_scan s;
    const int rc = search(k, key.b, false, true, &s, false);
    if (rc == DB_NOT_FOUND && hint != nullptr) {
        hint->fld = fld;
        hint->file = k.file;
        hint->changes = changes_of(k.ctx, k.file);
        hint->status = s.status;
        hint->level = s.level;
        hint->path = s.path;
    }
    return rc;
}

void dbe_key_mark_all() {
    for (dbe_key_scan& s : dbe_task()->key_scans) {
        if (s.status == 1 || s.status == 2) {
            s.between = s.status == 2;
            s.status = 3;
        }
    }
}

int dbe_keys_open() {
    db_task_ctx* ctx = dbe_task();
    try {
        ctx->key_fields.assign(size_t(ctx->keys), -1);
        ctx->key_scans.resize(size_t(ctx->keys));
        for (size_t i = 0; i < ctx->fields.size(); ++i) {
            const dbe_field_entry& f = ctx->fields[i];
            if (f.key == 'n' || f.keyno < 0 || f.keyno >= ctx->keys) {
                continue;
            }
            ctx->key_fields[size_t(f.keyno)] = int(i);
            dbe_key_scan& s = ctx->key_scans[size_t(f.keyno)];
            s.field = int(i);
            s.file = f.keyfile;
        }
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 455);
    }
    return DB_OKAY;
}

void dbe_keys_close() {
    db_task_ctx* ctx = dbe_task();
    ctx->key_scans.clear();
    ctx->key_fields.clear();
    ctx->key_values.clear();
    ctx->last_key_field = -1;
}

// --- Entry points --------------------------------------------------------------------

namespace {

// Checks a key field number: its joined index and scan.
int key_field(int field, int loc, int* fld, dbe_key_scan** s) {
    if (int rc = dbe_fld_index(field, fld); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->fields[size_t(*fld)].key == 'n') {
        return db_err(DB_E_NOT_KEY, loc, "field %d", field);
    }
    *s = scan_of(*fld);
    if (*s == nullptr) {
        return db_err(DB_E_SYSTEM, loc, "no scan for field %d", field);
    }
    ctx->last_key_field = *fld;
    return DB_OKAY;
}

// Makes the record of a key current, with its stamp.
void key_current(DB_ADDR addr) {
    uint32_t stamp = 0;
    if (dbe_task()->rec_stamps) {
        dbe_rec r;
        if (dbe_rec_read(addr, &r, 0) == DB_OKAY) {
            stamp = dbe_rec_utime(r);
        }
    }
    dbe_make_current(addr, stamp);
}

int key_step(int field, int dbn, DB_TASK_S* task, int how) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    int fld;
    dbe_key_scan* s;
    if (int rc = key_field(field, 410, &fld, &s); rc != DB_OKAY) {
        return rc;
    }
    kfile k;
    if (int rc = open_kfile(fld, &k); rc != DB_OKAY) {
        return rc;
    }
    DB_ADDR addr = 0;
    int rc;
    if (how == 0) {
        rc = first_last(k, s, false, &addr);
    } else {
        rc = move(k, s, how > 0, &addr);
    }
    if (rc != DB_OKAY) {
        if (rc < 0) {
            s->status = 0;
        }
        return db_status = rc;
    }
    key_current(addr);
    return db_status = DB_OKAY;
}

}  // namespace

int d_keyfind(int field, const void* value, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    int fld;
    dbe_key_scan* s;
    if (int rc = key_field(field, 410, &fld, &s); rc != DB_OKAY) {
        return rc;
    }
    if (value == nullptr) {
        s->status = 0;
        return DB_OKAY;
    }
    kfile k;
    if (int rc = open_kfile(fld, &k); rc != DB_OKAY) {
        return rc;
    }
    const dbe_field_entry& f = dbe_task()->fields[size_t(fld)];
    uint8_t stored[DBD_MAX_KEY_LENGTH];
    dbe_key_from_plain(fld, static_cast<const uint8_t*>(value), stored);
    const key_image key(k, fld, stored, 0);
    const int rc = search(k, key.b, false, f.key == 'u', s);
    if (rc == DB_OKAY) {
        key_current(slot_addr(s->saved.data(), fld));
        return db_status = DB_OKAY;
    }
    if (rc < 0) {
        s->status = 0;
    }
    return db_status = rc;
}

int d_keynext(int field, DB_TASK_S* task, int dbn) { return key_step(field, dbn, task, 1); }

int d_keyprev(int field, DB_TASK_S* task, int dbn) { return key_step(field, dbn, task, -1); }

int d_keylast(int field, DB_TASK_S* task, int dbn) { return key_step(field, dbn, task, 0); }

int d_keyread(void* value, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    const int fld = ctx->last_key_field;
    if (fld < 0 || size_t(fld) >= ctx->fields.size() || value == nullptr) {
        return db_status = DB_NO_KEY_POSITION;
    }
    const dbe_key_scan* s = scan_of(fld);
    const bool on_key = s != nullptr && (s->status == 1 || (s->status == 3 && !s->between));
    if (!on_key || s->saved.size() < size_t(KS_VALUE + ctx->fields[size_t(fld)].len)) {
        return db_status = DB_NO_KEY_POSITION;
    }
    dbe_key_to_plain(fld, s->saved.data() + KS_VALUE, static_cast<uint8_t*>(value));
    return DB_OKAY;
}

namespace {

// The current record for d_keystore and d_keydel, with the field's checks.
int optional_key_record(int field, int loc7, int loc38, int loc37, int* fld, dbe_rec* r) {
    db_task_ctx* ctx = dbe_task();
    if (int rc = dbe_fld_index(field, fld); rc != DB_OKAY) {
        return rc;
    }
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, loc7);
    }
    if (int rc = dbe_rec_read(ctx->curr_rec, r, loc7); rc != DB_OKAY) {
        return rc;
    }
    const dbe_field_entry& f = ctx->fields[size_t(*fld)];
    if (f.rec != r->rt) {
        return db_err(DB_E_FIELD_NOT_IN_RECORD, loc38, "field %d", field);
    }
    if (f.key == 'n' || !dbe_key_optional(*fld)) {
        return db_err(DB_E_NOT_OPTIONAL_KEY, loc37, "field %d", field);
    }
    return DB_OKAY;
}

}  // namespace

int d_keystore(int field, DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 405); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int fld;
    dbe_rec r;
    if (int rc = optional_key_record(field, 405, 406, 407, &fld, &r); rc != DB_OKAY) {
        return rc;
    }
    if (dbe_key_stored(fld, r.b.data())) {
        return DB_OKAY;
    }
    const dbe_field_entry& f = ctx->fields[size_t(fld)];
    uint8_t value[DBD_MAX_KEY_LENGTH];
    dbe_key_build(fld, r.b.data(), value);
    dbe_key_hint hint;
    if (f.key == 'u') {
        const int rc = dbe_key_lookup(fld, value, &hint);
        if (rc == DB_OKAY) {
            return db_status = DB_DUPLICATE;
        }
        if (rc != DB_NOT_FOUND) {
            return rc;
        }
    }
    if (int rc = dbe_key_insert(fld, value, r.addr, &hint); rc != DB_OKAY) {
        return rc;
    }
    dbe_opt_bit_set(fld, r.b.data(), true);
    if (int rc = dbe_rec_write(r); rc != DB_OKAY) {
        dbe_key_delete(fld, value, r.addr);
        return db_status = rc;
    }
    return db_status = DB_OKAY;
}

int d_keydel(int field, DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 447); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int fld;
    dbe_rec r;
    if (int rc = optional_key_record(field, 447, 448, 449, &fld, &r); rc != DB_OKAY) {
        return rc;
    }
    if (!dbe_key_stored(fld, r.b.data())) {
        return db_status = DB_NOT_FOUND;
    }
    const dbe_field_entry& f = ctx->fields[size_t(fld)];
    std::vector<uint8_t> value(size_t(f.len));
    dbe_key_build(fld, r.b.data(), value.data());
    const int rc = dbe_key_delete(fld, value.data(), r.addr);
    if (rc == DB_NOT_FOUND) {
        return db_err(DB_E_KEY_FILE, 449, "stored key of field %d missing", field);
    }
    if (rc != DB_OKAY) {
        return rc;
    }
    dbe_opt_bit_set(fld, r.b.data(), false);
    return dbe_rec_write(r);
}

int d_currkeys(DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 443);
    }
    dbe_rec r;
    const int rc = dbe_rec_read(ctx->curr_rec, &r, 445);
    if (rc == DB_DELETED) {
        return db_err(DB_E_INVALID_ADDR, 444);
    }
    if (rc != DB_OKAY) {
        return rc;
    }
    const dbe_record_entry& rec = ctx->records[size_t(r.rt)];
    for (int i = 0; i < rec.fields; ++i) {
        const int fld = rec.first_fld + i;
        if (!dbe_key_stored(fld, r.b.data())) {
            continue;
        }
        dbe_key_scan* s = scan_of(fld);
        if (s == nullptr) {
            continue;
        }
        kfile k;
        if (int krc = open_kfile(fld, &k); krc != DB_OKAY) {
            return krc;
        }
        std::vector<uint8_t> value(size_t(ctx->fields[size_t(fld)].len));
        dbe_key_build(fld, r.b.data(), value.data());
        const key_image img(k, fld, value.data(), r.addr);
        s->saved.assign(img.b, img.b + k.ss);
        s->status = 3;
        s->between = false;
    }
    return db_status = DB_OKAY;
}
