// Page zero of every file: delete-chain head, next free slot, stamp counter
// and file identity, kept in memory per file and written back by the flush.
#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dio.h"

namespace {

// Highest slot or page number dio_pzalloc takes from the end of a file: 16777213 itself still
// passes this limit, 16777214 gets DB_E_RECORD_LIMIT.
constexpr int32_t kPzMaxSlot = 16777213;
constexpr int kNodeLink = 6;  // free-node link: the first child pointer
// Key count of a node. dio_pzalloc takes a node from the free chain only if this word is 0.
constexpr int kNodeCount = 4;
constexpr int kSlotLink = 2;      // next deleted slot: the address field
constexpr int kKindSlotLink = 3;  // journal change kinds of delete-chain links
constexpr int kKindNodeLink = 4;
constexpr int kKindPageZero = 39;

// Files of type 'o' are turned away along with bad indexes, so the page-zero calls that start with
// this test never load or change an entry for them.
bool file_ok(const db_task_ctx* ctx, int file) {
    return file >= 0 && file < ctx->file_count() && ctx->files[size_t(file)].type != 'o';
}

// A next value of 0 stands for "not loaded", because numbering starts at 1. DB_OKAY does not prove
// a loaded entry: dio_pzread also returns it, with next left at 0, when the file cannot be opened,
// and the following call then tries again.
int ensure_pz(db_task_ctx* ctx, int file) {
    if (ctx->pz.size() < size_t(ctx->file_count())) {
        try {
            ctx->pz.resize(size_t(ctx->file_count()));
        } catch (const std::bad_alloc&) {
            return db_err(DB_E_NO_MEMORY, 64);
        }
    }
    return ctx->pz[size_t(file)].next != 0 ? DB_OKAY : dio_pzread(file);
}

// A cached slot of a data file by absolute file index.
int slot_entry(db_task_ctx* ctx, int file, int32_t slot, int* entry, uint8_t** ptr) {
    // Slots count from 1 and page 0 holds no slots, hence the -1 and +1. With 10 slots a page,
    // slot 10 is the last one on page 1 and slot 11 the first on page 2.
    const dbe_file_entry& f = ctx->files[size_t(file)];
    const int32_t page = (slot - 1) / f.slots + 1;
    if (int rc = dio_findpg(file, page, dio_kind::db, entry); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = dio_g.db->e[size_t(*entry)];
    if (!e.buf) {
        return db_err(DB_E_INVALID_POINTER, 24);
    }
    *ptr = e.buf.get() + 4 + f.slot_size * ((slot - 1) % f.slots);
    return DB_OKAY;
}

// dio_g.pinned counts the entries that are held or modified, so it moves only when an entry enters
// or leaves that state. A first hold on an unmodified page adds 1; the same hold on a modified
// page adds 0. Changing e.hold directly would put the count out of step.
void change_hold(dio_entry& e, int delta) {
    const bool before = e.hold > 0 || e.modified;
    e.hold += delta;
    if (e.hold < 0) {
        e.hold = 0;
    }
    dio_g.pinned += int(e.hold > 0 || e.modified) - int(before);
}

// Outside a transaction, or without the journal option, this does nothing and reports success, so
// callers need no test of their own. The offset is the byte position in the file, not in the page.
int journal(db_task_ctx* ctx, int file, int64_t offset, const void* bytes, int length, int kind) {
    if (!(ctx->options & DB_OPT_JOURNAL) || !ctx->in_transaction()) {
        return DB_OKAY;
    }
    return dbe_layers_current()->tjf_add_change(file, offset, bytes, length, kind);
}

// Byte position of a slot in the file, after the 4 bytes that open its page. With 1024-byte pages,
// 10 slots of 100 bytes and slot 12: 1024 * 2 + 4 + 100 * 1 = 2152. The 64-bit factors keep the
// products from overflowing.
int64_t slot_offset(const dbe_file_entry& f, int32_t slot) {
    return int64_t(f.page_size) * ((slot - 1) / f.slots + 1) + 4 + int64_t(f.slot_size) * ((slot - 1) % f.slots);
}

// In shared mode page zero may change inside a transaction or under a write lock on the file; a
// task that does not share the database is not restricted here.
bool shared_write_refused(db_task_ctx* ctx, int file) {
    return ctx->shared() && !ctx->in_transaction() && !dio_write_locked(file);
}

}  // namespace

int dio_pzread(int file) {
    db_task_ctx* ctx = dbe_task();
    if (!file_ok(ctx, file)) {
        return db_err(DB_E_SYSTEM, 64);
    }
    if (ctx->pz.size() < size_t(ctx->file_count())) {
        try {
            ctx->pz.resize(size_t(ctx->file_count()));
        } catch (const std::bad_alloc&) {
            return db_err(DB_E_NO_MEMORY, 64);
        }
    }
    // The reference is taken after the resize, which may move the entries and would leave an
    // earlier one dangling.
    dbe_pz_entry& pz = ctx->pz[size_t(file)];
    // A file that cannot be opened is not an error here: the entry is emptied, the status is
    // reset, and next = 0 makes a later call read again.
    if (dio_open(file, false) != DB_OKAY) {
        pz = dbe_pz_entry{};
        return db_status = DB_OKAY;
    }
    const dbe_file_entry& f = ctx->files[size_t(file)];
    // The whole page when it is larger than its words: one read either way.
    uint8_t words[PZ_SIZE];
    std::vector<uint8_t>& whole = dio_g.pz_scratch;
    const bool all = f.page_size > PZ_SIZE && f.type != 'o';
    uint8_t* b = words;
    if (all) {
        try {
            whole.resize(size_t(f.page_size));
        } catch (const std::bad_alloc&) {
            return db_err(DB_E_NO_MEMORY, 64);
        }
        b = whole.data();
    }
    const ssize_t n = dbe_io_current()->pread(f.fd, b, all ? size_t(f.page_size) : size_t(PZ_SIZE), 0);
    // The fixed words are enough for success. A file that ends inside page zero still loads as
    // long as PZ_SIZE bytes arrive.
    if (n < PZ_SIZE) {
        return db_err(DB_E_READ, 66, "page zero of %s: %s", f.name.c_str(),
                      n < 0 ? std::strerror(errno) : "short read");
    }
    // The bytes behind the fixed words are kept only if the whole page was read. A short page or a
    // lack of memory leaves rest empty without failing the call, so users of rest must accept an
    // empty one.
    pz.rest.clear();
    if (all && n == f.page_size) {
        try {
            pz.rest.assign(b + PZ_SIZE, b + f.page_size);
        } catch (const std::bad_alloc&) {
            pz.rest.clear();
        }
    }
    pz.dchain = dbe_get_i32(b + PZ_DCHAIN);
    pz.next = dbe_get_i32(b + PZ_NEXT);
    pz.stamp = dbe_get_i32(b + PZ_STAMP);
    pz.id_hi = dbe_get_u32(b + PZ_ID_HI);
    pz.id_lo = dbe_get_u32(b + PZ_ID_LO);
    pz.modified = false;
    // Option 32: closed after the access; a failed close is the access's.
    return (ctx->options & DB_OPT_CLOSE_FILES) ? dio_close(file) : DB_OKAY;
}

int dio_pznext(int file, int32_t* next) {
    db_task_ctx* ctx = dbe_task();
    if (!file_ok(ctx, file)) {
        return db_err(DB_E_SYSTEM, 64);
    }
    if (int rc = ensure_pz(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    *next = ctx->pz[size_t(file)].next;
    return DB_OKAY;
}

// Takes the head of the delete chain if reuse is on and the chain is not empty, otherwise the
// number at next. Both paths change only the entry in memory and mark it modified; dio_pzflush
// carries it further. The error returns come before the chain head or next is changed.
int dio_pzalloc(int file, int32_t* slot) {
    db_task_ctx* ctx = dbe_task();
    if (!file_ok(ctx, file)) {
        return db_err(DB_E_SYSTEM, 68);
    }
    if (shared_write_refused(ctx, file)) {
        return db_err(DB_E_UPDATE_OUTSIDE_TRANS, 67);
    }
    if (int rc = ensure_pz(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    dbe_pz_entry& pz = ctx->pz[size_t(file)];
    const dbe_file_entry& f = ctx->files[size_t(file)];
    const bool reuse = (ctx->options & DB_OPT_REUSE) != 0;
    if (f.type == 'k') {
        // Nodes are reached through dio_get, which works on dio_g.curr_key_file, so another file's
        // index would fetch a page from the wrong file.
        if (file != dio_g.curr_key_file) {
            return db_err(DB_E_NO_WORK_FILE, 69);
        }
        // The chain of a key file ends with -1, that of a data file with 0; the two tests must not
        // be swapped.
        if (reuse && pz.dchain != -1) {
            const int32_t head = pz.dchain;
            if (head < 1 || head >= pz.next) {
                return db_err(DB_E_SYSTEM, 72, "free node %ld of %s outside the file", long(head), f.name.c_str());
            }
            uint8_t* node = nullptr;
            if (int rc = dio_get(head, &node, false); rc != DB_OKAY) {
                return rc;
            }
            const int32_t link = dbe_get_i32(node + kNodeLink);
            // The link is checked before it becomes the new head. A node that still has keys,
            // points to itself or points outside the file would otherwise hand out a page in use
            // or make the chain circle.
            if (dbe_get_i16(node + kNodeCount) != 0 || link == head || !(link == -1 || (link > 0 && link < pz.next))) {
                return db_err(DB_E_SYSTEM, 72, "free node %ld of %s is damaged", long(head), f.name.c_str());
            }
            pz.dchain = link;
            *slot = head;
        } else {
            const int32_t page = pz.next;
            // Keeps the end of the page below 2^31 bytes. With 1024-byte pages the quotient is
            // 2097151, so page 2097150 is the last one, the same bound page_possible in
            // dio_rec.cpp applies.
            if (page > kPzMaxSlot || page >= 2147483647 / f.page_size) {
                return db_err(DB_E_RECORD_LIMIT, 70);
            }
            *slot = page;
            ++pz.next;
        }
    } else {
        if (reuse && pz.dchain != 0) {
            const int32_t head = pz.dchain;
            if (head < 1 || head >= pz.next) {
                return db_err(DB_E_SYSTEM, 72, "deleted slot %ld of %s outside the file", long(head), f.name.c_str());
            }
            int entry;
            uint8_t* p = nullptr;
            if (int rc = slot_entry(ctx, file, head, &entry, &p); rc != DB_OKAY) {
                return rc;
            }
            const int32_t link = dbe_get_i32(p + kSlotLink);
            // The head must carry the deleted mark and link to 0 or to another slot below next;
            // only then does the chain move on to that link.
            if (!(dbe_get_u16(p) & RID_DELETED) || link < 0 || link >= pz.next || link == head) {
                return db_err(DB_E_SYSTEM, 72, "deleted slot %ld of %s is damaged", long(head), f.name.c_str());
            }
            pz.dchain = link;
            *slot = head;
        } else {
            const int32_t s = pz.next;
            // The same 2^31 limit expressed in slots. With 1024-byte pages and 4 slots each, 4 *
            // 2097150 + 1 = 8388601 is refused, and slot 8388600 lies on page 2097150, the last
            // one possible.
            if (s > kPzMaxSlot || int64_t(s) >= int64_t(f.slots) * (2147483647 / f.page_size - 1) + 1) {
                return db_err(DB_E_RECORD_LIMIT, 71);
            }
            *slot = s;
            ++pz.next;
        }
    }
    pz.modified = true;
    return DB_OKAY;
}

// Puts a slot or node on the delete chain, from where dio_pzalloc can take it again. A key node
// always becomes the new head; a data slot may instead be linked behind a deleted neighbour. The
// caller must name a slot below next.
int dio_pzdel(int file, int32_t slot) {
    db_task_ctx* ctx = dbe_task();
    if (!file_ok(ctx, file)) {
        return db_err(DB_E_SYSTEM, 74);
    }
    if (shared_write_refused(ctx, file)) {
        return db_err(DB_E_UPDATE_OUTSIDE_TRANS, 73);
    }
    if (int rc = ensure_pz(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    dbe_pz_entry& pz = ctx->pz[size_t(file)];
    const dbe_file_entry& f = ctx->files[size_t(file)];
    if (slot < 1 || slot >= pz.next) {
        return db_err(DB_E_SYSTEM, 74, "slot %ld of %s outside the file", long(slot), f.name.c_str());
    }
    if (f.type == 'k') {
        if (file != dio_g.curr_key_file) {
            return db_err(DB_E_NO_WORK_FILE, 75);
        }
        uint8_t* node = nullptr;
        // The node is held while its link is written and journaled. dio_touch drops the hold on
        // success, dio_unget when the journal fails, and in that case the chain head is not moved.
        if (int rc = dio_get(slot, &node, true); rc != DB_OKAY) {
            return rc;
        }
        // The link lies in the first child pointer: a free node has no keys,
        // so the word after the time stamp (the key count) must stay 0.
        dbe_put_i32(node + kNodeLink, pz.dchain);
        if (int rc = journal(ctx, file, int64_t(slot) * f.page_size + kNodeLink, node + kNodeLink, 4, kKindNodeLink);
            rc != DB_OKAY) {
            dio_unget(slot);
            return rc;
        }
        pz.dchain = slot;
        pz.modified = true;
        return dio_touch(slot);
    }
    if (ctx->in_transaction()) {
        // Comes before the page is fetched or changed, so a failure here leaves both slot and
        // chain as they were.
        if (int rc = dbe_layers_current()->o_fileinit(file); rc != DB_OKAY) {
            return rc;
        }
    }
    int entry;
    uint8_t* p = nullptr;
    if (int rc = slot_entry(ctx, file, slot, &entry, &p); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = dio_g.db->e[size_t(entry)];
    change_hold(e, 1);
    const uint16_t rid = dbe_get_u16(p);
    // A second delete would link the slot into the chain twice, and dio_pzalloc could then give it
    // out twice.
    if (rid & RID_DELETED) {
        change_hold(e, -1);
        return db_err(DB_E_SYSTEM, 76, "slot %ld of %s already deleted", long(slot), f.name.c_str());
    }
    // The rid is stored complemented, which sets the deleted bit that was just found clear. The
    // lock bit is cleared first, so a locked and an unlocked record end up with the same value. A
    // plain rid of 5 becomes 0xFFFA.
    dbe_put_u16(p, static_cast<uint16_t>(~(rid & ~RID_LOCK)));
    // Another deleted slot of the same page takes the new one behind it, so
    // that page zero stays as it is.
    const int32_t first = (slot - 1) / f.slots * f.slots + 1;
    uint8_t* other = nullptr;
    int32_t other_slot = 0;
    for (int32_t s = first; s < first + f.slots && s < pz.next; ++s) {
        uint8_t* q = p + int64_t(f.slot_size) * (s - slot);
        if (s != slot && (dbe_get_u16(q) & RID_DELETED)) {
            other = q;
            other_slot = s;
            break;
        }
    }
    int rc = DB_OKAY;
    // If slot 15 is deleted and links to 7, deleting slot 12 on that page makes 12 link to 7 and
    // 15 link to 12. The new slot must copy the old link before it is overwritten, or the rest of
    // the chain is lost.
    if (other != nullptr) {
        dbe_put_i32(p + kSlotLink, dbe_get_i32(other + kSlotLink));
        dbe_put_i32(other + kSlotLink, slot);
        // Six bytes cover the 2-byte rid and the 4-byte link that follows it. The neighbour's rid
        // does not change, so its record holds the link alone.
        rc = journal(ctx, file, slot_offset(f, slot), p, 6, kKindSlotLink);
        if (rc == DB_OKAY) {
            rc = journal(ctx, file, slot_offset(f, other_slot) + kSlotLink, other + kSlotLink, 4, kKindSlotLink);
        }
    } else {
        dbe_put_i32(p + kSlotLink, pz.dchain);
        pz.dchain = slot;
        pz.modified = true;
        rc = journal(ctx, file, slot_offset(f, slot), p, 6, kKindSlotLink);
    }
    // Done even if the journal call failed, since the bytes in the cached page already differ. The
    // hold is dropped only afterwards.
    dio_mark_changed(entry);
    change_hold(e, -1);
    return rc;
}

int dio_pzstamp(int file, int32_t* stamp) {
    db_task_ctx* ctx = dbe_task();
    if (!file_ok(ctx, file)) {
        return db_err(DB_E_SYSTEM, 64);
    }
    if (int rc = ensure_pz(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    if (ctx->in_transaction()) {
        if (int rc = dbe_layers_current()->o_fileinit(file); rc != DB_OKAY) {
            return rc;
        }
    }
    *stamp = ctx->pz[size_t(file)].stamp;
    return DB_OKAY;
}

// An id_lo of 0 means the file has no identity yet; the first request creates one and flushes it
// before handing it out. The file is closed at the end whether or not an identity had to be made.
int dio_pzfileid(int file, uint32_t* hi, uint32_t* lo) {
    db_task_ctx* ctx = dbe_task();
    if (!file_ok(ctx, file)) {
        return db_err(DB_E_SYSTEM, 64);
    }
    if (int rc = ensure_pz(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    dbe_pz_entry& pz = ctx->pz[size_t(file)];
    if (pz.id_lo == 0) {
        uint8_t uuid[16] = {};
        // A random low word of 0 would read as "no identity", so it is drawn again. Fewer than 16
        // bytes count as a failure.
        do {
            if (getrandom(uuid, sizeof uuid, 0) != ssize_t(sizeof uuid)) {
                return db_err(DB_E_SYSTEM, 64, "no random bytes for a file identity");
            }
            pz.id_lo = dbe_get_u32(uuid);
        } while (pz.id_lo == 0);
        // The high word joins two 16-bit values: 0x1234 and 0x5678 give 0x12345678.
        pz.id_hi = (uint32_t(dbe_get_u16(uuid + 4)) << 16) + dbe_get_u16(uuid + 6);
        pz.modified = true;
        if (int rc = dio_pzflush(); rc != DB_OKAY) {
            return rc;
        }
    }
    *hi = pz.id_hi;
    *lo = pz.id_lo;
    return dio_close(file);
}

// Works in two passes: first the modified page-zero entries go to the log or to their files, then
// files with DBF_WRITTEN set are synced if the options ask for it. An error in the first pass ends
// the call before any sync.
int dio_pzflush() {
    db_task_ctx* ctx = dbe_task();
    const bool logging = (ctx->options & DB_OPT_TXLOG) && ctx->in_transaction() && !dio_g.commit_in_progress;
    const int n = int(std::min(ctx->pz.size(), size_t(ctx->file_count())));
    for (int file = 0; file < n; ++file) {
        dbe_pz_entry& pz = ctx->pz[size_t(file)];
        if (!pz.modified) {
            continue;
        }
        if (logging) {
            // The changed mark stays: the commit's final flush writes page
            // zero to the file. Clearing it here would lose the next free
            // slot and the delete-chain heads of the transaction.
            if (int rc = dbe_layers_current()->o_pzwrite(file); rc != DB_OKAY) {
                return rc;
            }
            continue;
        }
        uint8_t b[PZ_SIZE];
        dio_pzencode(pz, b);
        // Journal first, then file, and the mark is cleared last, so an entry whose write failed
        // is tried again by the next flush.
        if (int rc = journal(ctx, file, 0, b, PZ_SIZE, kKindPageZero); rc != DB_OKAY) {
            return rc;
        }
        if (int rc = dio_pwrite_at(file, b, PZ_SIZE, 0, 63, 63, DB_E_WRITE); rc != DB_OKAY) {
            return rc;
        }
        pz.modified = false;
    }
    // One failed sync does not keep the other files from being synced; the first error is the one
    // returned.
    int first = DB_OKAY;
    for (int file = 0; file < ctx->file_count(); ++file) {
        dbe_file_entry& f = ctx->files[size_t(file)];
        if (!(f.flags & DBF_WRITTEN)) {
            continue;
        }
        // The log of a transaction is forced once, by the commit before it
        // lists the log; until then nothing relies on it.
        if (file == ctx->ov_file && ctx->in_transaction()) {
            continue;
        }
        if (ctx->options & DB_OPT_FORCE_SYNC) {
            // A failed sync keeps the mark, but a sync again would return 0
            // without writing what it let go: dio_sync has the task commit
            // nothing more until the database is opened again.
            if (const int rc = dio_sync(file, true, 383); rc != DB_OKAY) {
                if (first == DB_OKAY) {
                    first = rc;
                }
                continue;
            }
        }
        // Without DB_OPT_FORCE_SYNC the mark is cleared with no sync at all.
        f.flags &= ~DBF_WRITTEN;
    }
    return db_status = first;
}

// Writes the five words at the offsets dio_pzread takes them from, so the two must change
// together. The rest bytes are not included.
void dio_pzencode(const dbe_pz_entry& pz, uint8_t* b) {
    dbe_put_i32(b + PZ_DCHAIN, pz.dchain);
    dbe_put_i32(b + PZ_NEXT, pz.next);
    dbe_put_i32(b + PZ_STAMP, pz.stamp);
    dbe_put_u32(b + PZ_ID_HI, pz.id_hi);
    dbe_put_u32(b + PZ_ID_LO, pz.id_lo);
}

// Discards changes that were not flushed: next = 0 makes the following use read page zero from the
// file again. Unmodified entries stay loaded.
void dio_pzclr() {
    db_task_ctx* ctx = dbe_task();
    for (dbe_pz_entry& pz : ctx->pz) {
        if (pz.modified) {
            pz.next = 0;
            pz.modified = false;
        }
    }
}
