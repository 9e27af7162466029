// Records and currency: creating, reading, writing, scanning and deleting
// records with their keys, the current record and the saved currency.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "lib/dbengine/dbe_bytes.h"
#include "lib/dbengine/dbe_layers.h"
#include "lib/dbengine/dbe_rec.h"
#include "lib/dbengine/dio.h"

namespace {

// Takes an index into the task's record table, which covers all its open databases. A type number
// stored in a slot is local to its database and needs rec_base added first: with rec_base 10,
// local type 3 is entry 13.
const dbe_record_entry& record(int rt) { return dbe_task()->records[size_t(rt)]; }

// The slot size belongs to the file, so record types that share a file share it too; a record
// image is this long even when its type needs fewer bytes.
int slot_size_of(int rt) { return dbe_task()->files[size_t(record(rt).file)].slot_size; }

// Slots count from 1, and page zero holds no slots. With 512-byte pages, 5 slots per page and
// 100-byte slots, slot 7 lies on page 6 / 5 + 1 = 2 as its second slot: 2 * 512 + 4 + 100 = 1128.
// Slot 0 must not be passed, because slot - 1 would wrap.
int64_t rec_slot_offset(const dbe_file_entry& f, uint32_t slot) {
    return int64_t(f.page_size) * ((slot - 1) / uint32_t(f.slots) + 1) + 4 +
           int64_t(f.slot_size) * ((slot - 1) % uint32_t(f.slots));
}

}  // namespace

// --- Record images --------------------------------------------------------------

uint16_t dbe_rid(const uint8_t* slot) { return dbe_get_u16(slot + REC_RID); }

bool dbe_rec_stamped(int rt) { return (record(rt).flags & DBR_TIMESTAMPED) != 0; }

// A negative rt marks an image that dbe_rec_read did not accept. It is tested first, because it
// cannot index the record table; such an image and an unstamped type both give 0.
uint32_t dbe_rec_utime(const dbe_rec& r) {
    return r.rt >= 0 && dbe_rec_stamped(r.rt) ? dbe_get_u32(r.b.data() + REC_UTIME) : 0;
}

int dbe_new_stamp(int file, uint32_t* stamp) {
    int32_t s = 0;
    const int rc = dio_pzstamp(file, &s);
    *stamp = static_cast<uint32_t>(s);
    return rc;
}

// Fills r with a copy of the slot. r->rt stays -1 until deletion mark, type and address have been
// checked, so it is valid only with DB_OKAY. With loc 0 a bad record only sets db_status;
// otherwise db_err gets that location.
int dbe_rec_read(DB_ADDR addr, dbe_rec* r, int loc) {
    auto fail = [loc](int status, const char* what, DB_ADDR a) {
        if (loc == 0) {
            return db_status = status;
        }
        return db_err(status, loc, "%s %08lx", what, static_cast<unsigned long>(a));
    };
    r->addr = addr;
    r->rt = -1;
    // Only an invalid address is reported with the caller's location; any other status is passed
    // on as dbe_addr_check returned it.
    if (int rc = dbe_addr_check(addr); rc != DB_OKAY) {
        return rc == DB_E_INVALID_ADDR ? fail(rc, "no record at", addr) : rc;
    }
    db_task_ctx* ctx = dbe_task();
    const dbe_db_entry& db = ctx->seldb();
    const int file = db.file_base + int(db_addr_file(addr));
    uint8_t* p = nullptr;
    if (int rc = dio_read(addr, &p, false); rc != DB_OKAY) {
        return rc;
    }
    // The whole slot is copied, so the caller can keep and change the image without touching the
    // page behind p or depending on it after further page reads.
    r->b.assign(p, p + ctx->files[size_t(file)].slot_size);
    const uint16_t rid = dbe_rid(p);
    // Tested before the type, so the other bits of a deleted slot are never judged. It goes out as
    // a plain status, without db_err, whatever loc is.
    if (rid & RID_DELETED) {
        return db_status = DB_DELETED;
    }
    const int local = rid & RID_TYPE;
    // The type must exist in the selected database and also live in the file that was read;
    // otherwise offsets from its table entry would be applied to a foreign slot.
    if (local >= db.records || ctx->records[size_t(db.rec_base + local)].file != file) {
        return fail(DB_E_INVALID_RECORD, "bad record type in", addr);
    }
    // Each slot carries its own address, put there by create; a slot that names another one is not
    // accepted as the record asked for.
    if (dbe_get_u32(p + REC_ADDR) != addr) {
        return fail(DB_E_INVALID_ADDR, "slot holds another address:", addr);
    }
    r->rt = db.rec_base + local;
    return DB_OKAY;
}

// The slot is written first and only then noted for the journal, so a failed write leaves no
// change entry behind.
int dbe_rec_write(const dbe_rec& r) {
    db_task_ctx* ctx = dbe_task();
    const int file = dbe_db_file(int(db_addr_file(r.addr)));
    if (int rc = dio_write(r.addr, r.b.data(), false); rc != DB_OKAY) {
        return rc;
    }
    const dbe_file_entry& f = ctx->files[size_t(file)];
    return dbe_note_change(file, rec_slot_offset(f, db_addr_slot(r.addr)), r.b.data(), f.slot_size, DBE_CHG_SLOT);
}

// The address and its stamp are set as a pair; a stamp left over from the previous record would
// otherwise be saved and restored with the new address.
void dbe_make_current(DB_ADDR addr, uint32_t stamp) {
    db_task_ctx* ctx = dbe_task();
    ctx->curr_rec = addr;
    ctx->cr_time = stamp;
}

// Walks only the sets of the selected database. The record may be current owner in one set and
// current member in another, so both are tested for every set; the set stamp goes with the owner
// it was taken from.
void dbe_forget_record(DB_ADDR addr) {
    db_task_ctx* ctx = dbe_task();
    const dbe_db_entry& db = ctx->seldb();
    for (int s = db.set_base; s < db.set_base + db.sets; ++s) {
        if (ctx->curr_own[size_t(s)] == addr) {
            ctx->curr_own[size_t(s)] = 0;
            ctx->co_time[size_t(s)] = 0;
            ctx->cs_time[size_t(s)] = 0;
        }
        if (ctx->curr_mem[size_t(s)] == addr) {
            ctx->curr_mem[size_t(s)] = 0;
            ctx->cm_time[size_t(s)] = 0;
        }
    }
    if (ctx->curr_rec == addr) {
        ctx->curr_rec = 0;
        ctx->cr_time = 0;
    }
}

int dbe_note_change(int file, int64_t offset, const uint8_t* bytes, int length, int kind) {
    db_task_ctx* ctx = dbe_task();
    // Without the journal option, or outside a transaction, there is nothing to note and the call
    // succeeds, so callers need no test of their own.
    if (!(ctx->options & DB_OPT_JOURNAL) || !ctx->in_transaction()) {
        return DB_OKAY;
    }
    return dbe_layers_current()->tjf_add_change(file, offset, bytes, length, kind);
}

namespace {

// --- Writing ------------------------------------------------------------------------

struct key_change {
    // Both values are f.len bytes as dbe_key_build makes them, so that a change can be applied and
    // also turned back without the record image.
    int fld;
    std::vector<uint8_t> old_key, new_key;
};

// Puts back the keys of the changes done so far (best effort: the caller
// reports the first failure).
void undo_keys(const std::vector<key_change>& done, DB_ADDR addr) {
    // Each new key is taken out before its old one returns. The results are ignored on purpose: a
    // failure here must not hide the one that led to the undo.
    for (const key_change& c : done) {
        dbe_key_delete(c.fld, c.new_key.data(), addr);
        dbe_key_insert(c.fld, c.old_key.data(), addr);
    }
}

// The sort fields of the record type in a set changed between two images.
bool sort_changed(int set, int rt, const uint8_t* a, const uint8_t* b) {
    const db_task_ctx* ctx = dbe_task();
    // A negative index means that the type cannot be a member of this set, so nothing in the
    // record can affect its order.
    const int m = dbe_member_index(set, rt);
    if (m < 0) {
        return false;
    }
    const dbe_member_entry& me = ctx->members[size_t(m)];
    for (int i = me.sort_fld; i < me.sort_fld + me.totsf; ++i) {
        const dbe_field_entry& f = ctx->fields[size_t(ctx->sorts[size_t(i)].fld)];
        // A compound key is assembled from other fields and cannot be compared as f.len bytes at
        // f.ptr. It counts as changed, which at worst costs a resort that was not needed.
        if (f.type == 'k') {
            return true;
        }
        if (std::memcmp(a + f.ptr, b + f.ptr, size_t(f.len)) != 0) {
            return true;
        }
    }
    return false;
}

// Writes a changed image of a live record: checks every changed unique key
// first (3 and nothing written), then replaces the changed keys, renews the
// update stamp, writes the slot, and moves the record within the sorted sets
// whose sort fields changed. A stored key that is missing gives -910 at
// loc_missing.
int rewrite(dbe_rec& r, std::vector<uint8_t>& nb, int loc_missing, uint32_t* stamp) {
    db_task_ctx* ctx = dbe_task();
    const dbe_record_entry& rec = record(r.rt);
    *stamp = dbe_rec_utime(r);
    // An identical image costs no write and no new stamp; the caller gets the stamp the record
    // already has.
    if (nb == r.b) {
        return DB_OKAY;
    }
    std::vector<key_change> changes;
    for (int i = 0; i < rec.fields; ++i) {
        const int fld = rec.first_fld + i;
        const dbe_field_entry& f = ctx->fields[size_t(fld)];
        // The old image decides whether a key is in the index at all. An optional key that is not
        // stored has no entry to replace and is left alone.
        if (f.key == 'n' || !dbe_key_stored(fld, r.b.data())) {
            continue;
        }
        key_change c{fld, std::vector<uint8_t>(size_t(f.len)), std::vector<uint8_t>(size_t(f.len))};
        dbe_key_build(fld, r.b.data(), c.old_key.data());
        dbe_key_build(fld, nb.data(), c.new_key.data());
        // Compared by the field's own ordering rather than byte by byte: values that are equal as
        // keys need no change in the index, even though the slot is still written.
        if (dbe_fldcmp(fld, c.old_key.data(), c.new_key.data()) != 0) {
            changes.push_back(std::move(c));
        }
    }
    // A separate loop ahead of the first index change: if two unique keys change and the second is
    // a duplicate, the first one's index has not been touched yet.
    for (const key_change& c : changes) {
        if (ctx->fields[size_t(c.fld)].key != 'u') {
            continue;
        }
        // Not found is the wanted answer here. A hit must be another record's key, since the old
        // and new values are known to differ; any other status is a failed look-up.
        const int rc = dbe_key_lookup(c.fld, c.new_key.data());
        if (rc == DB_OKAY) {
            return db_status = DB_DUPLICATE;
        }
        if (rc != DB_NOT_FOUND) {
            return rc;
        }
    }
    std::vector<key_change> done;
    for (const key_change& c : changes) {
        int rc = dbe_key_delete(c.fld, c.old_key.data(), r.addr);
        if (rc == DB_NOT_FOUND) {
            rc = db_err(DB_E_KEY_FILE, loc_missing, "key of field %d missing for %08lx", c.fld,
                        static_cast<unsigned long>(r.addr));
        }
        if (rc == DB_OKAY) {
            rc = dbe_key_insert(c.fld, c.new_key.data(), r.addr);
            // This change is not in done yet, so its old key is put back here. If keys A and B are
            // replaced and the insert for C fails, C is restored by this line and A and B by
            // undo_keys.
            if (rc != DB_OKAY) {
                dbe_key_insert(c.fld, c.old_key.data(), r.addr);
            }
        }
        if (rc != DB_OKAY) {
            undo_keys(done, r.addr);
            // Set again after the undo, so that db_status tells the first failure whatever the key
            // calls of the undo left in it.
            return db_status = rc;
        }
        // Entered only once the old key is out and the new one in, so undo_keys never meets a
        // half-done change.
        done.push_back(c);
    }
    // The stamp is drawn after the comparison of the images, so a write that changes nothing does
    // not renew it, and before the slot is written, so both go out together.
    if (dbe_rec_stamped(r.rt)) {
        if (int rc = dbe_new_stamp(rec.file, stamp); rc != DB_OKAY) {
            undo_keys(done, r.addr);
            return rc;
        }
        dbe_put_u32(nb.data() + REC_UTIME, *stamp);
    }
    // r.b is about to take the new image, but the search for changed sort fields below needs both
    // states.
    const std::vector<uint8_t> old = r.b;
    r.b = nb;
    if (int rc = dbe_rec_write(r); rc != DB_OKAY) {
        undo_keys(done, r.addr);
        return rc;
    }
    // A member whose sort fields changed takes its new place in the order.
    const dbe_db_entry& db = ctx->seldb();
    for (int s = db.set_base; s < db.set_base + db.sets; ++s) {
        const int order = ctx->sets[size_t(s)].order;
        // Only the orders 'a' and 'd' depend on field values. A true result from sort_changed also
        // means that the type is a member of the set, so the member index below is not negative.
        if ((order != 'a' && order != 'd') || !sort_changed(s, r.rt, old.data(), nb.data())) {
            continue;
        }
        const int m = dbe_member_index(s, r.rt);
        // Owner address 0 means that the record is not connected in this set and has no place to
        // move from.
        if (dbe_get_u32(nb.data() + ctx->members[size_t(m)].mem_ptr + MP_OWNER) == 0) {
            continue;
        }
        // Must follow the slot write: the set code gets only the address, and the new sort values
        // have to be in the slot by then.
        if (int rc = dbe_set_resort(s, r.addr); rc != DB_OKAY) {
            return rc;
        }
    }
    return db_status = DB_OKAY;
}

// The record of a field write: the current record or a set's current owner,
// with the checks of d_crwrite and d_csowrite.
int field_write(DB_ADDR addr, int field, const void* data, int loc15, int loc39, int loc7, int noaddr_status,
                uint32_t* stamp) {
    // The field is checked before the currency: a compound key or a part of one is refused with
    // its own status even when there is no current record. The three locations let d_crwrite and
    // the owner call report under their own numbers.
    db_task_ctx* ctx = dbe_task();
    if (ctx->read_only()) {
        return db_err(DB_E_READ_ONLY, loc7);
    }
    int fld;
    if (int rc = dbe_fld_index(field, &fld); rc != DB_OKAY) {
        return rc;
    }
    const dbe_field_entry& f = ctx->fields[size_t(fld)];
    // A compound key has no bytes of its own to write, and its parts are refused below, since
    // changing one would change the key built from them.
    if (f.type == 'k') {
        return db_err(DB_E_COMPOUND_KEY, loc15, "field %d", field);
    }
    if (f.flags & DBFLD_COMPOUND_PART) {
        return db_err(DB_E_COMPOUND_MEMBER, loc39, "field %d", field);
    }
    if (addr == 0) {
        return db_err(noaddr_status, loc7);
    }
    if (data == nullptr) {
        return db_err(DB_E_INVALID_POINTER, loc7);
    }
    dbe_rec r;
    if (int rc = dbe_rec_read(addr, &r, loc7); rc != DB_OKAY) {
        return rc;
    }
    // The field must belong to the type found at the address, not merely exist; its offset means
    // nothing in a record of another type.
    if (f.rec != r.rt) {
        return db_err(DB_E_INVALID_FIELD, 339, "field %d is not of the record's type", field);
    }
    // The value goes into a copy, because rewrite finds the changed keys and sort fields by
    // comparing the two images.
    std::vector<uint8_t> nb = r.b;
    dbe_field_store(fld, nb.data(), static_cast<const uint8_t*>(data));
    return rewrite(r, nb, 343, stamp);
}

// Reads one field of a record (compound keys assembled, plain components).
int field_read(DB_ADDR addr, int field, void* data, int loc7, int noaddr_status) {
    // The caller's buffer must hold the field's full length; no size is passed in. Unlike
    // field_write, compound keys and their parts are allowed here.
    db_task_ctx* ctx = dbe_task();
    int fld;
    if (int rc = dbe_fld_index(field, &fld); rc != DB_OKAY) {
        return rc;
    }
    if (addr == 0) {
        return db_err(noaddr_status, loc7);
    }
    if (data == nullptr) {
        return db_err(DB_E_INVALID_POINTER, loc7);
    }
    dbe_rec r;
    if (int rc = dbe_rec_read(addr, &r, loc7); rc != DB_OKAY) {
        return rc;
    }
    const dbe_field_entry& f = ctx->fields[size_t(fld)];
    if (f.rec != r.rt) {
        return db_err(DB_E_INVALID_FIELD, 339, "field %d is not of the record's type", field);
    }
    if (f.type == 'k') {
        dbe_key_plain_of(fld, r.b.data(), static_cast<uint8_t*>(data));
    } else {
        std::memcpy(data, r.b.data() + f.ptr, size_t(f.len));
    }
    // Set only when the read has succeeded, from the lock bit in the same image, so it describes
    // the record whose field was just returned.
    ctx->lockbit_status = (dbe_rid(r.b.data()) & RID_LOCK) ? DB_LOCK_BIT_SET : DB_LOCK_BIT_CLEAR;
    return DB_OKAY;
}

// A key a new record gets, and for a unique one where its look-up found
// that no record holds the value.
struct new_key {
    int fld;
    // Filled by the look-up that proved a unique value absent and handed on to the insert; for
    // other keys it stays empty.
    dbe_key_hint hint;
};

// Creates a record from a full slot image whose data part is filled.
int create(int rt, std::vector<uint8_t>& nb, DB_ADDR* out, uint32_t* stamp) {
    // nb must be a whole slot with the data from rec.data on already filled. The unique keys are
    // looked up before a slot is taken, so a duplicate ends the call with the file unchanged.
    db_task_ctx* ctx = dbe_task();
    const dbe_record_entry& rec = record(rt);
    const dbe_db_entry& db = ctx->seldb();
    // Kept between calls (engine calls are serialised): no allocation per record.
    // Entries are reused as they are: only the field and the hint's field
    // (no hint until a look-up fills it) are set, not the whole hint.
    static std::vector<new_key> key_store;
    // Counts the entries of key_store in use by this call. The store never shrinks, so entries
    // from nkeys on are left over from earlier records and must not be read.
    size_t nkeys = 0;
    uint8_t value[DBD_MAX_KEY_LENGTH];
    for (int i = 0; i < rec.fields; ++i) {
        const int fld = rec.first_fld + i;
        const dbe_field_entry& f = ctx->fields[size_t(fld)];
        // Optional keys are not entered for a new record.
        if (f.key == 'n' || dbe_key_optional(fld)) {
            continue;
        }
        if (nkeys == key_store.size()) {
            key_store.emplace_back();
        }
        new_key& nk = key_store[nkeys++];
        nk.fld = fld;
        // Needed because the entry is reused: without it, a non-unique key could pass an earlier
        // record's look-up position to dbe_key_insert.
        nk.hint.fld = -1;
        if (f.key != 'u') {
            continue;
        }
        dbe_key_build(fld, nb.data(), value);
        const int rc = dbe_key_lookup(fld, value, &nk.hint);
        if (rc == DB_OKAY) {
            return db_status = DB_DUPLICATE;
        }
        if (rc != DB_NOT_FOUND) {
            return rc;
        }
    }
    int32_t slot = 0;
    if (int rc = dio_pzalloc(rec.file, &slot); rc != DB_OKAY) {
        return rc;
    }
    dbe_rec r;
    // The address holds the file number within the database, not the index in the task's file
    // table: file 7 in a database whose files start at 5 becomes 2.
    r.addr = db_addr_make(unsigned(rec.file - db.file_base), uint32_t(slot));
    r.rt = rt;
    // Wipes everything ahead of the data part, so nothing the caller left there reaches the slot;
    // type, address and stamps are then set on top.
    std::memset(nb.data(), 0, size_t(rec.data));
    dbe_put_u16(nb.data() + REC_RID, static_cast<uint16_t>(rt - db.rec_base));
    dbe_put_u32(nb.data() + REC_ADDR, r.addr);
    *stamp = 0;
    if (dbe_rec_stamped(rt)) {
        if (int rc = dbe_new_stamp(rec.file, stamp); rc != DB_OKAY) {
            return rc;
        }
        // A new record starts with equal creation and update stamps, from a single draw of the
        // counter.
        dbe_put_u32(nb.data() + REC_CTIME, *stamp);
        dbe_put_u32(nb.data() + REC_UTIME, *stamp);
    }
    r.b = nb;
    // The slot is written before any key is entered, so a key inserted below refers to a slot that
    // already holds its record.
    if (int rc = dbe_rec_write(r); rc != DB_OKAY) {
        return rc;
    }
    const new_key* keys = key_store.data();
    for (size_t i = 0; i < nkeys; ++i) {
        dbe_key_build(keys[i].fld, nb.data(), value);
        // Passes the hint along with the value; only unique keys had a look-up above that could
        // fill it.
        if (int rc = dbe_key_insert(keys[i].fld, value, r.addr, &keys[i].hint); rc != DB_OKAY) {
            // Undo: the keys inserted so far, then the slot.
            for (size_t j = 0; j < i; ++j) {
                // Each value is built again from the image, since the one buffer now holds the key
                // that failed. If key 2 fails, keys 0 and 1 are removed; key 2 itself was not
                // entered.
                dbe_key_build(keys[j].fld, nb.data(), value);
                dbe_key_delete(keys[j].fld, value, r.addr);
            }
            // Gives the slot back after its keys are gone, so that no key is left pointing at a
            // freed slot.
            dio_pzdel(rec.file, slot);
            return db_status = rc;
        }
    }
    *out = r.addr;
    return db_status = DB_OKAY;
}

// Deletes a live record whose sets are empty and which is no member.
int delete_record(dbe_rec& r) {
    db_task_ctx* ctx = dbe_task();
    const dbe_record_entry& rec = record(r.rt);
    const dbe_db_entry& db = ctx->seldb();
    // A field count of -1 marks the system record, which cannot be deleted.
    if (rec.fields == -1) {
        return db_err(DB_E_DELETE_SYSTEM, 80);
    }
    // Both set checks finish before the first key is removed, so a refused delete changes nothing.
    // Here the type may own several sets, and each must have no first member.
    for (int s = db.set_base; s < db.set_base + db.sets; ++s) {
        const dbe_set_entry& set = ctx->sets[size_t(s)];
        if (set.own_rt == r.rt && dbe_get_u32(r.b.data() + set.own_ptr + SP_FIRST) != 0) {
            return db_err(DB_E_HAS_MEMBERS, 81);
        }
    }
    for (int s = db.set_base; s < db.set_base + db.sets; ++s) {
        // The type may be a possible member of the set without this record being connected; only
        // an owner address other than 0 refuses the delete.
        const int m = dbe_member_index(s, r.rt);
        if (m >= 0 && dbe_get_u32(r.b.data() + ctx->members[size_t(m)].mem_ptr + MP_OWNER) != 0) {
            return db_err(DB_E_IS_MEMBER, 82);
        }
    }
    for (int i = 0; i < rec.fields; ++i) {
        const int fld = rec.first_fld + i;
        if (!dbe_key_stored(fld, r.b.data())) {
            continue;
        }
        std::vector<uint8_t> value(size_t(ctx->fields[size_t(fld)].len));
        dbe_key_build(fld, r.b.data(), value.data());
        const int rc = dbe_key_delete(fld, value.data(), r.addr);
        if (rc == DB_NOT_FOUND) {
            return db_err(DB_E_KEY_FILE, 79, "key of field %d missing for %08lx", fld,
                          static_cast<unsigned long>(r.addr));
        }
        if (rc != DB_OKAY) {
            return rc;
        }
    }
    if (dbe_rec_stamped(r.rt)) {
        uint32_t stamp = 0;
        if (int rc = dbe_new_stamp(rec.file, &stamp); rc != DB_OKAY) {
            return rc;
        }
        // Both stamps are renewed and written while the slot still holds the record, before
        // dio_pzdel takes it.
        dbe_put_u32(r.b.data() + REC_CTIME, stamp);
        dbe_put_u32(r.b.data() + REC_UTIME, stamp);
        if (int rc = dbe_rec_write(r); rc != DB_OKAY) {
            return rc;
        }
    }
    if (int rc = dio_pzdel(rec.file, int32_t(db_addr_slot(r.addr))); rc != DB_OKAY) {
        return rc;
    }
    // Comes last, so a delete that fails earlier leaves the current record and the set currencies
    // in place.
    dbe_forget_record(r.addr);
    return db_status = DB_OKAY;
}

// The first slot from `from` on that holds a record of the type.
int scan_from(int rt, uint32_t from, DB_ADDR* found, uint32_t* stamp) {
    db_task_ctx* ctx = dbe_task();
    const dbe_record_entry& rec = record(rt);
    const dbe_db_entry& db = ctx->seldb();
    // An exclusive upper bound: with next 6 and from 1, slots 1 to 5 are read. A start at or
    // beyond it finds nothing.
    int32_t next = 0;
    if (int rc = dio_pznext(rec.file, &next); rc != DB_OKAY) {
        return rc;
    }
    const uint16_t want = static_cast<uint16_t>(rt - db.rec_base);
    const unsigned fno = unsigned(rec.file - db.file_base);
    for (uint32_t slot = from; int64_t(slot) < int64_t(next); ++slot) {
        const DB_ADDR a = db_addr_make(fno, slot);
        uint8_t* p = nullptr;
        if (int rc = dio_read(a, &p, false); rc != DB_OKAY) {
            return rc;
        }
        // The lock bit is masked out, so a locked record is found as well. The deleted bit stays
        // in the comparison: a deleted slot of type 2 reads as RID_DELETED | 2 and does not match
        // 2.
        if ((dbe_rid(p) & ~RID_LOCK) == want) {
            *found = a;
            *stamp = dbe_rec_stamped(rt) ? dbe_get_u32(p + REC_UTIME) : 0;
            return DB_OKAY;
        }
    }
    // Returned without setting db_status; the scan calls do that themselves.
    return DB_NOT_FOUND;
}

// The saved currency travels with a hidden header that names its length, so
// that d_wrcurr never reads past a buffer made for fewer sets.
constexpr uint32_t kCurrMagic = 0x43555252;  // "CURR"
// Two words, the mark and the count of currency words, sit just ahead of the pointer the caller
// gets.
constexpr size_t kCurrHeader = 2;

// Returns DB_OKAY in every case: address 0 or a record that cannot be read gives stamp 0, and
// location 0 keeps dbe_rec_read from reporting it.
int record_stamp_of(DB_ADDR addr, uint32_t* stamp) {
    dbe_rec r;
    *stamp = 0;
    if (addr != 0 && dbe_rec_read(addr, &r, 0) == DB_OKAY) {
        *stamp = dbe_rec_utime(r);
    }
    return DB_OKAY;
}

}  // namespace

// --- Entry points -------------------------------------------------------------------

int d_crset(const DB_ADDR* dba, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    // A null pointer and address 0 both mean "no current record"; this is the way to clear it.
    if (dba == nullptr || *dba == 0) {
        dbe_make_current(0, 0);
        return DB_OKAY;
    }
    dbe_rec r;
    const int rc = dbe_rec_read(*dba, &r, 0);
    // A deleted record clears the currency and gives an invalid-address status without db_err. The
    // other failures below are reported and leave the current record as it was.
    if (rc == DB_DELETED) {
        dbe_make_current(0, 0);
        return db_status = DB_E_INVALID_ADDR;
    }
    if (rc != DB_OKAY) {
        return db_err(rc, 404, "address %08lx", static_cast<unsigned long>(*dba));
    }
    ctx->curr_rec = *dba;
    return DB_OKAY;
}

// Hands back the saved address without reading the record. Having none is a plain status here,
// while the calls that need the record report it through db_err.
int d_crget(DB_ADDR* dba, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_status = DB_E_NO_CURRENT_RECORD;
    }
    if (dba != nullptr) {
        *dba = ctx->curr_rec;
    }
    return DB_OKAY;
}

int d_crtype(int* rectype, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 187);
    }
    dbe_rec r;
    if (int rc = dbe_rec_read(ctx->curr_rec, &r, 187); rc != DB_OKAY) {
        return rc;
    }
    // Turns the table index back into the number the schema uses: with rec_base 10, entry 13
    // becomes DB_RECMARK + 3.
    if (rectype != nullptr) {
        *rectype = DB_RECMARK + r.rt - ctx->seldb().rec_base;
    }
    return DB_OKAY;
}

int d_crread(int field, void* data, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    return field_read(dbe_task()->curr_rec, field, data, 189, DB_E_NO_CURRENT_RECORD);
}

int d_crwrite(int field, const void* data, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    uint32_t stamp = 0;
    const int rc = field_write(ctx->curr_rec, field, data, 184, 185, 186, DB_E_NO_CURRENT_RECORD, &stamp);
    if (rc == DB_OKAY) {
        // The current record's stamp follows the task's own write; on failure the old one stays.
        ctx->cr_time = stamp;
    }
    return rc;
}

int d_recread(void* rec, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 324);
    }
    if (rec == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 324);
    }
    dbe_rec r;
    if (int rc = dbe_rec_read(ctx->curr_rec, &r, 325); rc != DB_OKAY) {
        return rc;
    }
    const dbe_record_entry& re = record(r.rt);
    // Copies the data part only, without the slot's header: with len 60 and data 20 the caller's
    // buffer must hold 40 bytes.
    std::memcpy(rec, r.b.data() + re.data, size_t(re.len - re.data));
    ctx->lockbit_status = (dbe_rid(r.b.data()) & RID_LOCK) ? DB_LOCK_BIT_SET : DB_LOCK_BIT_CLEAR;
    return DB_OKAY;
}

int d_recwrite(const void* rec, DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 318); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 318);
    }
    if (rec == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 318);
    }
    dbe_rec r;
    if (int rc = dbe_rec_read(ctx->curr_rec, &r, 319); rc != DB_OKAY) {
        return rc;
    }
    const dbe_record_entry& re = record(r.rt);
    const auto* buf = static_cast<const uint8_t*>(rec);
    // Starts from the present image, so whatever the loop does not store, the header included,
    // stays as it is.
    std::vector<uint8_t> nb = r.b;
    for (int i = re.fields - 1; i >= 0; --i) {
        const int fld = re.first_fld + i;
        const dbe_field_entry& f = ctx->fields[size_t(fld)];
        // A compound key changes through its component fields, so it has nothing to store itself;
        // fields flagged as group elements are not stored one by one either.
        if (f.type == 'k' || (f.flags & DBFLD_GROUP_ELEMENT)) {
            continue;
        }
        // f.ptr counts from the start of the slot, while the buffer starts at the data part: ptr
        // 32 with data 20 reads from buf + 12.
        dbe_field_store(fld, nb.data(), buf + (f.ptr - re.data));
    }
    uint32_t stamp = 0;
    const int rc = rewrite(r, nb, 320, &stamp);
    if (rc == DB_OKAY) {
        ctx->cr_time = stamp;
    }
    return rc;
}

int d_fillnew(int rectype, const void* rec, DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 401); rc != DB_OKAY) {
        return rc;
    }
    int rt;
    if (int rc = dbe_rec_index(rectype, &rt); rc != DB_OKAY) {
        return rc;
    }
    const dbe_record_entry& re = record(rt);
    // The system record is made by file initialisation alone.
    if (re.fields == -1) {
        return db_err(DB_E_INVALID_RECORD, 401, "record type %d is the system record", rectype);
    }
    if (rec == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 401);
    }
    // A full slot of zeros, so the bytes behind a record shorter than its slot are defined when
    // the slot is written.
    std::vector<uint8_t> nb(size_t(slot_size_of(rt)), 0);
    std::memcpy(nb.data() + re.data, rec, size_t(re.len - re.data));
    DB_ADDR addr = 0;
    uint32_t stamp = 0;
    if (int rc = create(rt, nb, &addr, &stamp); rc != DB_OKAY) {
        return rc;
    }
    // Reached only after a complete creation; a duplicate or a failed key insert leaves the
    // previous current record.
    dbe_make_current(addr, stamp);
    return DB_OKAY;
}

// Saves a key value for a later d_newbykeys. It is kept per field in the task, so a second call
// for the same field replaces the first, and d_newbykeys does not remove it.
int d_keyvalue(int field, const void* value, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int fld;
    if (int rc = dbe_fld_index(field, &fld); rc != DB_OKAY) {
        return rc;
    }
    const dbe_field_entry& f = ctx->fields[size_t(fld)];
    if (f.key == 'n') {
        return db_err(DB_E_NOT_KEY, 393, "field %d", field);
    }
    if (value == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 393);
    }
    try {
        const auto* v = static_cast<const uint8_t*>(value);
        // Copies f.len bytes, which the caller's value must supply in full. The map entry and the
        // vector may both need memory, hence the catch around them.
        ctx->key_values[fld].assign(v, v + f.len);
    } catch (const std::bad_alloc&) {
        return db_err(DB_E_NO_MEMORY, 394);
    }
    return DB_OKAY;
}

int d_newbykeys(int rectype, DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 396); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int rt;
    if (int rc = dbe_rec_index(rectype, &rt); rc != DB_OKAY) {
        return rc;
    }
    const dbe_record_entry& re = record(rt);
    // Saved values are copied whole to a field's own place in the slot, which cannot work for a
    // compound key assembled from several fields.
    if (re.flags & DBR_COMPOUND) {
        return db_err(DB_E_COMPOUND_MEMBER, 396);
    }
    if (re.fields == -1) {
        return db_err(DB_E_INVALID_RECORD, 401, "record type %d is the system record", rectype);
    }
    std::vector<uint8_t> nb(size_t(slot_size_of(rt)), 0);
    // Pass 0 takes the unique keys and pass 1 the others, so a missing unique key is reported
    // first, and under its own location.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < re.fields; ++i) {
            const int fld = re.first_fld + i;
            const dbe_field_entry& f = ctx->fields[size_t(fld)];
            // Skips a field whose kind does not fit the pass: a non-unique key in pass 0 gives
            // true != false, a unique one in pass 1 gives false != true.
            if (f.key == 'n' || (pass == 0) != (f.key == 'u')) {
                continue;
            }
            auto it = ctx->key_values.find(fld);
            if (it == ctx->key_values.end()) {
                // An optional key may be left out; its bytes stay zero and create does not enter
                // it.
                if (dbe_key_optional(fld)) {
                    continue;
                }
                // Rebuilds the field number for the message from the type within the database and
                // the field within the type: entry 13 with rec_base 10 and i 2 gives 3 *
                // DB_FLDMARK + 2.
                return db_err(DB_E_KEY_REQUIRED, pass == 0 ? 397 : 398, "field %d",
                              (rt - ctx->seldb().rec_base) * DB_FLDMARK + i);
            }
            std::memcpy(nb.data() + f.ptr, it->second.data(), size_t(f.len));
        }
    }
    DB_ADDR addr = 0;
    uint32_t stamp = 0;
    if (int rc = create(rt, nb, &addr, &stamp); rc != DB_OKAY) {
        return rc;
    }
    dbe_make_current(addr, stamp);
    return DB_OKAY;
}

int d_delete(DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 77); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 77);
    }
    dbe_rec r;
    if (int rc = dbe_rec_read(ctx->curr_rec, &r, 79); rc != DB_OKAY) {
        return rc;
    }
    // Refuses a record that still owns members or is itself connected; d_disdel takes it out of
    // its sets first.
    return delete_record(r);
}

int d_disdel(DB_TASK_S* task, int dbn) {
    if (int rc = db_check_write(dbn, task, 77); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    if (ctx->curr_rec == 0) {
        return db_err(DB_E_NO_CURRENT_RECORD, 77);
    }
    // Held in a local, so the steps below keep to the same record whatever disconnecting does to
    // the currency.
    const DB_ADDR addr = ctx->curr_rec;
    dbe_rec r;
    if (int rc = dbe_rec_read(addr, &r, 79); rc != DB_OKAY) {
        return rc;
    }
    // Refused before any set changes.
    if (record(r.rt).fields == -1) {
        return db_err(DB_E_DELETE_SYSTEM, 80);
    }
    const dbe_db_entry& db = ctx->seldb();
    for (int s = db.set_base; s < db.set_base + db.sets; ++s) {
        const dbe_set_entry& set = ctx->sets[size_t(s)];
        if (set.own_rt == r.rt) {
            // Every member leaves; a chain longer than its count is damaged.
            const int32_t count = dbe_get_i32(r.b.data() + set.own_ptr + SP_COUNT);
            // With a count of 3, rounds 0 to 2 each disconnect one member and round 3 finds the
            // set empty. A chain still not empty in round 4 stops with an error instead of looping
            // on.
            for (int64_t n = 0;; ++n) {
                // The owner is read again each round, because every disconnect changes its slot
                // and the first member must come from the present state.
                if (int rc = dbe_rec_read(addr, &r, 79); rc != DB_OKAY) {
                    return rc;
                }
                const DB_ADDR first = dbe_get_u32(r.b.data() + set.own_ptr + SP_FIRST);
                if (first == 0) {
                    break;
                }
                if (n > int64_t(count)) {
                    return db_err(DB_E_SYSTEM, 3, "set %d of %08lx does not end", s, static_cast<unsigned long>(addr));
                }
                DB_ADDR next = 0;
                if (int rc = dbe_set_disconnect(s, first, &next); rc != DB_OKAY) {
                    return rc;
                }
            }
        }
        // Checked for owned sets too, as a type can be owner and member of the same set.
        const int m = dbe_member_index(s, r.rt);
        if (m < 0) {
            continue;
        }
        // Read again, since disconnecting members above may have changed this record's slot after
        // r was filled.
        if (int rc = dbe_rec_read(addr, &r, 79); rc != DB_OKAY) {
            return rc;
        }
        if (dbe_get_u32(r.b.data() + ctx->members[size_t(m)].mem_ptr + MP_OWNER) != 0) {
            DB_ADDR next = 0;
            if (int rc = dbe_set_disconnect(s, addr, &next); rc != DB_OKAY) {
                return rc;
            }
        }
    }
    // delete_record judges the image it is given; an older one would still show the members and
    // owners just removed.
    if (int rc = dbe_rec_read(addr, &r, 79); rc != DB_OKAY) {
        return rc;
    }
    return delete_record(r);
}

int d_recfrst(int rectype, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    int rt;
    if (int rc = dbe_rec_index(rectype, &rt); rc != DB_OKAY) {
        return rc;
    }
    DB_ADDR addr = 0;
    uint32_t stamp = 0;
    // The search starts at slot 1. The scan position is changed only on success, so a type without
    // records leaves an earlier scan as it was.
    if (int rc = scan_from(rt, 1, &addr, &stamp); rc != DB_OKAY) {
        return db_status = rc;
    }
    dbe_db_entry& db = dbe_task()->seldb();
    db.scan_rt = rt;
    db.scan_addr = addr;
    dbe_make_current(addr, stamp);
    return DB_OKAY;
}

int d_recnext(DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    // The scan position is kept per database and apart from the current record, so moving the
    // currency between two calls does not disturb the scan.
    dbe_db_entry& db = dbe_task()->seldb();
    if (db.scan_rt < 0) {
        return db_err(DB_E_NO_RECORD_TYPE, 337);
    }
    DB_ADDR addr = 0;
    uint32_t stamp = 0;
    // Continues behind the last record found. At the end scan_addr does not move, so another call
    // looks from the same place and can find a record added there since.
    if (int rc = scan_from(db.scan_rt, db_addr_slot(db.scan_addr) + 1, &addr, &stamp); rc != DB_OKAY) {
        return db_status = rc;
    }
    db.scan_addr = addr;
    dbe_make_current(addr, stamp);
    return DB_OKAY;
}

int d_recset(int rectype, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int rt;
    if (int rc = dbe_rec_index(rectype, &rt); rc != DB_OKAY) {
        return rc;
    }
    dbe_db_entry& db = ctx->seldb();
    // Only the file is compared, not the record's type: a current record of another type in the
    // same file is accepted, as it still gives a valid place to go on from.
    if (int(db_addr_file(ctx->curr_rec)) != record(rt).file - db.file_base) {
        return db_err(DB_E_INVALID_RECORD, 323);
    }
    // Without a current record the scan goes on from slot 1.
    db.scan_rt = rt;
    db.scan_addr = ctx->curr_rec;
    return DB_OKAY;
}

// Saves the currency of all open databases in one block. The block is to be given back to
// d_wrcurr, which frees it; the caller must not free it, since the pointer is not the start of the
// allocation.
int d_rdcurr(DB_ADDR** buf, int* size, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    if (buf == nullptr || size == nullptr) {
        return db_err(DB_E_INVALID_POINTER, 313);
    }
    db_task_ctx* ctx = dbe_task();
    const size_t s = ctx->sets.size();
    // One word for the current record and two per set. With 3 sets that is 7; record stamps add 7
    // more and set stamps 3, so 17 in all, not counting the header.
    size_t words = 1 + 2 * s;
    if (ctx->rec_stamps) {
        words += 1 + 2 * s;
    }
    if (ctx->set_stamps) {
        words += s;
    }
    auto* block = static_cast<DB_ADDR*>(std::malloc((kCurrHeader + words) * sizeof(DB_ADDR)));
    if (block == nullptr) {
        return db_err(DB_E_NO_MEMORY, 313);
    }
    block[0] = kCurrMagic;
    block[1] = static_cast<DB_ADDR>(words);
    // The order written from here on must match the order in which d_wrcurr reads; the words carry
    // no labels.
    DB_ADDR* p = block + kCurrHeader;
    *p++ = ctx->curr_rec;
    for (size_t i = 0; i < s; ++i) {
        *p++ = ctx->curr_own[i];
    }
    for (size_t i = 0; i < s; ++i) {
        *p++ = ctx->curr_mem[i];
    }
    if (ctx->rec_stamps) {
        *p++ = ctx->cr_time;
        for (size_t i = 0; i < s; ++i) {
            *p++ = ctx->co_time[i];
        }
        for (size_t i = 0; i < s; ++i) {
            *p++ = ctx->cm_time[i];
        }
    }
    if (ctx->set_stamps) {
        for (size_t i = 0; i < s; ++i) {
            *p++ = ctx->cs_time[i];
        }
    }
    *buf = block + kCurrHeader;
    *size = int(words * sizeof(DB_ADDR));
    return DB_OKAY;
}

// Restores what d_rdcurr saved and uses the buffer up. A null buffer is accepted and changes
// nothing.
int d_wrcurr(DB_ADDR* buf, DB_TASK_S* task) {
    if (int rc = db_check(DBE_NO_DB, task); rc != DB_OKAY) {
        return rc;
    }
    if (buf == nullptr) {
        return DB_OKAY;
    }
    // Steps back to the hidden header, so buf must be exactly the pointer d_rdcurr returned, not
    // one moved within the block.
    DB_ADDR* block = buf - kCurrHeader;
    if (block[0] != kCurrMagic) {
        return db_err(DB_E_INVALID_POINTER, 313, "not a buffer of d_rdcurr");
    }
    db_task_ctx* ctx = dbe_task();
    const size_t s = ctx->sets.size();
    size_t words = 1 + 2 * s + (ctx->rec_stamps ? 1 + 2 * s : 0) + (ctx->set_stamps ? s : 0);
    int rc = DB_OKAY;
    // Saved with 3 sets and no stamps the count is 7; with 4 sets open now it would be 9, so
    // nothing is restored and the present currency stays.
    if (words != block[1]) {
        // Saved while other databases were open: it fits no longer.
        rc = db_err(DB_E_INVALID_POINTER, 313, "currency saved for another set of databases");
    } else {
        const DB_ADDR* p = buf;
        ctx->curr_rec = *p++;
        for (size_t i = 0; i < s; ++i) {
            ctx->curr_own[i] = *p++;
        }
        for (size_t i = 0; i < s; ++i) {
            ctx->curr_mem[i] = *p++;
        }
        if (ctx->rec_stamps) {
            ctx->cr_time = *p++;
            for (size_t i = 0; i < s; ++i) {
                ctx->co_time[i] = *p++;
            }
            for (size_t i = 0; i < s; ++i) {
                ctx->cm_time[i] = *p++;
            }
        }
        if (ctx->set_stamps) {
            for (size_t i = 0; i < s; ++i) {
                ctx->cs_time[i] = *p++;
            }
        }
    }
    // Reached after a restore and after a mismatch alike: either way the buffer is gone and cannot
    // be passed again.
    block[0] = 0;
    std::free(block);
    return rc;
}

namespace {

// Reads a stamp of a record for the time-stamp calls.
int stamp_call(DB_ADDR addr, int missing_status, int loc_missing, int loc_type, dbe_rec* r) {
    // Having no record is reported with the caller's own status and location; otherwise the whole
    // record is handed back, since d_cstime needs more of it than the update stamp.
    if (addr == 0) {
        return db_err(missing_status, loc_missing);
    }
    return dbe_rec_read(addr, r, loc_type);
}

}  // namespace

int d_crtime(uint32_t* stamp, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    dbe_rec r;
    if (int rc = stamp_call(dbe_task()->curr_rec, DB_E_NO_CURRENT_RECORD, 200, 201, &r); rc != DB_OKAY) {
        return rc;
    }
    // The output pointer may be null; the call then only checks that there is a readable current
    // record. A type without stamps gives 0.
    if (stamp != nullptr) {
        *stamp = dbe_rec_utime(r);
    }
    return DB_OKAY;
}

namespace {

// The time stamp of the set's current owner or member, as `pick` chooses it.
template <class Pick>
int set_current_time(int set, Pick pick, int status, int loc_none, int loc_bad, uint32_t* stamp, DB_TASK_S* task,
                     int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    int s;
    if (int rc = dbe_set_index(set, &s); rc != DB_OKAY) {
        return rc;
    }
    dbe_rec r;
    // pick runs only after db_check and dbe_set_index, so it sees the task's context as they left
    // it and an index into the table of all sets, not the caller's set number.
    if (int rc = stamp_call(pick(dbe_task(), size_t(s)), status, loc_none, loc_bad, &r); rc != DB_OKAY) {
        return rc;
    }
    if (stamp != nullptr) {
        *stamp = dbe_rec_utime(r);
    }
    return DB_OKAY;
}

}  // namespace

int d_cotime(int set, uint32_t* stamp, DB_TASK_S* task, int dbn) {
    return set_current_time(
        set, [](db_task_ctx* ctx, size_t s) { return ctx->curr_own[s]; }, DB_E_NO_CURRENT_OWNER, 202, 203, stamp, task,
        dbn);
}

int d_cmtime(int set, uint32_t* stamp, DB_TASK_S* task, int dbn) {
    return set_current_time(
        set, [](db_task_ctx* ctx, size_t s) { return ctx->curr_mem[s]; }, DB_E_NO_CURRENT_MEMBER, 204, 205, stamp, task,
        dbn);
}

int d_cstime(int set, uint32_t* stamp, DB_TASK_S* task, int dbn) {
    if (int rc = db_check(dbn, task); rc != DB_OKAY) {
        return rc;
    }
    db_task_ctx* ctx = dbe_task();
    int s;
    if (int rc = dbe_set_index(set, &s); rc != DB_OKAY) {
        return rc;
    }
    dbe_rec r;
    if (int rc = stamp_call(ctx->curr_own[size_t(s)], DB_E_NO_CURRENT_OWNER, 199, 199, &r); rc != DB_OKAY) {
        return rc;
    }
    const dbe_set_entry& se = ctx->sets[size_t(s)];
    // own_ptr is an offset in the owner type's slot; in a record of another type the stamp would
    // be read from unrelated bytes.
    if (r.rt != se.own_rt) {
        return db_err(DB_E_SYSTEM, 195, "owner of set %d has another type", set);
    }
    // Here the set's own flag decides, not the record type's: the stamp lies in the set's part of
    // the owner's slot, apart from the record's update stamp.
    if (stamp != nullptr) {
        *stamp = (se.flags & DBS_TIMESTAMPED) ? dbe_get_u32(r.b.data() + se.own_ptr + SP_STAMP) : 0;
    }
    return DB_OKAY;
}

// Used by the set calls: the set's owner read and written as a field.
int dbe_owner_field_read(DB_ADDR owner, int field, void* data) {
    return field_read(owner, field, data, 178, DB_E_NO_CURRENT_OWNER);
}

// Passes the owner's resulting stamp back rather than storing it, so the set's saved owner stamp
// is left to the caller. A change of the owner's keys or sort fields is carried through as for
// d_crwrite.
int dbe_owner_field_write(DB_ADDR owner, int field, const void* data, uint32_t* stamp) {
    return field_write(owner, field, data, 174, 175, 176, DB_E_NO_CURRENT_OWNER, stamp);
}

int dbe_record_stamp(DB_ADDR addr, uint32_t* stamp) { return record_stamp_of(addr, stamp); }
