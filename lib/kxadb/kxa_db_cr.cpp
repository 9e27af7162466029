// Configuration records and derived objects.
#include "lib/kxadb/kxa_db_cr.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_crs.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/ks/file/fileutl_crc.h"

namespace {

bool cr_is_null(const tbs_oid_t& oid) { return std::memcmp(&oid, &TBS_OID_NULL, sizeof oid) == 0; }

// Gives the failure messages an oid to name even when the list is empty and oids[0] may not be
// read.
const tbs_oid_t* first_or_null(const tbs_oid_t* oids, int count) { return count > 0 ? oids : &TBS_OID_NULL; }

// Takes len bytes of the config-record file from the smallest free extent
// that holds them.
tbs_status_t allocate(uint32_t len, uint32_t* offset) {
    // CR_FREE_LEN is in length order, so an exact match is tried first and, failing that,
    // d_keynext gives the next longer extent. With free lengths 100 and 300, a request for 200
    // gets the 300.
    int rc = d_keyfind(CR_FREE_LEN, &len, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        rc = d_keynext(CR_FREE_LEN, &view_db_task, CURR_DB);
    }
    if (rc == DB_NOT_FOUND) {
        // None is large enough: the message names the largest.
        rc = d_keylast(CR_FREE_LEN, &view_db_task, CURR_DB);
    }
    // Stays at length 0 when there is no free extent at all, so the length test below fails and
    // reports 0 available. This needs len > 0, which create ensures by asking for no space when
    // the length is 0.
    db_cr_free extent{};
    if (rc == DB_OKAY) {
        if (int r = d_recread(&extent, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_CR_FREE", r);
        }
    } else if (rc != DB_NOT_FOUND) {
        return kxa_engine_err("D_KEYNEXT", "CR_FREE_LEN", rc);
    }
    if (extent.cr_free_len < len) {
        kxa_eng_say(KXA_ENG_CR_NO_SPACE, static_cast<long>(extent.cr_free_len), static_cast<long>(len));
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    *offset = extent.cr_free_offset;
    // The front of the extent is used and the rest stays free: 200 bytes from the 300 at offset
    // 500 leave 100 at offset 700. An extent that is used up is deleted, so none of length 0 is
    // stored.
    extent.cr_free_offset += len;
    extent.cr_free_len -= len;
    if (extent.cr_free_len == 0) {
        return kxa_eng(d_disdel(&view_db_task, CURR_DB), "D_DISDEL", "DB_CR_FREE");
    }
    return kxa_eng(d_recwrite(&extent, &view_db_task, CURR_DB), "D_RECWRITE", "DB_CR_FREE");
}

// Writes the compressed record at its place in the file. The file is outside the database
// transaction, so an abort frees the extent again but leaves the bytes, which then lie in free
// space.
tbs_status_t write_bytes(uint32_t offset, const tbs_cr_compressed_t& ccr, int sync) {
    const int fd = kxa_db_g.db_cr_file_fd;
    int err = fd < 0 ? EBADF : 0;
    for (size_t done = 0; err == 0 && done < ccr.length;) {
        const ssize_t n = pwrite(fd, ccr.bytes + done, ccr.length - done, off_t(offset) + off_t(done));
        // A short write goes on from done: after 1000 of 4096 bytes the next call writes 3096 at
        // offset + 1000. A return of 0 counts as EIO, as retrying it could loop forever.
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
        } else {
            done += size_t(n);
        }
    }
    if (err == 0 && sync && fsync(fd) != 0) {
        err = errno;
    }
    if (err == 0) {
        return 0;
    }
    kxa_eng_say(KXA_ENG_CR_WRITE_IO, KXA_CR_FILE_NAME, static_cast<unsigned long>(offset),
                static_cast<long>(ccr.length), kxa_db_errtext(err));
    return TBS_ST_VIEW_UNKNOWN_ERR;
}

// Returns the extent {offset, len} to the free space, as one extent with the
// free extents that touch it.
tbs_status_t give_back(uint32_t offset, uint32_t len) {
    db_cr_free next{};
    // The extent that starts where this one ends is looked for first. With {0, 100} and {300, 50}
    // free, giving back {100, 200} takes in the one at 300 for a length of 250, then the one at 0,
    // and stores {0, 350}.
    const uint32_t end = offset + len;
    int rc = d_keyfind(CR_FREE_OFFSET, &end, &view_db_task, CURR_DB);
    if (rc == DB_OKAY) {
        if (int r = d_recread(&next, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_CR_FREE", r);
        }
        len += next.cr_free_len;
        if (int r = d_disdel(&view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_DISDEL", "DB_CR_FREE", r);
        }
    } else if (rc != DB_NOT_FOUND) {
        return kxa_engine_err("D_KEYFIND", "CR_FREE_OFFSET", rc);
    }
    // The extent before it in offset order, from where offset would be.
    rc = d_keyfind(CR_FREE_OFFSET, &offset, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        rc = d_keyprev(CR_FREE_OFFSET, &view_db_task, CURR_DB);
    } else if (rc == DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", "CR_FREE_OFFSET", DB_DUPLICATE);  // the extent was free already
    }
    if (rc == DB_OKAY) {
        db_cr_free prev{};
        if (int r = d_recread(&prev, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_CR_FREE", r);
        }
        if (prev.cr_free_offset + prev.cr_free_len == offset) {
            offset = prev.cr_free_offset;
            len += prev.cr_free_len;
            if (int r = d_disdel(&view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_DISDEL", "DB_CR_FREE", r);
            }
        }
    } else if (rc != DB_NOT_FOUND) {
        return kxa_engine_err("D_KEYPREV", "CR_FREE_OFFSET", rc);
    }
    const db_cr_free merged{len, offset};
    return kxa_eng(d_fillnew(DB_CR_FREE, &merged, &view_db_task, CURR_DB), "D_FILLNEW", "DB_CR_FREE");
}

// Deletes the current DB_CR with its derived objects, VOB references and lists, releases the
// records those lists name and frees its file space. It does not look at CR_PARENT_REF_CNT: the
// callers decide that the record has to go. *addr is handed out for the failure message.
tbs_status_t discon(DB_ADDR* addr) {
    db_cr rec{};
    if (tbs_status_t st = kxa_current(addr, "DB_CR"); st != 0) {
        return st;
    }
    // Read up front, as cr_offset and cr_len are needed after the record itself is deleted.
    if (int rc = d_recread(&rec, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_RECREAD", "DB_CR", rc);
    }
    for (int set : {SUB_DO_SET, DO_OID_SET, UNELEVATED_CR_SET}) {
        if (int rc = d_setor(set, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_SETOR", "DB_CR", rc);
        }
    }
    // The derived objects go first, so that a list that names one of them
    // finds nothing to release.
    if (tbs_status_t st = kxa_delete_members(DO_OID_SET, "DO_OID_SET", "DB_DO"); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_delete_members(UNELEVATED_CR_SET, "UNELEVATED_CR_SET", "DB_UNELEVATED_REF"); st != 0) {
        return st;
    }
    for (;;) {
        // The search starts over with d_findfm because the list just handled has been deleted,
        // which makes the next one the first.
        const int rc = d_findfm(SUB_DO_SET, &view_db_task, CURR_DB);
        if (rc == DB_END_OF_SET) {
            break;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_FINDFM", "SUB_DO_SET", rc);
        }
        db_sub_do sub{};
        if (int r = d_recread(&sub, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_SUB_DO", r);
        }
        for (const tbs_oid_t& oid : sub.sub_do_oids) {
            if (!cr_is_null(oid)) {
                // May come back into discon when this was the last reference to the used record.
                // kxa_db_cr_rm_ref puts the currency back, so SUB_DO_SET still belongs to this
                // record and the list is still current for the d_disdel below.
                if (tbs_status_t st = kxa_db_cr_rm_ref(0, &oid); st != 0) {
                    return st;
                }
            }
        }
        if (int r = d_disdel(&view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_DISDEL", "DB_SUB_DO", r);
        }
    }
    if (int rc = d_crset(addr, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", "DB_CR", rc);
    }
    if (int rc = d_disdel(&view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_DISDEL", "DB_CR", rc);
    }
    // A record of length 0 was given no extent by create, so there is nothing to return.
    return rec.cr_len != 0 ? give_back(rec.cr_offset, rec.cr_len) : 0;
}

// Stores the bytes, the DB_CR, its derived objects and then the lists of what it used. Nothing is
// undone on failure, so a non-zero status can leave part of this in the transaction, for the
// caller to abort.
tbs_status_t create(const tbs_oid_t* oids, const tbs_uuid_t* vob_uuids, int count, const tbs_oid_t* sub_oids,
                    int sub_count, const tbs_cr_compressed_t& ccr, int sync, int keep_going) {
    if (count < 1 || sub_count < 0) {
        return TBS_ST_EINVAL;
    }
    db_cr rec{};
    fileutl_crc_buffer(ccr.bytes, ccr.length, &rec.cr_crc);
    rec.cr_format = ccr.format_version;
    rec.cr_len = ccr.length;
    if (ccr.length != 0) {
        if (tbs_status_t st = allocate(ccr.length, &rec.cr_offset); st != 0) {
            return st;
        }
        if (tbs_status_t st = write_bytes(rec.cr_offset, ccr, sync); st != 0) {
            return st;
        }
    }
    DB_ADDR addr = 0;
    if (int rc = d_fillnew(DB_CR, &rec, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_FILLNEW", "DB_CR", rc);
    }
    if (tbs_status_t st = kxa_current(&addr, "DB_CR"); st != 0) {
        return st;
    }
    for (int set : {DO_OID_SET, SUB_DO_SET, UNELEVATED_CR_SET}) {
        if (int rc = d_setor(set, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_SETOR", "DB_CR", rc);
        }
    }
    uint32_t existing = 0;
    for (int i = 0; i < count; ++i) {
        const db_do d{vob_uuids[i], oids[i], 0};
        // DB_DUPLICATE means that the oid already belongs to a stored record or comes twice in
        // this list. The DB_CR made above is still there when this returns.
        if (int rc = d_fillnew(DB_DO, &d, &view_db_task, CURR_DB); rc == DB_DUPLICATE) {
            return TBS_ST_EEXIST;
        } else if (rc != DB_OKAY) {
            return kxa_engine_err("D_FILLNEW", "DB_DO", rc);
        }
        // Has to come before the lookups below, as d_connect adds whatever record is current, here
        // the DB_DO just made.
        if (int rc = d_connect(DO_OID_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_CONNECT", "DO_OID_SET", rc);
        }
        uint32_t vob = 0;
        uint32_t inode = 0;
        if (tbs_status_t st = kxa_db_vob_lookup(&vob_uuids[i], &vob); st != 0) {
            return st;
        }
        // Counts the derived objects that have an inode. With three oids of which two have one,
        // keep_going leads to a count of 2; without it the third ends the call with
        // TBS_ST_NOT_FOUND. A failed VOB lookup ends it either way.
        const tbs_status_t st = kxa_db_inode_lookup(vob, &oids[i], &inode);
        if (st == 0) {
            ++existing;
        } else if (st != TBS_ST_NOT_FOUND || !keep_going) {
            return st;
        }
    }
    if (int rc = d_crset(&addr, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", "DB_CR", rc);
    }
    // Written before the lists are made: a used oid may belong to this same record, and a later
    // write would wipe out the reference that kxa_db_cr_add_ref adds to the count.
    if (int rc = d_crwrite(CR_PARENT_REF_CNT, &existing, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRWRITE", "CR_PARENT_REF_CNT", rc);
    }
    // The derived objects this one used, as the first derived object of
    // each one's record, 14 to a list; unknown ones take no slot.
    for (int i = 0; i < sub_count;) {
        db_sub_do list{};
        int filled = 0;
        for (; filled < SUB_DO_OID_SLOTS && i < sub_count; ++i) {
            // Moves the owner of DO_OID_SET to the used record but leaves SUB_DO_SET alone, so the
            // list is still connected to the new record. An oid given twice takes two slots and
            // two references, which discon releases one by one.
            const tbs_status_t st = kxa_db_cr_add_ref(&list.sub_do_oids[filled], &sub_oids[i]);
            if (st == 0) {
                ++filled;
            } else if (st != TBS_ST_NOT_FOUND) {
                return st;
            }
        }
        if (filled == 0) {
            continue;
        }
        if (int rc = d_fillnew(DB_SUB_DO, &list, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_FILLNEW", "DB_SUB_DO", rc);
        }
        if (int rc = d_connect(SUB_DO_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_CONNECT", "SUB_DO_SET", rc);
        }
    }
    return 0;
}

// Makes the record of the first stored oid of the list the current owner of
// DO_OID_SET (its derived object the current member): 1002 for none.
tbs_status_t find_record(const tbs_oid_t* oids, int count) {
    for (int i = 0; i < count; ++i) {
        const int rc = d_keyfind(DO_OID, &oids[i], &view_db_task, CURR_DB);
        if (rc == DB_NOT_FOUND) {
            continue;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_KEYFIND", "DO_OID", rc);
        }
        // The owner is set from the derived object while the current record stays the DB_DO, so a
        // caller that wants the DB_CR itself follows with d_setro.
        return kxa_eng(d_setmr(DO_OID_SET, &view_db_task, CURR_DB), "D_SETMR", "DO_OID_SET");
    }
    return TBS_ST_NOT_FOUND;
}

// Makes the record's VOB references current (found) and finds uuid among
// them; *found tells whether it is there (then the current member).
tbs_status_t find_vob_ref(const tbs_uuid_t* uuid, bool* found) {
    *found = false;
    // Takes the owner from DO_OID_SET, so find_record has to run first. The owner stays set when
    // uuid is not found, which lets kxa_db_cr_add_vob_ref connect a new reference at once.
    if (int rc = d_setoo(UNELEVATED_CR_SET, DO_OID_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETOO", "UNELEVATED_CR_SET", rc);
    }
    int rc = d_findfm(UNELEVATED_CR_SET, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_findnm(UNELEVATED_CR_SET, &view_db_task, CURR_DB)) {
        db_unelevated_ref ref{};
        if (int r = d_recread(&ref, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_UNELEVATED_REF", r);
        }
        if (std::memcmp(&ref.unelevated_vob_uuid, uuid, sizeof *uuid) == 0) {
            *found = true;
            return 0;
        }
    }
    return rc == DB_END_OF_SET ? 0 : kxa_engine_err("D_FINDNM", "UNELEVATED_CR_SET", rc);
}

// Drops one reference to the record of oid. With a session the drop is put off: the derived object
// is marked as held and release_session does the real drop later. With session 0 the count goes
// down now, and the last reference deletes the record.
tbs_status_t rm_ref(uint32_t session, const tbs_oid_t* oid) {
    const int rc = d_keyfind(DO_OID, oid, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        return 0;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", "DO_OID", rc);
    }
    if (session != 0) {
        uint32_t held = 0;
        if (int r = d_crread(DO_SESSION_HOLD, &held, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CRREAD", "DO_SESSION_HOLD", r);
        }
        // One hold stands for one dropped reference, so a second request, from this or another
        // session, changes nothing.
        if (held != 0) {
            return 0;
        }
        if (int r = d_crwrite(DO_SESSION_HOLD, &session, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CRWRITE", "DO_SESSION_HOLD", r);
        }
        // The hold is an optional key, stored by hand once the field has its value. Derived
        // objects without a hold are not in this index, so release_session meets just the held
        // ones.
        return kxa_eng(d_keystore(DO_SESSION_HOLD, &view_db_task, CURR_DB), "D_KEYSTORE", "DO_SESSION_HOLD");
    }
    if (int r = d_setmr(DO_OID_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
        return kxa_engine_err("D_SETMR", "DO_OID_SET", r);
    }
    if (int r = d_setro(DO_OID_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
        return kxa_engine_err("D_SETRO", "DO_OID_SET", r);
    }
    uint32_t refs = 0;
    if (int r = d_crread(CR_PARENT_REF_CNT, &refs, &view_db_task, CURR_DB); r != DB_OKAY) {
        return kxa_engine_err("D_CRREAD", "CR_PARENT_REF_CNT", r);
    }
    // A count of 0 also deletes the record, as subtracting from it would wrap the unsigned value
    // to 4294967295. A count of 3 goes to 2.
    if (refs <= 1) {
        return kxa_db_cr_discon();
    }
    --refs;
    return kxa_eng(d_crwrite(CR_PARENT_REF_CNT, &refs, &view_db_task, CURR_DB), "D_CRWRITE", "CR_PARENT_REF_CNT");
}

// Carries out the drops that rm_ref put off for one session, or for every session when session is
// 0.
tbs_status_t release_session(uint32_t session) {
    int rc = d_keyfind(DO_SESSION_HOLD, &session, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        if (session != 0) {
            return 0;
        }
        // Session 0 has no key of its own, as rm_ref stores keys for other values only, so this
        // moves to the lowest session that holds something.
        rc = d_keynext(DO_SESSION_HOLD, &view_db_task, CURR_DB);
    }
    for (;; rc = d_keynext(DO_SESSION_HOLD, &view_db_task, CURR_DB)) {
        if (rc == DB_NOT_FOUND) {
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_KEYNEXT", "DO_SESSION_HOLD", rc);
        }
        db_do d{};
        if (int r = d_recread(&d, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_DO", r);
        }
        // The keys are in session order, so the first key of another session ends the run. With
        // two holds of 7 and one of 9, session 7 releases two and stops at the 9.
        if (session != 0 && d.do_session_hold != session) {
            return 0;
        }
        // The key is removed while the field still has the session number, as the engine finds the
        // key by the field's value.
        if (int r = d_keydel(DO_SESSION_HOLD, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_KEYDEL", "DO_SESSION_HOLD", r);
        }
        // The hold is over: a derived object still marked held would have
        // every later session's release of it dropped, and its record kept
        // for good.
        const uint32_t none = 0;
        if (int r = d_crwrite(DO_SESSION_HOLD, &none, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CRWRITE", "DO_SESSION_HOLD", r);
        }
        if (tbs_status_t st = kxa_db_cr_rm_ref(0, &d.do_oid); st != 0) {
            return st;
        }
    }
}

tbs_status_t fsck() {
    int rc = d_recfrst(DB_CR, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
        uint32_t refs = 0;
        long vobs = 0;
        if (int r = d_crread(CR_PARENT_REF_CNT, &refs, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CRREAD", "CR_PARENT_REF_CNT", r);
        }
        if (int r = d_setor(UNELEVATED_CR_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_SETOR", "UNELEVATED_CR_SET", r);
        }
        if (int r = d_members(UNELEVATED_CR_SET, &vobs, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_MEMBERS", "UNELEVATED_CR_SET", r);
        }
        // A record goes when its count is 0 or when it has no VOB reference. One fresh from create
        // has no VOB reference yet, so kxa_db_cr_add_vob_ref has to run before this check does.
        if (refs == 0 || vobs == 0) {
            if (tbs_status_t st = kxa_db_cr_discon(); st != 0) {
                return st;
            }
        }
    }
    return rc == DB_NOT_FOUND ? 0 : kxa_engine_err("D_RECNEXT", "DB_CR", rc);
}

tbs_status_t get_dos(uint32_t* cursor, vob_mtype_t kind, const tbs_uuid_t* vob_uuid, int maximum, tbs_oid_t* oids,
                     uint32_t* dbids, uint32_t* nlinks, int* count, int* end) {
    uint32_t vob = 0;
    if (tbs_status_t st = kxa_db_vob_lookup(vob_uuid, &vob); st != 0) {
        return st;
    }
    for (int rc = kxa_scan_after(DB_DO, *cursor);; rc = d_recnext(&view_db_task, CURR_DB)) {
        if (rc == DB_NOT_FOUND) {
            *end = 1;
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_RECNEXT", "DB_DO", rc);
        }
        DB_ADDR at = 0;
        if (tbs_status_t st = kxa_current(&at, "DB_DO"); st != 0) {
            return st;
        }
        // Addresses up to the cursor were handled by an earlier call. The cursor then moves on for
        // records of other VOBs or kinds too, so the next call does not look at them again.
        if (at <= *cursor) {
            continue;
        }
        *cursor = at;
        db_do d{};
        if (int r = d_recread(&d, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_DO", r);
        }
        if (std::memcmp(&d.do_vob_uuid, vob_uuid, sizeof *vob_uuid) != 0) {
            continue;
        }
        uint32_t inode = 0;
        tbs_fstat_db_s fstat{};
        vob_mtype_t inode_kind = 0;
        if (tbs_status_t st = kxa_db_inode_lookup(vob, &d.do_oid, &inode); st != 0) {
            return st;
        }
        if (tbs_status_t st = kxa_db_inode_read(inode, nullptr, nullptr, &fstat, &inode_kind, nullptr); st != 0) {
            return st;
        }
        if (inode_kind == kind) {
            oids[*count] = d.do_oid;
            dbids[*count] = inode;
            nlinks[*count] = fstat.nlink;
            // Tested after storing, so maximum must be at least 1 and the arrays must hold that
            // many. A full batch leaves *end at 0 even if nothing follows; the next call then
            // gives no entries and sets *end.
            if (++*count >= maximum) {
                return 0;
            }
        }
    }
}

// Rewrites every record of rectype whose uuid at offset is old with new.
template <typename Rec>
tbs_status_t move_uuids(int rectype, const char* name, tbs_uuid_t Rec::*field, const tbs_uuid_t& old_uuid,
                        const tbs_uuid_t& new_uuid) {
    int rc = d_recfrst(rectype, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
        Rec rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", name, r);
        }
        if (std::memcmp(&(rec.*field), &old_uuid, sizeof old_uuid) == 0) {
            rec.*field = new_uuid;
            if (int r = d_recwrite(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_RECWRITE", name, r);
            }
        }
    }
    return rc == DB_NOT_FOUND ? 0 : kxa_engine_err("D_RECNEXT", name, rc);
}

// In a write transaction of its own: finds the VOB of old_uuid, lets move
// work on the rest, then gives the VOB record new_uuid.
template <typename Move>
tbs_status_t rename_vob(const tbs_uuid_t* old_uuid, const tbs_uuid_t* new_uuid, Move move) {
    tbs_status_t st = kxa_db_trans_start(1);
    if (st != 0) {
        return st;
    }
    DB_ADDR vob = 0;
    db_vob rec{};
    const int rc = d_keyfind(REPLICA_UUID, old_uuid, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        st = TBS_ST_NOT_FOUND;
    } else if ((st = kxa_eng(rc, "D_KEYFIND", "REPLICA_UUID")) == 0 && (st = kxa_current(&vob, "DB_VOB")) == 0) {
        st = kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_VOB");
    }
    if (st == 0) {
        st = move();
    }
    if (st == 0) {
        // The move may have left another record current, so the VOB is selected again by the
        // address taken before it.
        st = kxa_eng(d_crset(&vob, &view_db_task, CURR_DB), "D_CRSET", "DB_VOB");
    }
    if (st == 0) {
        rec.replica_uuid = *new_uuid;
        const int r = d_recwrite(&rec, &view_db_task, CURR_DB);
        // DB_DUPLICATE means that another VOB already has new_uuid. The abort below then also
        // undoes the uuids that move has rewritten.
        st = r == DB_DUPLICATE ? TBS_ST_EEXIST : kxa_eng(r, "D_RECWRITE", "DB_VOB");
    }
    if (st == 0) {
        st = kxa_db_trans_end(1);
    } else {
        kxa_db_trans_abort(1);
    }
    return st;
}

// An unknown VOB, a database that needs recovery and a read-only one are left to the caller
// without a message, while a new_uuid already in use is reported.
void report_rename(tbs_status_t st) {
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_CHANGE_VOB_OID, tbs_strerror(st));
    }
}

}  // namespace

tbs_status_t kxa_db_cr_create(const tbs_oid_t* oids, const tbs_uuid_t* vob_uuids, int count, const tbs_oid_t* sub_oids,
                              int sub_count, const tbs_cr_compressed_t* ccr, int sync, int keep_going) {
    kxa_db_trans_write_check();
    const tbs_status_t st = create(oids, vob_uuids, count, sub_oids, sub_count, *ccr, sync, keep_going);
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_EEXIST) {
        kxa_eng_say(KXA_ENG_CR_CREATE, kxa_id_text(first_or_null(oids, count)).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_cr_get(const tbs_oid_t* oids, int count, tbs_cr_compressed_t** ccr) {
    kxa_db_trans_read_check();
    tbs_status_t st = count <= 0 ? TBS_ST_EINVAL : find_record(oids, count);
    if (st == 0) {
        // kxa_db_cr_read is passed no oid, so the DB_CR has to be the current record; find_record
        // left the derived object current.
        st = kxa_eng(d_setro(DO_OID_SET, &view_db_task, CURR_DB), "D_SETRO", "DO_OID_SET");
    }
    if (st == 0) {
        st = kxa_db_cr_read(ccr);
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_CR_GET, kxa_id_text(first_or_null(oids, count)).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_cr_add_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid) {
    kxa_db_trans_write_check();
    bool found = false;
    tbs_status_t st = count <= 0 ? TBS_ST_EINVAL : find_record(oids, count);
    if (st == 0) {
        st = find_vob_ref(vob_uuid, &found);
    }
    if (st == 0 && found) {
        st = TBS_ST_EEXIST;
    }
    if (st == 0) {
        // find_vob_ref has left the record as owner of UNELEVATED_CR_SET, so the new reference can
        // be made and connected without another search. CR_PARENT_REF_CNT is not touched.
        const db_unelevated_ref ref{*vob_uuid};
        st = kxa_eng(d_fillnew(DB_UNELEVATED_REF, &ref, &view_db_task, CURR_DB), "D_FILLNEW", "DB_UNELEVATED_REF");
    }
    if (st == 0) {
        st = kxa_eng(d_connect(UNELEVATED_CR_SET, &view_db_task, CURR_DB), "D_CONNECT", "UNELEVATED_CR_SET");
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_EEXIST) {
        kxa_eng_say(KXA_ENG_CR_ADD_VOB_REF, kxa_id_text(first_or_null(oids, count)).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_cr_rm_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid) {
    kxa_db_trans_write_check();
    bool found = false;
    long left = 0;
    tbs_status_t st = count <= 0 ? TBS_ST_EINVAL : find_record(oids, count);
    if (st == 0) {
        st = find_vob_ref(vob_uuid, &found);
    }
    if (st == 0 && !found) {
        st = TBS_ST_NOT_FOUND;
    }
    if (st == 0) {
        st = kxa_eng(d_disdel(&view_db_task, CURR_DB), "D_DISDEL", "DB_UNELEVATED_REF");
    }
    if (st == 0) {
        st = kxa_eng(d_members(UNELEVATED_CR_SET, &left, &view_db_task, CURR_DB), "D_MEMBERS", "UNELEVATED_CR_SET");
    }
    // The last VOB reference takes the whole record with it, whatever CR_PARENT_REF_CNT says.
    // d_setro makes the DB_CR current, as kxa_db_cr_discon works on the current record.
    if (st == 0 && left == 0) {
        st = kxa_eng(d_setro(UNELEVATED_CR_SET, &view_db_task, CURR_DB), "D_SETRO", "UNELEVATED_CR_SET");
        if (st == 0) {
            st = kxa_db_cr_discon();
        }
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_CR_RM_VOB_REF, kxa_id_text(first_or_null(oids, count)).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_cr_add_ref(tbs_oid_t* first_do, const tbs_oid_t* oid) {
    kxa_db_trans_write_check();
    const int rc = d_keyfind(DO_OID, oid, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        return TBS_ST_NOT_FOUND;
    }
    tbs_status_t st = kxa_eng(rc, "D_KEYFIND", "DO_OID");
    uint32_t refs = 0;
    if (st == 0) {
        st = kxa_eng(d_setmr(DO_OID_SET, &view_db_task, CURR_DB), "D_SETMR", "DO_OID_SET");
    }
    // The count is read and written through the set's owner, so the DB_CR need not become the
    // current record.
    if (st == 0) {
        st = kxa_eng(d_csoread(DO_OID_SET, CR_PARENT_REF_CNT, &refs, &view_db_task, CURR_DB), "D_CSOREAD",
                     "CR_PARENT_REF_CNT");
    }
    if (st == 0) {
        ++refs;
        st = kxa_eng(d_csowrite(DO_OID_SET, CR_PARENT_REF_CNT, &refs, &view_db_task, CURR_DB), "D_CSOWRITE",
                     "CR_PARENT_REF_CNT");
    }
    // The derived objects of one record share its count, so the first member's oid can stand for
    // them: asked for the second of two, the caller gets the first. create keeps this oid in its
    // lists; a caller with no use for it passes null.
    if (st == 0 && first_do != nullptr) {
        st = kxa_eng(d_findfm(DO_OID_SET, &view_db_task, CURR_DB), "D_FINDFM", "DO_OID_SET");
        if (st == 0) {
            st = kxa_eng(d_crread(DO_OID, first_do, &view_db_task, CURR_DB), "D_CRREAD", "DO_OID");
        }
    }
    if (st != 0) {
        kxa_eng_say(KXA_ENG_CR_ADD_REF, kxa_id_text(oid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_cr_rm_ref(uint32_t session, const tbs_oid_t* oid) {
    kxa_db_trans_write_check();
    DB_ADDR* saved = nullptr;
    int size = 0;
    // The callers go on with their own positions afterwards, discon with its lists and
    // release_session with its scan, so the currency is saved here and written back even when
    // rm_ref fails. The first error is the one returned.
    if (int rc = d_rdcurr(&saved, &size, &view_db_task); rc != DB_OKAY) {
        const tbs_status_t st = kxa_engine_err("D_RDCURR", "DO_OID", rc);
        kxa_eng_say(KXA_ENG_CR_RM_REF, kxa_id_text(oid).text, tbs_strerror(st));
        return st;
    }
    tbs_status_t st = rm_ref(session, oid);
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_CR_RM_REF, kxa_id_text(oid).text, tbs_strerror(st));
    }
    if (int rc = d_wrcurr(saved, &view_db_task); rc != DB_OKAY) {
        const tbs_status_t err = kxa_engine_err("D_WRCURR", "DO_OID", rc);
        if (st == 0) {
            st = err;
        }
    }
    return st;
}

tbs_status_t kxa_db_cr_rm_build_session(uint32_t session) {
    kxa_db_trans_write_check();
    const tbs_status_t st = release_session(session);
    if (st != 0) {
        kxa_eng_say(KXA_ENG_CR_RM_BUILD_SESSION, static_cast<unsigned>(session), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_cr_discon() {
    kxa_db_trans_write_check();
    DB_ADDR addr = 0;
    const tbs_status_t st = discon(&addr);
    if (st != 0) {
        kxa_eng_say(KXA_ENG_CR_DISCON, static_cast<unsigned long>(addr), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_fsck_crs() {
    kxa_db_trans_write_check();
    const tbs_status_t st = fsck();
    if (st != 0) {
        kxa_eng_say(KXA_ENG_FSCK_CRS, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_get_dos(uint32_t cursor, vob_mtype_t kind, const tbs_uuid_t* vob_uuid, int maximum, tbs_oid_t* oids,
                            uint32_t* dbids, uint32_t* nlinks, int* count, uint32_t* next_cursor, int* end) {
    kxa_db_trans_read_check();
    *end = 0;
    *count = 0;
    // Kept for the message, as get_dos moves cursor on. After a failure *next_cursor may therefore
    // lie past the start, and the count of 0 drops the entries found so far.
    const uint32_t from = cursor;
    const tbs_status_t st = get_dos(&cursor, kind, vob_uuid, maximum, oids, dbids, nlinks, count, end);
    *next_cursor = cursor;
    if (st != 0) {
        *end = 1;
        *count = 0;
        kxa_eng_say(KXA_ENG_GET_DOS, static_cast<unsigned long>(from), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dos_found(const tbs_oid_t* oids, int count, int* flags) {
    kxa_db_trans_read_check();
    for (int i = 0; i < count; ++i) {
        const int rc = d_keyfind(DO_OID, &oids[i], &view_db_task, CURR_DB);
        if (rc != DB_OKAY && rc != DB_NOT_FOUND) {
            const tbs_status_t st = kxa_engine_err("D_KEYFIND", "DO_OID", rc);
            kxa_eng_say(KXA_ENG_DOS_FOUND, kxa_id_text(&oids[i]).text, tbs_strerror(st));
            return st;
        }
        flags[i] = rc == DB_OKAY ? 1 : 0;
    }
    return 0;
}

tbs_status_t kxa_db_change_vob_oid(const tbs_uuid_t* old_uuid, const tbs_uuid_t* new_uuid) {
    // Derived objects and VOB references carry the VOB's uuid themselves, so they change in the
    // same transaction as the VOB record. A derived object left with old_uuid would be passed over
    // by kxa_db_get_dos when asked for new_uuid.
    const tbs_status_t st = rename_vob(old_uuid, new_uuid, [&] {
        tbs_status_t s = move_uuids(DB_DO, "DB_DO", &db_do::do_vob_uuid, *old_uuid, *new_uuid);
        if (s == 0) {
            s = move_uuids(DB_UNELEVATED_REF, "DB_UNELEVATED_REF", &db_unelevated_ref::unelevated_vob_uuid, *old_uuid,
                           *new_uuid);
        }
        return s;
    });
    report_rename(st);
    return st;
}

tbs_status_t kxa_db_reparent_replica_uuid(const tbs_uuid_t* old_uuid, const tbs_uuid_t* new_uuid) {
    // The move does nothing here: derived objects and VOB references that carry old_uuid keep it,
    // and just the VOB record changes.
    const tbs_status_t st = rename_vob(old_uuid, new_uuid, [] { return tbs_status_t(0); });
    report_rename(st);
    return st;
}
