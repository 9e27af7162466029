/*
 * Checks a database's files for structural damage and appends what it finds to the caller's list,
 * reading pages as the task sees them and writing nothing to the files. Data files are scanned
 * slot by slot into an arena of live record images, and key files are walked from the root into
 * ordered lists of keys. Once the files are read, the keys are compared with the records in both
 * directions and the set chains are followed through the images. These later passes rest on what
 * the scans gathered, so damage found early can bring follow-on reports.
 */
#include "lib/dbengine/dbe_check.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

// The last place is kept for the summary line: a list that starts empty takes 999 problems, and
// the 1000th entry tells how many were dropped.
constexpr size_t kMaxProblems = 1000;
// The highest slot or node number accepted. Page zero holds the next free number, one past the
// last in use, so its own limit is kMaxSlot + 1.
constexpr int32_t kMaxSlot = 16777213;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Text beyond 511 characters is cut off by vsnprintf, which still ends the buffer with a zero.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// One key as the tree holds it.
struct key_entry {
    // The index in the task's field table, not the key number stored in the node.
    int fld;
    // An offset and not a pointer, because the arena is a vector that moves its contents as it
    // grows.
    size_t value;  // offset of the value in its tree's value arena
    DB_ADDR addr;
    int32_t page;
};

// A live record: its type and where its slot image lies in the arena.
struct live_rec {
    // The index in the task's record table; the slot itself holds the type relative to the
    // database's rec_base.
    int rt;
    size_t at;
};

// One run over one database. The object collects records and trees while it scans the files, so
// run() is meant to be called once per object.
class checker {
public:
    checker(db_task_ctx* ctx, std::vector<dbe_check_problem>* out) : ctx_(ctx), db_(ctx->seldb()), out_(out) {}

    // Closes the descriptors that fd_of opened, also when bad_alloc unwinds out of run(). Failed
    // opens are remembered as -1 and skipped.
    ~checker() {
        for (auto& [file, fd] : fds_) {
            if (fd >= 0) {
                dbe_io_current()->close(fd);
            }
        }
    }

    // The order matters: the cache index must exist before a page is read, and both closing passes
    // need the live records and trees of the whole database, since a key or a set link may point
    // into another file.
    void run() {
        index_cache();
        for (int fno = 0; fno < db_.files; ++fno) {
            const int file = db_.file_base + fno;
            if (ctx_->files[size_t(file)].type == 'd') {
                data_file(file);
            } else {
                key_file(file);
            }
        }
        keys_against_records();
        sets();
        // The summary is pushed directly, as report() would refuse it once the limit is reached.
        // It carries the kind of the first problem dropped.
        if (dropped_ > 0) {
            out_->push_back({first_dropped_, "", 0, format("... and %zu more problems", dropped_)});
        }
    }

private:
    // Counts a problem instead of storing it when the list is down to its last place. Entries the
    // caller already had in the list count towards the limit too.
    void report(dbe_damage kind, int file, int64_t where, std::string text) {
        if (out_->size() + 1 >= kMaxProblems) {
            if (dropped_++ == 0) {
                first_dropped_ = kind;
            }
            return;
        }
        out_->push_back({kind, file >= 0 ? ctx_->files[size_t(file)].name : std::string(), where, std::move(text)});
    }

    // --- Reading -----------------------------------------------------------------

    void index_cache() {
        // Without a page cache, the pages come from the files and the overflow file alone.
        if (!dio_g.db) {
            return;
        }
        const dio_table& t = *dio_g.db;
        for (size_t i = 0; i < t.e.size(); ++i) {
            const dio_entry& e = t.e[i];
            // Pages held for other tasks are passed over, so the check sees this task's own
            // changes and not theirs.
            if (e.task == ctx_ && e.file >= 0 && e.buf) {
                // Stores the index into the cache table, not the page, so the table's entries must
                // stay in place until the run ends.
                cached_[{e.file, e.page}] = int(i);
                last_cached_[e.file] = std::max(last_cached_[e.file], e.page);
            }
        }
    }

    // Opens a file read-only on first use and notes its sizes. The result is kept even when the
    // open fails, so later calls return the same -1 without another try.
    int fd_of(int file) {
        auto it = fds_.find(file);
        if (it != fds_.end()) {
            return it->second;
        }
        dbe_io* io = dbe_io_current();
        const int fd = io->open(ctx_->files[size_t(file)].name.c_str(), O_RDONLY, 0);
        int64_t size = 0;
        // A file whose size cannot be had counts as empty, so its pages are then found missing
        // instead of being read by guesswork.
        if (fd >= 0 && io->fsize(fd, &size) != 0) {
            size = 0;
        }
        fds_[file] = fd;
        written_[file] = size;
        // Pages the transaction allocated lengthen the file when it ends;
        // until then they read as zeros.
        sizes_[file] = std::max(size, ctx_->files[size_t(file)].grow_to);
        return fd;
    }

    int64_t size_of(int file) {
        // Called for its effect: it fills sizes_ on the first use of the file.
        fd_of(file);
        return sizes_[file];
    }

    // Pages of the file the check may read: those in the file and those the
    // cache holds beyond its end.
    int64_t pages_of(int file) {
        const int ps = ctx_->files[size_t(file)].page_size;
        // The division drops a partial last page. With 1024-byte pages, 5000 bytes make 4 pages;
        // if the cache holds page 6, the count rises to 7, because page numbers start at 0.
        int64_t n = size_of(file) / ps;
        auto it = last_cached_.find(file);
        if (it != last_cached_.end()) {
            n = std::max(n, int64_t(it->second) + 1);
        }
        return n;
    }

    // A page as the task sees it; false when no copy of it exists.
    bool read_page(int file, int32_t page, std::vector<uint8_t>* buf) {
        const dbe_file_entry& f = ctx_->files[size_t(file)];
        // The buffer starts as zeros, so the part of a page that a short read leaves untouched
        // reads as zeros.
        buf->assign(size_t(f.page_size), 0);
        auto it = cached_.find({file, page});
        // The places are tried from newest to oldest: the task's cached copy, then the
        // transaction's overflow file, then the file itself. Another order could return a page
        // from before the task's changes.
        if (it != cached_.end()) {
            const dio_entry& e = dio_g.db->e[size_t(it->second)];
            // Copies no more than the smaller of the two sizes, so a cache buffer of another size
            // than the page overruns neither side.
            std::memcpy(buf->data(), e.buf.get(), size_t(std::min(e.buf_size, f.page_size)));
            return true;
        }
        dbe_io* io = dbe_io_current();
        if (dio_g.ov_in_use && ctx_->in_transaction() && ctx_->ov_file >= 0) {
            int32_t location = 0;
            // The location is a byte offset in the overflow file. When none is found, the page is
            // read from its own file below.
            if (dbe_layers_current()->o_find(file, page, &location) == DB_OKAY && location > 0) {
                const int fd = fd_of(ctx_->ov_file);
                return fd >= 0 && io->pread(fd, buf->data(), buf->size(), location) == ssize_t(buf->size());
            }
        }
        const int fd = fd_of(file);
        // fd_of has run just before, so sizes_ is filled. The product is taken in 64 bits, as page
        // number times page size can pass the range of 32.
        if (fd < 0 || page < 0 || (int64_t(page) + 1) * f.page_size > sizes_[file]) {
            return false;
        }
        const int64_t at = int64_t(page) * f.page_size;
        const ssize_t n = io->pread(fd, buf->data(), buf->size(), at);
        // A short read is accepted when it reached the end of what is written. With 1024-byte
        // pages, 3000 bytes written and growth to 4096, page 2 starts at 2048 and yields 952
        // bytes, which reach 3000; the other 72 stay zero. A short read that ends earlier fails.
        return n == ssize_t(buf->size()) || (n >= 0 && at + n >= written_[file]);
    }

    // Page zero: the task's copy when it holds one, else the file's.
    bool page_zero(int file, dbe_pz_entry* pz) {
        // A next number of 0 marks a copy the task has not loaded, since the lowest valid value is
        // 1 for data files and 2 for key files.
        if (size_t(file) < ctx_->pz.size() && ctx_->pz[size_t(file)].next != 0) {
            *pz = ctx_->pz[size_t(file)];
            return true;
        }
        uint8_t b[PZ_SIZE];
        const int fd = fd_of(file);
        if (fd < 0 || dbe_io_current()->pread(fd, b, PZ_SIZE, 0) != PZ_SIZE) {
            return false;
        }
        pz->dchain = dbe_get_i32(b + PZ_DCHAIN);
        pz->next = dbe_get_i32(b + PZ_NEXT);
        pz->stamp = dbe_get_i32(b + PZ_STAMP);
        return true;
    }

    // Compares the version text in page zero byte for byte. Both callers go on after a mismatch,
    // so it is reported and the rest of the file is still checked.
    bool check_version(int file) {
        char text[sizeof dbe_version_text] = {};
        const int fd = fd_of(file);
        if (fd < 0 || dbe_io_current()->pread(fd, text, sizeof text, PZ_VERSION) != ssize_t(sizeof text) ||
            std::memcmp(text, dbe_version_text, sizeof text) != 0) {
            report(dbe_damage::page_zero, file, 0, "no version text \"recdb Version 3.20\"");
            return false;
        }
        return true;
    }

    // --- Data files ----------------------------------------------------------------

    bool holds_system_record(int file) const {
        for (int r = db_.rec_base; r < db_.rec_base + db_.records; ++r) {
            // A field count of -1 marks the system record.
            if (ctx_->records[size_t(r)].fields == -1 && ctx_->records[size_t(r)].file == file) {
                return true;
            }
        }
        return false;
    }

    // Checks page zero, sorts the slots into live and deleted ones, and then matches the deleted
    // ones with the delete chain. Live slots are copied to the arena for the key and set passes.
    void data_file(int file) {
        const dbe_file_entry& f = ctx_->files[size_t(file)];
        if (fd_of(file) < 0) {
            report(dbe_damage::page_zero, file, 0, "the file cannot be opened");
            return;
        }
        check_version(file);
        dbe_pz_entry pz;
        if (!page_zero(file, &pz)) {
            report(dbe_damage::page_zero, file, 0, "page zero cannot be read");
            return;
        }
        const bool sys = holds_system_record(file);
        // Slot 1 is taken from the start in a file with the system record, so its next free slot
        // is at least 2. The bad value is reported here and clamped below, so the scan can go on.
        if (pz.next < (sys ? 2 : 1) || pz.next > kMaxSlot + 1) {
            report(dbe_damage::page_zero, file, 0, format("next free slot %ld", long(pz.next)));
        }
        // 0 means an empty chain; otherwise the first deleted slot must lie below the next free
        // one.
        if (pz.dchain < 0 || pz.dchain >= std::max(pz.next, 1)) {
            report(dbe_damage::page_zero, file, 0, format("first deleted slot %ld", long(pz.dchain)));
        }
        // The slots page zero counts, as far as pages hold them.
        const int64_t last = std::min<int64_t>(std::max(pz.next, 1), kMaxSlot + 1) - 1;
        // Slots count from 1. With 5 slots to a page, 10 slots need (10 - 1) / 5 + 1 = 2 pages and
        // 11 need 3.
        const int64_t slot_pages = last > 0 ? (last - 1) / f.slots + 1 : 0;
        const int64_t pages = pages_of(file);
        // Page 0 holds no slots, so slot_pages pages of records need a file of at least slot_pages
        // + 1 pages.
        if (slot_pages >= pages) {
            report(dbe_damage::file_size, file, 0,
                   format("page zero counts %lld slots; the file holds %lld pages of %d", static_cast<long long>(last),
                          static_cast<long long>(pages), f.page_size));
        }
        std::map<int32_t, int32_t> deleted;  // slot -> link
        std::vector<uint8_t> page;
        const unsigned fno = unsigned(file - db_.file_base);
        for (int64_t pg = 1; pg <= slot_pages && pg < pages; ++pg) {
            // The scan ends at the first unreadable page. Records on later pages do not become
            // live, so keys and links to them are reported as well.
            if (!read_page(file, int32_t(pg), &page)) {
                report(dbe_damage::file_size, file, 0, format("page %lld cannot be read", static_cast<long long>(pg)));
                break;
            }
            for (int i = 0; i < f.slots; ++i) {
                // The inverse of the page arithmetic above: with 5 slots to a page, the first slot
                // of page 3 is (3 - 1) * 5 + 0 + 1 = 11.
                const int64_t slot = (pg - 1) * f.slots + i + 1;
                if (slot > last) {
                    break;
                }
                // The slots follow the 4 bytes at the head of the page.
                const uint8_t* p = page.data() + 4 + size_t(i) * size_t(f.slot_size);
                const uint16_t rid = dbe_get_u16(p);
                // A deleted slot keeps its chain link where a live record keeps its address, so
                // this test must come before the address is checked.
                if (rid & RID_DELETED) {
                    deleted[int32_t(slot)] = dbe_get_i32(p + REC_ADDR);
                    continue;
                }
                const DB_ADDR addr = db_addr_make(fno, uint32_t(slot));
                const int local = rid & RID_TYPE;
                // The range test comes first, because the type number is read from disk and would
                // otherwise index past the record table.
                if (local >= db_.records || ctx_->records[size_t(db_.rec_base + local)].file != file) {
                    report(dbe_damage::slot, file, slot, format("record type %d does not live in this file", local));
                    continue;
                }
                // A live record stores its own address. A slot that disagrees is left out of
                // live_, so what points to it is reported as pointing to no live record.
                if (dbe_get_u32(p + REC_ADDR) != addr) {
                    report(
                        dbe_damage::slot, file, slot,
                        format("slot holds the address %08lx", static_cast<unsigned long>(dbe_get_u32(p + REC_ADDR))));
                    continue;
                }
                // The offset is taken before the image is appended, so it marks the image's first
                // byte.
                live_.emplace(addr, live_rec{db_.rec_base + local, arena_.size()});
                arena_.insert(arena_.end(), p, p + f.slot_size);
                live_order_.push_back(addr);
            }
        }
        if (sys) {
            const DB_ADDR a = db_addr_make(fno, 1);
            auto it = live_.find(a);
            if (it == live_.end() || ctx_->records[size_t(it->second.rt)].fields != -1) {
                report(dbe_damage::slot, file, 1, "slot 1 does not hold the system record");
            }
        }
        // The delete chain holds every deleted slot once.
        std::set<int32_t> chained;
        // Follows the links from page zero until 0. The set of visited slots ends a loop, and a
        // link that cannot be trusted stops the walk, so deleted slots after that point show up as
        // lost below.
        for (int32_t s = pz.dchain; s != 0;) {
            if (s < 1 || s > last) {
                report(dbe_damage::delete_chain, file, s, format("chain link to slot %ld outside the file", long(s)));
                break;
            }
            if (!chained.insert(s).second) {
                report(dbe_damage::delete_chain, file, s, "the chain loops");
                break;
            }
            auto it = deleted.find(s);
            if (it == deleted.end()) {
                report(dbe_damage::delete_chain, file, s, "chained slot is not deleted");
                break;
            }
            s = it->second;
        }
        for (const auto& [s, link] : deleted) {
            if (!chained.count(s)) {
                report(dbe_damage::lost_slot, file, s, "deleted slot on no chain");
            }
        }
    }

    // --- Key files ----------------------------------------------------------------

    struct tree {
        // The state of one walk: limits from the file's table entry and page zero, and what the
        // walk gathers. The keys end up in tree order, which the unique-key test depends on.
        int file = -1;
        int slots = 0, ss = 0;
        int32_t next = 0;
        // -1 until the first leaf is met; its depth is then the measure for the other leaves.
        int leaf_depth = -1;
        std::set<int32_t> nodes;
        std::vector<key_entry> keys;
        std::vector<uint8_t> values;
    };

    // Turns a key number from a node into a field index, or -1 when it is out of range or its
    // field belongs to another key file.
    int field_of_keyno(const tree& t, int keyno) const {
        if (keyno < 0 || keyno >= db_.keys) {
            return -1;
        }
        const size_t j = size_t(db_.key_base + keyno);
        if (j >= ctx_->key_fields.size()) {
            return -1;
        }
        const int fld = ctx_->key_fields[j];
        return fld >= 0 && ctx_->fields[size_t(fld)].keyfile == t.file ? fld : -1;
    }

    // Key order over two slot images whose key numbers are known.
    int key_cmp(const tree& t, const uint8_t* a, const uint8_t* b) const {
        const int ka = dbe_get_i16(a + KS_KEYNO);
        const int kb = dbe_get_i16(b + KS_KEYNO);
        if (ka != kb) {
            return ka < kb ? -1 : 1;
        }
        const int fld = field_of_keyno(t, ka);
        const int d = dbe_fldcmp(fld, a + KS_VALUE, b + KS_VALUE);
        if (d != 0) {
            return d;
        }
        const int len = ctx_->fields[size_t(fld)].len;
        const uint32_t x = dbe_get_u32(a + KS_VALUE + len);
        const uint32_t y = dbe_get_u32(b + KS_VALUE + len);
        return x < y ? -1 : (x > y ? 1 : 0);
    }

    // Checks one node and descends into its children. lo and hi are slot images of the separators
    // around the subtree, null where it has no bound on that side. A node that fails a basic test
    // is left with its subtree, so its records may later be reported as lacking keys.
    void walk(tree& t, int32_t page, int depth, const std::vector<uint8_t>* lo, const std::vector<uint8_t>* hi) {
        // Bounds the recursion even when damaged links lead ever deeper.
        if (depth >= DBE_KEY_LEVELS) {
            report(dbe_damage::tree_depth, t.file, page, format("tree deeper than %d levels", int(DBE_KEY_LEVELS)));
            return;
        }
        // Stops loops and shared children: the second arrival at a page is reported and not
        // followed.
        if (!t.nodes.insert(page).second) {
            report(dbe_damage::tree_node, t.file, page, "node reached twice");
            return;
        }
        std::vector<uint8_t> b;
        if (!read_page(t.file, page, &b)) {
            report(dbe_damage::file_size, t.file, page, "node page cannot be read");
            return;
        }
        const int n = dbe_get_i16(b.data() + ND_COUNT);
        // A node has one more child pointer than keys, and the last pointer sits in slot n, so n
        // must stay below the slot count. Only the root may be empty.
        if (n < 0 || n >= t.slots || (depth > 0 && n == 0)) {
            report(dbe_damage::tree_node, t.file, page, format("node holds %d keys (at most %d)", n, t.slots - 1));
            return;
        }
        auto slot = [&b, &t](int i) { return b.data() + ND_SLOTS + size_t(i) * size_t(t.ss); };
        auto ptr = [&slot](int i) { return dbe_get_i32(slot(i) + KS_CHILD); };
        // Key numbers are checked before the first comparison, because key_cmp and take use the
        // field index without a test.
        for (int i = 0; i < n; ++i) {
            if (field_of_keyno(t, dbe_get_i16(slot(i) + KS_KEYNO)) < 0) {
                report(dbe_damage::tree_node, t.file, page,
                       format("key %d has key number %d, no key of this file", i, dbe_get_i16(slot(i) + KS_KEYNO)));
                return;
            }
        }
        // The first child pointer decides the kind of node; the others, including the one after
        // the last key, must agree with it.
        const bool leaf = ptr(0) == -1;
        bool links_ok = true;
        for (int i = 0; i <= n; ++i) {
            const int32_t p = ptr(i);
            // Child pages start at 2, as page 0 is page zero and page 1 is the root, and must lie
            // below the next free page.
            if (leaf ? p != -1 : (p < 2 || p >= t.next)) {
                report(dbe_damage::tree_node, t.file, page, format("child pointer %d is %ld", i, long(p)));
                links_ok = false;
            }
        }
        for (int i = 1; i < n; ++i) {
            // Equal neighbours are an error too, since the comparison includes the record address.
            if (key_cmp(t, slot(i - 1), slot(i)) >= 0) {
                report(dbe_damage::tree_order, t.file, page, format("keys %d and %d out of order", i - 1, i));
            }
        }
        if (n > 0 && lo != nullptr && key_cmp(t, lo->data(), slot(0)) >= 0) {
            report(dbe_damage::tree_order, t.file, page, "first key not above the parent's separator");
        }
        if (n > 0 && hi != nullptr && key_cmp(t, slot(n - 1), hi->data()) >= 0) {
            report(dbe_damage::tree_order, t.file, page, "last key not below the parent's separator");
        }
        // Copies key i into the tree's list: the value goes to the arena, and the record address
        // is read from right behind it.
        auto take = [&](int i) {
            const uint8_t* s = slot(i);
            const int fld = field_of_keyno(t, dbe_get_i16(s + KS_KEYNO));
            const int len = ctx_->fields[size_t(fld)].len;
            t.keys.push_back({fld, t.values.size(), dbe_get_u32(s + KS_VALUE + len), page});
            t.values.insert(t.values.end(), s + KS_VALUE, s + KS_VALUE + len);
        };
        if (leaf) {
            if (t.leaf_depth < 0) {
                t.leaf_depth = depth;
            } else if (t.leaf_depth != depth) {
                report(dbe_damage::tree_depth, t.file, page,
                       format("leaf at depth %d, another at depth %d", depth, t.leaf_depth));
            }
            for (int i = 0; i < n; ++i) {
                take(i);
            }
            return;
        }
        // With a bad child pointer, neither the children nor this node's own keys are taken.
        if (!links_ok) {
            return;
        }
        // Child i lies between keys i - 1 and i, and the outer children inherit the node's own
        // bounds. With 2 keys, child 0 gets lo and key 0, child 1 gets keys 0 and 1, child 2 gets
        // key 1 and hi. Taking key i right after child i gives the list in sorted order.
        for (int i = 0; i <= n; ++i) {
            std::vector<uint8_t> l, h;
            if (i > 0) {
                l.assign(slot(i - 1), slot(i - 1) + t.ss);
            }
            if (i < n) {
                h.assign(slot(i), slot(i) + t.ss);
            }
            walk(t, ptr(i), depth + 1, i > 0 ? &l : lo, i < n ? &h : hi);
            if (i < n) {
                take(i);
            }
        }
    }

    // Checks page zero and the chain of free nodes, walks the tree, and then looks for nodes that
    // are in both or in neither. A file that cannot be opened or has no readable page zero adds no
    // tree.
    void key_file(int file) {
        const dbe_file_entry& f = ctx_->files[size_t(file)];
        if (fd_of(file) < 0) {
            report(dbe_damage::page_zero, file, 0, "the file cannot be opened");
            return;
        }
        check_version(file);
        dbe_pz_entry pz;
        if (!page_zero(file, &pz)) {
            report(dbe_damage::page_zero, file, 0, "page zero cannot be read");
            return;
        }
        tree t;
        t.file = file;
        t.slots = f.slots;
        t.ss = f.slot_size;
        t.next = pz.next;
        if (pz.next < 2 || pz.next > kMaxSlot + 1) {
            report(dbe_damage::page_zero, file, 0, format("next free page %ld", long(pz.next)));
            // Clamps a wild count, so the range tests that follow work with a usable limit.
            t.next = std::max<int32_t>(2, std::min<int32_t>(pz.next, kMaxSlot + 1));
        }
        // An empty chain is -1 here, while data files use 0.
        if (pz.dchain != -1 && (pz.dchain < 2 || pz.dchain >= t.next)) {
            report(dbe_damage::page_zero, file, 0, format("first free node %ld", long(pz.dchain)));
        }
        const int64_t pages = pages_of(file);
        // Nodes occupy pages 1 to next - 1, which with page 0 makes next pages in the file.
        if (t.next > pages) {
            report(dbe_damage::file_size, file, 0,
                   format("page zero counts %ld nodes; the file holds %lld pages", long(t.next - 1),
                          static_cast<long long>(pages)));
        }
        std::set<int32_t> free_nodes;
        std::vector<uint8_t> b;
        for (int32_t s = pz.dchain; s != -1;) {
            if (s < 2 || s >= t.next) {
                report(dbe_damage::delete_chain, file, s, format("chain link to node %ld outside the file", long(s)));
                break;
            }
            if (!free_nodes.insert(s).second) {
                report(dbe_damage::delete_chain, file, s, "the chain loops");
                break;
            }
            if (!read_page(file, s, &b)) {
                report(dbe_damage::file_size, file, s, "free node cannot be read");
                break;
            }
            if (dbe_get_i16(b.data() + ND_COUNT) != 0) {
                report(dbe_damage::delete_chain, file, s, "free node holds keys");
            }
            // A free node keeps the link to the next one where a node in use has its first slot.
            s = dbe_get_i32(b.data() + ND_SLOTS);
        }
        walk(t, 1, 0, nullptr, nullptr);
        // Pages past the end of the file were reported as a size problem above and are not listed
        // again one by one.
        const int64_t upto = std::min<int64_t>(t.next, pages);
        for (int32_t p = 2; p < upto; ++p) {
            const bool in_tree = t.nodes.count(p) != 0;
            const bool is_free = free_nodes.count(p) != 0;
            if (in_tree && is_free) {
                report(dbe_damage::lost_slot, file, p, "node both free and in the tree");
            } else if (!in_tree && !is_free) {
                report(dbe_damage::lost_slot, file, p, "node neither in the tree nor free");
            }
        }
        trees_.push_back(std::move(t));
    }

    // --- Keys and records ---------------------------------------------------------

    void keys_against_records() {
        // Packs field and address into one number: field 3 with address 0x01000005 gives
        // 0x0000000301000005.
        auto id = [](int fld, DB_ADDR a) { return uint64_t(uint32_t(fld)) << 32 | a; };
        std::unordered_set<uint64_t> found;
        std::vector<uint8_t> value;
        for (const tree& t : trees_) {
            const key_entry* prev = nullptr;
            for (const key_entry& k : t.keys) {
                const dbe_field_entry& f = ctx_->fields[size_t(k.fld)];
                // Comparing neighbours is enough, because the list is sorted by key number and
                // then value, so equal values of one key stand side by side.
                if (prev != nullptr && prev->fld == k.fld && f.key == 'u' &&
                    dbe_fldcmp(k.fld, t.values.data() + prev->value, t.values.data() + k.value) == 0) {
                    report(dbe_damage::unique_key, t.file, k.page,
                           format("unique key of field %d holds one value for %08lx and %08lx", k.fld,
                                  static_cast<unsigned long>(prev->addr), static_cast<unsigned long>(k.addr)));
                }
                prev = &k;
                auto it = live_.find(k.addr);
                if (it == live_.end() || it->second.rt != f.rec) {
                    report(dbe_damage::key_record, t.file, k.page,
                           format("key of field %d names %08lx, no live record of its type", k.fld,
                                  static_cast<unsigned long>(k.addr)));
                    continue;
                }
                // A key enters found before its value is checked, so a wrong value is reported as
                // such and not also as a missing key.
                if (!found.insert(id(k.fld, k.addr)).second) {
                    report(dbe_damage::key_record, t.file, k.page,
                           format("record %08lx has two keys of field %d", static_cast<unsigned long>(k.addr), k.fld));
                    continue;
                }
                const uint8_t* r = image(it->second);
                // The bit in the record tells whether an optional key is stored, so a key in the
                // tree contradicts a clear bit.
                if (dbe_key_optional(k.fld) && !dbe_key_stored(k.fld, r)) {
                    report(dbe_damage::optional_key, t.file, k.page,
                           format("optional key of field %d for %08lx while its bit is clear", k.fld,
                                  static_cast<unsigned long>(k.addr)));
                }
                value.resize(size_t(f.len));
                // Builds the value the key should have from the record image, so the comparison is
                // in the form the tree holds.
                dbe_key_build(k.fld, r, value.data());
                if (dbe_fldcmp(k.fld, value.data(), t.values.data() + k.value) != 0) {
                    report(dbe_damage::key_value, t.file, k.page,
                           format("key of field %d for %08lx differs from the record's field", k.fld,
                                  static_cast<unsigned long>(k.addr)));
                }
            }
        }
        // A key file without a tree was reported when it was opened. Leaving it out here avoids a
        // missing-key report for each record with a key in it.
        std::set<int> checked_files;
        for (const tree& t : trees_) {
            checked_files.insert(t.file);
        }
        for (DB_ADDR addr : live_order_) {
            const live_rec& r = live_.at(addr);
            const dbe_record_entry& rec = ctx_->records[size_t(r.rt)];
            // The system record has a field count of -1, so this loop does not run for it.
            for (int i = 0; i < rec.fields; ++i) {
                const int fld = rec.first_fld + i;
                if (!dbe_key_stored(fld, image(r)) || !checked_files.count(ctx_->fields[size_t(fld)].keyfile)) {
                    continue;
                }
                if (!found.count(id(fld, addr))) {
                    report(dbe_damage::key_missing, ctx_->fields[size_t(fld)].keyfile, 0,
                           format("record %08lx lacks its key of field %d", static_cast<unsigned long>(addr), fld));
                }
            }
        }
    }

    // --- Sets ------------------------------------------------------------------------

    int file_of(DB_ADDR addr) const { return db_.file_base + int(db_addr_file(addr)); }

    // For each set, follows the chain of each live owner from first to last, then goes over the
    // live members to find those that claim an owner whose chain did not reach them.
    void sets() {
        for (int s = db_.set_base; s < db_.set_base + db_.sets; ++s) {
            const dbe_set_entry& se = ctx_->sets[size_t(s)];
            const int setno = DB_SETMARK + s - db_.set_base;
            // Shared by the chains of all owners in this set, as the member pass below needs to
            // know whether a record was reached from anywhere.
            std::unordered_set<DB_ADDR> chained;
            for (DB_ADDR oaddr : live_order_) {
                const live_rec& o = live_.at(oaddr);
                if (o.rt != se.own_rt) {
                    continue;
                }
                const uint8_t* sp = image(o) + se.own_ptr;
                const int32_t count = dbe_get_i32(sp + SP_COUNT);
                const DB_ADDR first = dbe_get_u32(sp + SP_FIRST);
                const DB_ADDR last = dbe_get_u32(sp + SP_LAST);
                DB_ADDR prev = 0;
                const live_rec* prev_rec = nullptr;
                int64_t n = 0;
                bool whole = true;
                // The step counts a member only after the body has run through; a break leaves it
                // uncounted. The loop ends at link 0, on a broken link, or when a member comes up
                // a second time.
                for (DB_ADDR cur = first; cur != 0; ++n) {
                    auto it = live_.find(cur);
                    if (it == live_.end()) {
                        report(dbe_damage::set_links, file_of(oaddr), db_addr_slot(oaddr),
                               format("set %d: the chain reaches %08lx, no live record", setno,
                                      static_cast<unsigned long>(cur)));
                        whole = false;
                        break;
                    }
                    const live_rec& m = it->second;
                    const int mi = dbe_member_index(s, m.rt);
                    if (mi < 0) {
                        report(dbe_damage::set_owner, file_of(cur), db_addr_slot(cur),
                               format("set %d: record of a type the set does not hold in the chain of %08lx", setno,
                                      static_cast<unsigned long>(oaddr)));
                        whole = false;
                        break;
                    }
                    const uint8_t* mp = image(m) + ctx_->members[size_t(mi)].mem_ptr;
                    // Tested before the record is entered in chained, so a member of another owner
                    // does not count as reached by this chain.
                    if (dbe_get_u32(mp + MP_OWNER) != oaddr) {
                        report(dbe_damage::set_owner, file_of(cur), db_addr_slot(cur),
                               format("set %d: member in the chain of %08lx names the owner %08lx", setno,
                                      static_cast<unsigned long>(oaddr),
                                      static_cast<unsigned long>(dbe_get_u32(mp + MP_OWNER))));
                        whole = false;
                        break;
                    }
                    // The owner has matched by now, so a second arrival means this chain loops
                    // back on itself.
                    if (!chained.insert(cur).second) {
                        report(dbe_damage::set_links, file_of(cur), db_addr_slot(cur),
                               format("set %d: member reached twice", setno));
                        whole = false;
                        break;
                    }
                    // A wrong back link is reported without stopping, since the walk depends on
                    // the forward links.
                    if (dbe_get_u32(mp + MP_PREV) != prev) {
                        report(dbe_damage::set_links, file_of(cur), db_addr_slot(cur),
                               format("set %d: previous member %08lx, the chain comes from %08lx", setno,
                                      static_cast<unsigned long>(dbe_get_u32(mp + MP_PREV)),
                                      static_cast<unsigned long>(prev)));
                    }
                    if (prev_rec != nullptr && (se.order == 'a' || se.order == 'd')) {
                        const int d = dbe_sort_cmp(s, prev_rec->rt, image(*prev_rec), m.rt, image(m));
                        // Equal sort fields are in order either way. In ascending order, 5
                        // followed by 3 gives a positive result and is reported; in descending
                        // order, 3 followed by 5 is.
                        if (se.order == 'a' ? d > 0 : d < 0) {
                            report(dbe_damage::set_order, file_of(cur), db_addr_slot(cur),
                                   format("set %d: member out of order after %08lx", setno,
                                          static_cast<unsigned long>(prev)));
                        }
                    }
                    prev = cur;
                    prev_rec = &m;
                    cur = dbe_get_u32(mp + MP_NEXT);
                }
                // After a broken walk, prev and n describe a part of the chain, so comparing them
                // with the owner's last pointer and count would mean nothing.
                if (!whole) {
                    continue;
                }
                if (last != prev) {
                    report(dbe_damage::set_links, file_of(oaddr), db_addr_slot(oaddr),
                           format("set %d: last member %08lx, the chain ends at %08lx", setno,
                                  static_cast<unsigned long>(last), static_cast<unsigned long>(prev)));
                }
                if (int64_t(count) != n) {
                    report(dbe_damage::set_count, file_of(oaddr), db_addr_slot(oaddr),
                           format("set %d: count %ld, the chain holds %lld", setno, long(count),
                                  static_cast<long long>(n)));
                }
            }
            // Catches what the walks from the owners cannot see. Members behind a break in a chain
            // are reported here as well.
            for (DB_ADDR addr : live_order_) {
                const live_rec& m = live_.at(addr);
                const int mi = dbe_member_index(s, m.rt);
                if (mi < 0) {
                    continue;
                }
                const uint8_t* mp = image(m) + ctx_->members[size_t(mi)].mem_ptr;
                const DB_ADDR owner = dbe_get_u32(mp + MP_OWNER);
                // An owner of 0 means the record is not connected to the set, so both of its links
                // must be 0 too.
                if (owner == 0) {
                    if (dbe_get_u32(mp + MP_PREV) != 0 || dbe_get_u32(mp + MP_NEXT) != 0) {
                        report(dbe_damage::set_links, file_of(addr), db_addr_slot(addr),
                               format("set %d: unconnected record with links", setno));
                    }
                    continue;
                }
                if (!chained.count(addr)) {
                    report(dbe_damage::set_owner, file_of(addr), db_addr_slot(addr),
                           format("set %d: owner %08lx does not chain this member", setno,
                                  static_cast<unsigned long>(owner)));
                }
            }
        }
    }

    db_task_ctx* ctx_;
    // A reference into the task's data, so the database entry must stay in place while the checker
    // lives.
    const dbe_db_entry& db_;
    std::vector<dbe_check_problem>* out_;
    size_t dropped_ = 0;
    dbe_damage first_dropped_ = dbe_damage::page_zero;
    // Maps file and page to an index in the cache table.
    std::map<std::pair<int, int32_t>, int> cached_;
    std::map<int, int32_t> last_cached_;
    std::map<int, int> fds_;
    // The length the file will have when the transaction ends, or its present length if that is
    // greater.
    std::map<int, int64_t> sizes_;
    std::map<int, int64_t> written_;  // what the file holds
    // Live records, and their addresses in file and slot order.
    const uint8_t* image(const live_rec& r) const { return arena_.data() + r.at; }

    std::unordered_map<DB_ADDR, live_rec> live_;
    // The slot images end to end. live_rec holds offsets into it, and pointers from image() are
    // good only while nothing is appended, which holds once the data files are scanned.
    std::vector<uint8_t> arena_;
    // The later passes go through this list and not the hash map, so reports come in a stable
    // order.
    std::vector<DB_ADDR> live_order_;
    std::vector<tree> trees_;
};

}  // namespace

// The switch has no default, which lets a compiler warn about a kind left out; a value outside the
// enumeration falls through to "unknown".
const char* dbe_damage_name(dbe_damage kind) {
    switch (kind) {
    case dbe_damage::page_zero: return "page_zero";
    case dbe_damage::file_size: return "file_size";
    case dbe_damage::delete_chain: return "delete_chain";
    case dbe_damage::lost_slot: return "lost_slot";
    case dbe_damage::slot: return "slot";
    case dbe_damage::tree_node: return "tree_node";
    case dbe_damage::tree_order: return "tree_order";
    case dbe_damage::tree_depth: return "tree_depth";
    case dbe_damage::key_record: return "key_record";
    case dbe_damage::key_value: return "key_value";
    case dbe_damage::key_missing: return "key_missing";
    case dbe_damage::optional_key: return "optional_key";
    case dbe_damage::unique_key: return "unique_key";
    case dbe_damage::set_owner: return "set_owner";
    case dbe_damage::set_links: return "set_links";
    case dbe_damage::set_count: return "set_count";
    case dbe_damage::set_order: return "set_order";
    }
    return "unknown";
}

// The return value tells whether the check ran, not whether the database is sound: damage still
// gives DB_OKAY, and the caller must look at the list. Problems are appended, so an old list has
// to be cleared by the caller.
int dbe_check(DB_TASK_S* task, int dbn, std::vector<dbe_check_problem>* problems) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    if (problems == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 497);
    }
    try {
        checker c(dbe_task(), problems);
        c.run();
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 497, "checking the database");
    }
    return db_status = DB_OKAY;
}
