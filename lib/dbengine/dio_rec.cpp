// Record slots and key-file nodes through the page cache.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dio.h"

namespace {

dio_table& db_table() { return *dio_g.db; }

// Sets the hold count to a given value and keeps dio_g.pinned in step, which counts entries that
// are held or modified. Going from 2 holds to 1 leaves the count alone; going from 1 to 0 lowers
// it unless the page is modified.
void set_hold(dio_entry& e, int hold) {
    const bool before = e.hold > 0 || e.modified;
    e.hold = hold;
    dio_g.pinned += int(e.hold > 0 || e.modified) - int(before);
}

// The open-file table is indexed by descriptor, not by file number, so a file without a descriptor
// has nothing to mark.
void mark_file_recent(db_task_ctx* ctx, int file) {
    const int fd = ctx->files[size_t(file)].fd;
    if (fd >= 0 && size_t(fd) < ctx->ofiles.size()) {
        ctx->ofiles[size_t(fd)].recent = true;
    }
}

// Page zero on first use.
int pz_ready(db_task_ctx* ctx, int file) {
    // The size test comes first because the table may still be shorter than the file list;
    // dio_pzread enlarges it.
    if (size_t(file) < ctx->pz.size() && ctx->pz[size_t(file)].next != 0) {
        return DB_OKAY;
    }
    return dio_pzread(file);
}

// Returns 0 for an entry that is not loaded, which makes the callers' test "slot >= next" treat
// any slot as outside the file.
int32_t pz_next(db_task_ctx* ctx, int file) { return size_t(file) < ctx->pz.size() ? ctx->pz[size_t(file)].next : 0; }

// In shared mode a read needs a lock of any kind or a static file.
bool read_allowed(db_task_ctx* ctx, int file) {
    if (!ctx->shared() || (ctx->files[size_t(file)].flags & DBF_STATIC)) {
        return true;
    }
    const size_t f = size_t(file);
    // An application lock counts whatever its sign; an exclusive lock counts while its counter is
    // above 0.
    return (f < ctx->app_locks.size() && ctx->app_locks[f] != 0) ||
           (f < ctx->excl_locks.size() && ctx->excl_locks[f] > 0);
}

// A positive application lock without write permission, the case write_allowed turns down inside a
// transaction.
bool read_locked_only(db_task_ctx* ctx, int file) {
    const size_t f = size_t(file);
    return f < ctx->app_locks.size() && ctx->app_locks[f] > 0 && !dio_write_locked(file);
}

// Shared-mode checks before a change: -31 outside a transaction without a
// write lock, -24 with a read lock only.
int write_allowed(db_task_ctx* ctx, int file, int loc_outside, int loc_read) {
    // An unshared database or a write lock settles the matter before the transaction state is
    // looked at. The two location numbers only tell the callers' errors apart.
    if (!ctx->shared() || dio_write_locked(file)) {
        return DB_OKAY;
    }
    if (!ctx->in_transaction()) {
        return db_err(DB_E_UPDATE_OUTSIDE_TRANS, loc_outside);
    }
    if (read_locked_only(ctx, file)) {
        return db_err(DB_E_NOT_LOCKED, loc_read);
    }
    return DB_OKAY;
}

struct slot_place {
    int32_t page;
    int offset;  // within the page
};

// The slot must be at least 1: for 0 the unsigned subtraction wraps to a huge number, which is why
// callers reject 0 first. With 10 slots of 100 bytes a page, slot 12 gives page 2 and offset 4 +
// 100 * 1 = 104.
slot_place place_of(const dbe_file_entry& f, uint32_t slot) {
    return {int32_t((slot - 1) / uint32_t(f.slots) + 1), 4 + f.slot_size * int((slot - 1) % uint32_t(f.slots))};
}

// No page lies at or beyond 2^31 bytes: a damaged address must not make the
// cache allocate a page there.
bool page_possible(const dbe_file_entry& f, int32_t page) {
    // page < 2^31-1 / page size, without a division on every access
    return page >= 1 && (int64_t(page) + 1) * f.page_size <= 2147483647;
}

// The node calls take a page number but no file, so they all depend on dio_g.curr_key_file being
// set to a key file beforehand.
int key_file(db_task_ctx* ctx, int loc) {
    const int file = dio_g.curr_key_file;
    if (file < 0 || file >= ctx->file_count() || ctx->files[size_t(file)].type != 'k') {
        return db_err(DB_E_NO_WORK_FILE, loc);
    }
    return DB_OKAY;
}

}  // namespace

// The file number inside an address counts from the selected database, so the same address leads
// to another file once set_db changes. Returns -1 without setting an error; callers report it with
// their own location.
int dio_addr_file(DB_ADDR addr) {
    db_task_ctx* ctx = dbe_task();
    if (ctx->set_db < 0 || size_t(ctx->set_db) >= ctx->dbs.size()) {
        return -1;
    }
    const dbe_db_entry& db = ctx->seldb();
    const int fno = int(db_addr_file(addr));
    if (fno >= db.files) {
        return -1;
    }
    return db.file_base + fno;
}

// --- Key-file nodes ------------------------------------------------------------

int dio_get(int32_t page, uint8_t** buf, bool hold, bool** checked) {
    db_task_ctx* ctx = dbe_task();
    if (int rc = key_file(ctx, 17); rc != DB_OKAY) {
        return rc;
    }
    const int file = dio_g.curr_key_file;
    if (!read_allowed(ctx, file)) {
        return db_err(DB_E_NOT_LOCKED, 16);
    }
    if (int rc = pz_ready(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    // Page zero is never a node: a write through the cache would overwrite
    // the delete chain and next-free words with a time stamp.
    if (!page_possible(ctx->files[size_t(file)], page)) {
        return db_err(DB_E_SYSTEM, 17, "node page %ld", long(page));
    }
    int i;
    if (int rc = dio_findpg(file, page, dio_kind::db, &i); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = db_table().e[size_t(i)];
    if (!e.buf) {
        return db_err(DB_E_INVALID_POINTER, 17);
    }
    e.recent = true;
    mark_file_recent(ctx, file);
    if (hold) {
        // A node takes one hold at a time, unlike record pages, where dio_read adds one per call
        // because several records share a page.
        if (e.hold > 0) {
            return db_err(DB_E_SYSTEM, 18, "node %ld held twice", long(page));
        }
        set_hold(e, 1);
    }
    *buf = e.buf.get();
    // The caller gets the address of the entry's own flag, so it can set the flag in place;
    // dio_touch overwrites it with its sound argument.
    if (checked != nullptr) {
        *checked = &e.checked;
    }
    return DB_OKAY;
}

// Reports that the node's buffer was changed and ends the hold, if there is one. The permission
// check comes here and not in dio_get, so by then the caller has already written into the cached
// page.
int dio_touch(int32_t page, bool sound) {
    db_task_ctx* ctx = dbe_task();
    if (int rc = key_file(ctx, 19); rc != DB_OKAY) {
        return rc;
    }
    const int file = dio_g.curr_key_file;
    if (ctx->in_transaction()) {
        if (int rc = dbe_layers_current()->o_fileinit(file); rc != DB_OKAY) {
            return rc;
        }
    }
    if (int rc = write_allowed(ctx, file, 19, 20); rc != DB_OKAY) {
        return rc;
    }
    if (page < 1) {
        return db_err(DB_E_SYSTEM, 19, "node page %ld", long(page));
    }
    int i;
    if (int rc = dio_findpg(file, page, dio_kind::db, &i); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = db_table().e[size_t(i)];
    e.recent = true;
    // The flag is replaced on each change, so a result from before the change does not outlive it
    // unless the caller vouches for the new content.
    e.checked = sound;
    dio_mark_changed(i);
    if (e.hold > 0) {
        set_hold(e, e.hold - 1);
    }
    return DB_OKAY;
}

// Ends a hold without marking the page changed. Calling it for a node that is not held is
// harmless, as the count never drops below 0.
int dio_unget(int32_t page) {
    db_task_ctx* ctx = dbe_task();
    if (int rc = key_file(ctx, 17); rc != DB_OKAY) {
        return rc;
    }
    int i;
    if (int rc = dio_findpg(dio_g.curr_key_file, page, dio_kind::db, &i); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = db_table().e[size_t(i)];
    if (e.hold > 0) {
        set_hold(e, e.hold - 1);
    }
    return DB_OKAY;
}

// --- Record slots ---------------------------------------------------------------

int dio_read(DB_ADDR addr, uint8_t** ptr, bool hold) {
    db_task_ctx* ctx = dbe_task();
    const int file = dio_addr_file(addr);
    if (file < 0) {
        return db_err(DB_E_SYSTEM, 21);
    }
    if (int rc = pz_ready(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    if (!read_allowed(ctx, file)) {
        return db_err(DB_E_NOT_LOCKED, 22);
    }
    const uint32_t slot = db_addr_slot(addr);
    if (slot == 0) {
        return db_err(DB_E_INVALID_ADDR, 23);
    }
    // A slot at or beyond next is noted but does not end the call: if its page is possible, the
    // caller gets the pointer, and the hold if asked for, together with DB_E_INVALID_ADDR. Such a
    // hold must still be released.
    int status = DB_OKAY;
    if (int64_t(slot) >= pz_next(ctx, file)) {
        status = db_err(DB_E_INVALID_ADDR, 23);
    }
    const dbe_file_entry& f = ctx->files[size_t(file)];
    const slot_place at = place_of(f, slot);
    if (!page_possible(f, at.page)) {
        return status != DB_OKAY ? status : db_err(DB_E_INVALID_ADDR, 23);
    }
    int i;
    if (int rc = dio_findpg(file, at.page, dio_kind::db, &i); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = db_table().e[size_t(i)];
    if (!e.buf) {
        return db_err(DB_E_INVALID_POINTER, 24);
    }
    e.recent = true;
    mark_file_recent(ctx, file);
    *ptr = e.buf.get() + at.offset;
    if (hold) {
        set_hold(e, e.hold + 1);
    }
    // Sets db_status again from the noted status, whatever the cache calls in between left there.
    return db_status = status;
}

// Stores a whole slot, or, with a null bytes pointer, just marks the page changed after the caller
// edited it through the pointer from dio_read.
int dio_write(DB_ADDR addr, const uint8_t* bytes, bool release) {
    db_task_ctx* ctx = dbe_task();
    const int file = dio_addr_file(addr);
    if (file < 0) {
        return db_err(DB_E_SYSTEM, 25);
    }
    if (int rc = pz_ready(ctx, file); rc != DB_OKAY) {
        return rc;
    }
    // As in dio_touch, o_fileinit precedes the permission check and the change to the page.
    if (ctx->in_transaction()) {
        if (int rc = dbe_layers_current()->o_fileinit(file); rc != DB_OKAY) {
            return rc;
        }
    }
    if (int rc = write_allowed(ctx, file, 26, 27); rc != DB_OKAY) {
        return rc;
    }
    const uint32_t slot = db_addr_slot(addr);
    if (slot == 0) {
        return db_err(DB_E_INVALID_ADDR, 28);
    }
    int status = DB_OKAY;
    if (int64_t(slot) >= pz_next(ctx, file)) {
        status = db_err(DB_E_INVALID_ADDR, 28);
    }
    const dbe_file_entry& f = ctx->files[size_t(file)];
    const slot_place at = place_of(f, slot);
    if (!page_possible(f, at.page)) {
        return status != DB_OKAY ? status : db_err(DB_E_INVALID_ADDR, 28);
    }
    int i;
    if (int rc = dio_findpg(file, at.page, dio_kind::db, &i); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = db_table().e[size_t(i)];
    if (!e.buf) {
        return db_err(DB_E_INVALID_POINTER, 29);
    }
    if (bytes != nullptr) {
        // memmove and not memcpy, because bytes may point into this very slot of the cache. It
        // copies slot_size bytes, so the source must be at least that long.
        std::memmove(e.buf.get() + at.offset, bytes, size_t(f.slot_size));
    }
    e.recent = true;
    dio_mark_changed(i);
    if (release) {
        // Stricter than dio_release: releasing a page that is not held is an error here. The new
        // bytes are already in the cache and marked changed at that point.
        if (e.hold <= 0) {
            return db_err(DB_E_SYSTEM, 30, "slot %lu released more often than held", static_cast<unsigned long>(slot));
        }
        set_hold(e, e.hold - 1);
    }
    return db_status = status;
}

// Drops one hold on the slot's page, for a record that was read with hold and not written with
// release. A page without holds is left as it is.
int dio_release(DB_ADDR addr) {
    db_task_ctx* ctx = dbe_task();
    const int file = dio_addr_file(addr);
    if (file < 0 || db_addr_slot(addr) == 0) {
        return db_err(DB_E_SYSTEM, 31);
    }
    const slot_place at = place_of(ctx->files[size_t(file)], db_addr_slot(addr));
    int i;
    if (int rc = dio_findpg(file, at.page, dio_kind::db, &i); rc != DB_OKAY) {
        return rc;
    }
    dio_entry& e = db_table().e[size_t(i)];
    if (e.hold > 0) {
        set_hold(e, e.hold - 1);
    }
    return DB_OKAY;
}

// Reads the two rid bytes from the file and not from the cached page, so the lock bit is the one
// stored on disk. With 1024-byte pages and slot 12 at page 2, offset 104, they lie at 2 * 1024 +
// 104 = 2152.
int dio_rrlb(DB_ADDR addr, uint16_t* rid) {
    db_task_ctx* ctx = dbe_task();
    const int file = dio_addr_file(addr);
    if (file < 0 || db_addr_slot(addr) == 0) {
        return db_err(DB_E_SYSTEM, 32);
    }
    const dbe_file_entry& f = ctx->files[size_t(file)];
    const slot_place at = place_of(f, db_addr_slot(addr));
    uint8_t b[2];
    if (int rc = dio_pread_at(file, b, 2, int64_t(at.page) * f.page_size + at.offset, 34); rc != DB_OKAY) {
        return rc;
    }
    *rid = dbe_get_u16(b);
    return DB_OKAY;
}

// Changes nothing but the lock bit, in the file and, where the cached page may be relied on, there
// as well.
int dio_wrlb(DB_ADDR addr, uint16_t rid) {
    db_task_ctx* ctx = dbe_task();
    if (ctx->options & DB_OPT_JOURNAL) {
        // The journal cannot record a lock bit written past the cache.
        std::fprintf(stderr, "*** recdb: record lock bit written while the journal is kept\n");
        std::fflush(stderr);
        std::abort();
    }
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, 35);
    }
    const int file = dio_addr_file(addr);
    if (file < 0 || db_addr_slot(addr) == 0) {
        return db_err(DB_E_SYSTEM, 36);
    }
    const dbe_file_entry& f = ctx->files[size_t(file)];
    const slot_place at = place_of(f, db_addr_slot(addr));
    // Takes the lock bit from the argument and the other bits from the stored value: a stored 5
    // merged with 9 | RID_LOCK gives 5 | RID_LOCK.
    auto merge = [rid](uint16_t have) { return uint16_t((have & ~RID_LOCK) | (rid & RID_LOCK)); };
    const size_t fi = size_t(file);
    const bool locked = (fi < ctx->app_locks.size() && ctx->app_locks[fi] != 0) ||
                        (fi < ctx->excl_locks.size() && ctx->excl_locks[fi] > 0);
    // The cached copy is updated if open_state is 2 or the file is locked; otherwise the cache is
    // not touched and the change goes to the file alone.
    if (ctx->open_state == 2 || locked) {
        int i;
        if (int rc = dio_findpg(file, at.page, dio_kind::db, &i); rc != DB_OKAY) {
            return rc;
        }
        dio_entry& e = db_table().e[size_t(i)];
        if (!e.buf) {
            return db_err(DB_E_INVALID_POINTER, 37);
        }
        uint8_t* p = e.buf.get() + at.offset;
        dbe_put_u16(p, merge(dbe_get_u16(p)));
        // Clearing the bit inside a transaction stays in the cache as a page change and is not
        // written to the file here. Setting it goes on to the direct write below, even in a
        // transaction.
        if (!(rid & RID_LOCK) && ctx->in_transaction()) {
            dio_mark_changed(i);
            return DB_OKAY;
        }
    }
    const int64_t offset = int64_t(at.page) * f.page_size + at.offset;
    uint8_t b[2];
    // The file's own rid is read and merged instead of the cached one, so that cached changes not
    // yet written do not reach the file through these two bytes.
    if (int rc = dio_pread_at(file, b, 2, offset, 39); rc != DB_OKAY) {
        return rc;
    }
    dbe_put_u16(b, merge(dbe_get_u16(b)));
    return dio_pwrite_at(file, b, 2, offset, 41, 41);
}
