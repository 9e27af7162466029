// VOB records.
#include "lib/kxadb/kxa_db_vob.h"

#include <algorithm>
#include <cstring>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"

namespace {

// Keeps the VOB records in the view database. Most calls work on the engine's current record: a
// key search or an address selection makes a record current, and the field or record calls after
// it carry no address, so nothing may move the current record in between. Steps are chained on one
// status, and the first failure skips the rest and goes back to the caller. No function here
// begins or ends a transaction, so undoing a half-done change is up to the transaction it runs in.
constexpr uint16_t kFlagBit = 0x1;

// The name's length and inline part; the rest goes to a chain once the
// record has an address.
tbs_status_t set_name(db_vob* rec, const char* name, size_t* len) {
    *len = std::strlen(name);
    // The length must be checked before the 16-bit cast below: 65536 would be stored as 0. On
    // refusal the record is untouched, though len is already set.
    if (*len > KXA_TEXT_MAX) {
        return TBS_ST_ENAMETOOLONG;
    }
    // Zero means that there is no chain. The callers put a chain address here afterwards, and only
    // for a name longer than the inline part.
    rec->vob_bytes_dba = 0;
    rec->vob_name_len = static_cast<uint16_t>(*len);
    std::memset(rec->vob_name, 0, sizeof rec->vob_name);
    // A name that fills the inline part gets no terminator, so readers must go by vob_name_len and
    // not look for a zero byte.
    std::memcpy(rec->vob_name, name, std::min(*len, sizeof rec->vob_name));
    return 0;
}

// Looks the uuid up by key and leaves the record current, so callers read it straight away. A
// missing record is an ordinary answer and skips the engine error report.
tbs_status_t find(const tbs_uuid_t* uuid, DB_ADDR* addr) {
    const int rc = d_keyfind(REPLICA_UUID, uuid, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        return TBS_ST_NOT_FOUND;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", "REPLICA_UUID", rc);
    }
    return kxa_current(addr, "DB_VOB");
}

// Reads the flags, changes one bit and writes them back, so the other bits survive: clearing the
// bit in 0x5 leaves 0x4.
tbs_status_t write_flag(uint32_t vob_dbid, int on) {
    const DB_ADDR addr = kxa_addr_of(vob_dbid);
    if (int rc = d_crset(&addr, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", "DB_VOB", rc);
    }
    uint16_t flags = 0;
    if (int rc = d_crread(VOB_FLAGS, &flags, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRREAD", "VOB_FLAGS", rc);
    }
    flags = on ? uint16_t(flags | kFlagBit) : uint16_t(flags & ~kFlagBit);
    return kxa_eng(d_crwrite(VOB_FLAGS, &flags, &view_db_task, CURR_DB), "D_CRWRITE", "VOB_FLAGS");
}

// The setwork and hard-link flags are one bit; message is each one's report.
tbs_status_t vob_set_flag(uint32_t vob_dbid, int on, int message) {
    kxa_db_trans_write_check();
    const tbs_status_t st = write_flag(vob_dbid, on);
    // These two statuses go back without this message; the caller still sees them as failures.
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_EROFS) {
        kxa_eng_say(message, tbs_strerror(st));
    }
    return st;
}

// Adds delta to VOB_REF_CNT of the VOB at vob; with gen_num also steps the
// generation counter.
tbs_status_t count_ref(DB_ADDR vob, int delta, uint32_t* gen_num) {
    if (int rc = d_crset(&vob, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", "DB_VOB", rc);
    }
    uint32_t refs = 0;
    if (int rc = d_crread(VOB_REF_CNT, &refs, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRREAD", "VOB_REF_CNT", rc);
    }
    // The cast makes -1 the largest 32-bit value, and unsigned addition wraps: 5 plus 0xFFFFFFFF
    // gives 4.
    refs += uint32_t(delta);
    if (int rc = d_crwrite(VOB_REF_CNT, &refs, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRWRITE", "VOB_REF_CNT", rc);
    }
    // Removing a reference stops here, so the generation counter moves only when an inode is
    // added.
    if (gen_num == nullptr) {
        return 0;
    }
    uint32_t gen = 0;
    if (int rc = d_crread(VOB_GEN_NUM, &gen, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRREAD", "VOB_GEN_NUM", rc);
    }
    // The stepped value is both stored and handed out: a counter of 1000 gives the new inode 1001.
    // It is written before the caller gets it, so the next call starts from 1001.
    ++gen;
    if (int rc = d_crwrite(VOB_GEN_NUM, &gen, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRWRITE", "VOB_GEN_NUM", rc);
    }
    *gen_num = gen;
    return 0;
}

}  // namespace

// On success the record also stays current, which kxa_db_vob_delete depends on. On failure
// vob_dbid is not written.
tbs_status_t kxa_db_vob_lookup(const tbs_uuid_t* uuid, uint32_t* vob_dbid) {
    kxa_db_trans_read_check();
    DB_ADDR addr = 0;
    const tbs_status_t st = find(uuid, &addr);
    if (st == 0) {
        *vob_dbid = kxa_dbid_of(addr);
    } else if (st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_VOB_FIND, kxa_id_text(uuid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_create(const tbs_uuid_t* uuid, const char* name, uint32_t* vob_dbid) {
    kxa_db_trans_write_check();
    db_vob rec{};
    rec.replica_uuid = *uuid;
    rec.vob_ref_cnt = 0;
    rec.vob_node_cnt = 1;
    // Seeding from the clock makes a record that is deleted and created again later start from a
    // newer number, not from a fixed one.
    rec.vob_gen_num = static_cast<uint32_t>(kxa_timestamp().tv_sec);
    rec.vob_root_dir = 0;
    rec.vob_flags = 0;
    size_t len = 0;
    DB_ADDR addr = 0;
    tbs_status_t st = set_name(&rec, name, &len);
    if (st == 0) {
        // The engine refuses a second record with the same key, so no separate search is needed
        // before the insert.
        const int rc = d_fillnew(DB_VOB, &rec, &view_db_task, CURR_DB);
        st = rc == DB_DUPLICATE ? TBS_ST_EEXIST : kxa_eng(rc, "D_FILLNEW", "DB_VOB");
    }
    if (st == 0) {
        // The chain belongs to the record's address, which exists only after the insert. That is
        // why the name is stored in two steps.
        st = kxa_current(&addr, "DB_VOB");
    }
    if (st == 0) {
        // If this fails the new record is already in the database; nothing here removes it, so the
        // caller must not commit.
        st = kxa_text_store_rest(addr, VOB_BYTES_DBA, name, len, VOB_NAME_INLINE);
    }
    if (st == 0) {
        *vob_dbid = kxa_dbid_of(addr);
    } else if (st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_VOB_CREATE, kxa_id_text(uuid).text, name, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_delete(const tbs_uuid_t* uuid) {
    kxa_db_trans_write_check();
    uint32_t dbid = 0;
    // The lookup also makes the record current for the read and the delete below.
    tbs_status_t st = kxa_db_vob_lookup(uuid, &dbid);
    if (st == TBS_ST_NOT_FOUND) {
        return st;
    }
    db_vob rec{};
    if (st == 0) {
        st = kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_VOB");
    }
    // Inodes are counted in vob_ref_cnt, but the root directory is a separate field, so both must
    // be zero.
    if (st == 0 && (rec.vob_ref_cnt != 0 || rec.vob_root_dir != 0)) {
        st = TBS_ST_ENOTEMPTY;
    }
    // The name's chain goes with the record: nothing else would ever free it.
    if (st == 0) {
        st = kxa_db_bytes_delete(rec.vob_bytes_dba);
    }
    if (st == 0) {
        // Deletes whatever record is current, so the VOB record must still be the current one
        // after its chain is gone.
        st = kxa_eng(d_disdel(&view_db_task, CURR_DB), "D_DISDEL", "DB_VOB");
    }
    if (st != 0 && st != TBS_ST_ENOTEMPTY) {
        kxa_eng_say(KXA_ENG_VOB_DELETE, kxa_id_text(uuid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_update(uint32_t vob_dbid, const char* name) {
    kxa_db_trans_write_check();
    const DB_ADDR addr = kxa_addr_of(vob_dbid);
    db_vob rec{};
    size_t len = 0;
    tbs_status_t st = kxa_select_dbid(vob_dbid, DB_VOB, "DB_VOB");
    if (st == 0) {
        st = kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_VOB");
    }
    // Saved now because set_name zeroes the field; afterwards the old chain could no longer be
    // found and freed.
    const DB_ADDR old_chain = rec.vob_bytes_dba;
    if (st == 0) {
        st = set_name(&rec, name, &len);
    }
    if (st == 0) {
        st = kxa_db_bytes_delete(old_chain);
    }
    if (st == 0 && len > size_t(VOB_NAME_INLINE)) {
        // Here the address is known beforehand, so the chain is made first and its address goes
        // into rec. A name of exactly VOB_NAME_INLINE bytes needs no chain.
        st = kxa_db_bytes_create(addr, name + VOB_NAME_INLINE, len - VOB_NAME_INLINE, &rec.vob_bytes_dba);
    }
    if (st == 0) {
        // One write stores the inline part, the length and the new chain address together, so they
        // agree with each other.
        st = kxa_eng(d_recwrite(&rec, &view_db_task, CURR_DB), "D_RECWRITE", "DB_VOB");
    }
    if (st != 0) {
        kxa_eng_say(KXA_ENG_VOB_UPDATE, static_cast<unsigned long>(vob_dbid), name, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_read(const tbs_uuid_t* uuid, size_t size, char* buffer, uint32_t* vob_dbid) {
    kxa_db_trans_read_check();
    DB_ADDR addr = 0;
    db_vob rec{};
    tbs_status_t st = find(uuid, &addr);
    if (st == 0) {
        st = kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_VOB");
    }
    // Set before the buffer is checked, so a caller whose buffer is too small still gets the dbid.
    if (st == 0 && vob_dbid != nullptr) {
        *vob_dbid = kxa_dbid_of(addr);
    }
    if (st == 0 && buffer != nullptr) {
        // For a name of 9 bytes a buffer of 10 is refused and one of 11 accepted.
        if (size_t(rec.vob_name_len) + 1 >= size) {
            st = TBS_ST_ENAMETOOLONG;
        } else {
            // Joins the inline part and the chain by length; the terminator is added separately
            // below.
            st = kxa_text_read(addr, rec.vob_name, VOB_NAME_INLINE, rec.vob_bytes_dba, rec.vob_name_len, buffer);
            if (st == 0) {
                buffer[rec.vob_name_len] = '\0';
            }
        }
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_VOB_READ, kxa_id_text(uuid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_set_setwork_flag(uint32_t vob_dbid, int on) {
    return vob_set_flag(vob_dbid, on, KXA_ENG_VOB_SET_SETWORK);
}

tbs_status_t kxa_db_vob_set_hlink_flag(uint32_t vob_dbid, int on) {
    return vob_set_flag(vob_dbid, on, KXA_ENG_VOB_SET_HLINK);
}

tbs_status_t kxa_db_inventory_vobs(uint32_t cursor, uint32_t mask, int maximum, tbs_uuid_t* uuids, int* count,
                                   uint32_t* next_cursor, int* end) {
    kxa_db_trans_read_check();
    *end = 0;
    *count = 0;
    // The cursor is a plain record address, not a dbid with bit 31.
    int rc = kxa_scan_after(DB_VOB, cursor);
    tbs_status_t st = 0;
    for (;;) {
        if (rc == DB_NOT_FOUND) {
            *end = 1;
            break;
        }
        if (rc != DB_OKAY) {
            st = kxa_engine_err("D_RECNEXT", "DB_VOB", rc);
            break;
        }
        // Tested after the end of the records: with three records and a maximum of 3, the third
        // step finds no more and sets end, so no empty extra call is needed.
        if (*count >= maximum) {
            break;
        }
        DB_ADDR at = 0;
        if ((st = kxa_current(&at, "DB_VOB")) != 0) {
            break;
        }
        // Passes over records already listed when the scan had to start again. This relies on
        // records coming in rising address order.
        if (at > cursor) {
            db_vob rec{};
            if ((st = kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_VOB")) != 0) {
                break;
            }
            // Moves on for filtered records too, so a later call doesn't read them again.
            cursor = at;
            // A mask with only higher bits, such as 4, matches no VOB.
            if (mask == 0 || ((mask & 0x3) != 0 && (rec.vob_flags & kFlagBit) != 0)) {
                uuids[(*count)++] = rec.replica_uuid;
            }
        }
        rc = d_recnext(&view_db_task, CURR_DB);
    }
    *next_cursor = cursor;
    if (st != 0) {
        kxa_eng_say(KXA_ENG_INVENTORY, static_cast<unsigned long>(cursor), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_get_uuid(uint32_t vob_dbid, tbs_uuid_t* uuid) {
    kxa_db_trans_read_check();
    if (vob_dbid == 0) {
        return TBS_ST_NOT_FOUND;
    }
    tbs_status_t st = kxa_select_dbid(vob_dbid, DB_VOB, "DB_VOB");
    if (st == TBS_ST_ESTALE) {
        // A live record of another type is no VOB at all; only a deleted
        // one is stale.
        int type = 0;
        // The selection reports a wrong type and a deleted record alike, so the type is asked for
        // to tell them apart. If it can't be read, the status stays stale.
        if (d_crtype(&type, &view_db_task, CURR_DB) == DB_OKAY && type != DB_VOB) {
            st = TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    db_vob rec{};
    if (st == 0) {
        st = kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_VOB");
    }
    if (st == 0) {
        *uuid = rec.replica_uuid;
    }
    return st;
}

// The reference count and the generation number change in the same caller's transaction, so they
// are kept or undone together.
tbs_status_t kxa_db_vob_add_ref(DB_ADDR vob, uint32_t* gen_num) {
    kxa_db_trans_write_check();
    const tbs_status_t st = count_ref(vob, 1, gen_num);
    if (st != 0) {
        kxa_eng_say(KXA_ENG_VOB_ADD_REF, static_cast<unsigned long>(vob), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_rm_ref(DB_ADDR vob) {
    kxa_db_trans_write_check();
    const tbs_status_t st = count_ref(vob, -1, nullptr);
    if (st != 0) {
        kxa_eng_say(KXA_ENG_VOB_RM_REF, static_cast<unsigned long>(vob), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_vob_dba_uuid(DB_ADDR vob, tbs_uuid_t* uuid) {
    kxa_db_trans_read_check();
    // Takes a record address, not a dbid, and reads just the uuid field instead of the whole
    // record.
    tbs_status_t st = kxa_eng(d_crset(&vob, &view_db_task, CURR_DB), "D_CRSET", "DB_VOB");
    if (st == 0) {
        st = kxa_eng(d_crread(REPLICA_UUID, uuid, &view_db_task, CURR_DB), "D_CRREAD", "REPLICA_UUID");
    }
    if (st != 0) {
        kxa_eng_say(KXA_ENG_VOB_GET_UUID, static_cast<unsigned long>(vob), tbs_strerror(st));
    }
    return st;
}
