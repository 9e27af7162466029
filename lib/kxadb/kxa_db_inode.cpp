// Inodes of view-private objects.
#include "lib/kxadb/kxa_db_inode.h"

#include <algorithm>
#include <cstring>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_cr.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/ks/thread/pfm.h"

namespace {

// The expression texts are those the process's death names.
void check_sid_to_store(const credutl_sid_t& sid, const char* text) {
    // The length counts bytes from the start of the structure, which is why it is held against the
    // whole structure's size: the copies and chains made from an identity begin at its own
    // address.
    if (size_t(sid.length) > sizeof sid) {
        pfm_assert_fail(text, __FILE__, __LINE__);
    }
}

// The file status as the record keeps it, without the identities' chains.
void to_record(const tbs_fstat_db_s& f, db_inode_fstat* r) {
    // Both identities are checked before the record is touched. A longer length would later have
    // the chain code read past the end of the structure.
    check_sid_to_store(f.usid, "(size_t)fstat->usid.length <= sizeof(fstat->usid)");
    check_sid_to_store(f.gsid, "(size_t)fstat->gsid.length <= sizeof(fstat->gsid)");
    *r = db_inode_fstat{};
    r->type = f.type;
    r->mode = f.mode;
    r->nlink = f.nlink;
    r->word = f.spare;
    // The 64-bit size is split into two words: 0x123456789 is kept as 0x23456789 here and 0x1 in
    // size_hi.
    r->size_lo = static_cast<uint32_t>(static_cast<uint64_t>(f.size));
    r->size_hi = static_cast<uint32_t>(static_cast<uint64_t>(f.size) >> 32);
    r->atime_sec = static_cast<uint32_t>(f.atime.tv_sec);
    r->atime_usec = static_cast<uint32_t>(f.atime.tv_usec);
    r->mtime_sec = static_cast<uint32_t>(f.mtime.tv_sec);
    r->mtime_usec = static_cast<uint32_t>(f.mtime.tv_usec);
    r->ctime_sec = static_cast<uint32_t>(f.ctime.tv_sec);
    r->ctime_usec = static_cast<uint32_t>(f.ctime.tv_usec);
    r->xtime_sec = static_cast<uint32_t>(f.xtime.tv_sec);
    r->xtime_usec = static_cast<uint32_t>(f.xtime.tv_usec);
    // The full length is kept, not that of the inline part, so a reader can tell how many bytes
    // have to come from the chain.
    r->usid_len = f.usid.length;
    r->gsid_len = f.gsid.length;
    // Copies what fits inline. Bytes past a short identity stay zero and both chain heads stay 0
    // from the reset above; callers make the chains, as those need the record's address.
    std::memcpy(r->usid, &f.usid, std::min(size_t(f.usid.length), sizeof r->usid));
    std::memcpy(r->gsid, &f.gsid, std::min(size_t(f.gsid.length), sizeof r->gsid));
}

// Reads one identity of the record at owner into *sid.
tbs_status_t read_sid(DB_ADDR owner, const uint8_t* inline_part, DB_ADDR head, uint16_t len, credutl_sid_t* sid,
                      const char* text) {
    // The length comes from the database, so it is checked before that many bytes are written into
    // the caller's structure.
    if (size_t(len) > sizeof *sid) {
        pfm_assert_fail(text, __FILE__, __LINE__);
    }
    *sid = credutl_sid_t{};
    return kxa_text_read(owner, reinterpret_cast<const char*>(inline_part), INODE_SID_INLINE, head, len,
                         reinterpret_cast<char*>(sid));
}

// The file status of the current inode record rec at addr.
tbs_status_t from_record(DB_ADDR addr, const db_inode& rec, tbs_fstat_db_s* f) {
    const db_inode_fstat& r = rec.inode_fstat;
    *f = tbs_fstat_db_s{};
    f->type = r.type;
    f->mode = r.mode;
    f->nlink = r.nlink;
    f->spare = r.word;
    // Both halves are widened as unsigned numbers before they are joined, so a low half with its
    // top bit set does not spill into the high half.
    f->size = static_cast<int64_t>(uint64_t(r.size_lo) | (uint64_t(r.size_hi) << 32));
    // The inode number is not in the record; it follows from the address the record was read at.
    f->ino = kxa_dbid_of(addr);
    // Times are stored as unsigned words and turned back into signed ones: a second count of -1,
    // stored as 0xFFFFFFFF, comes back as -1.
    f->atime = {static_cast<int32_t>(r.atime_sec), static_cast<int32_t>(r.atime_usec)};
    f->mtime = {static_cast<int32_t>(r.mtime_sec), static_cast<int32_t>(r.mtime_usec)};
    f->ctime = {static_cast<int32_t>(r.ctime_sec), static_cast<int32_t>(r.ctime_usec)};
    f->xtime = {static_cast<int32_t>(r.xtime_sec), static_cast<int32_t>(r.xtime_usec)};
    if (tbs_status_t st = read_sid(addr, r.usid, r.usid_bytes_dba, r.usid_len, &f->usid,
                                   "inode_ent.inode_fstat.inode_fstat_usid_len <= sizeof(rtn_fstat->usid)");
        st != 0) {
        return st;
    }
    return read_sid(addr, r.gsid, r.gsid_bytes_dba, r.gsid_len, &f->gsid,
                    "inode_ent.inode_fstat.inode_fstat_gsid_len <= sizeof(rtn_fstat->gsid)");
}

// Makes the chains of identities longer than their inline part for the
// record at owner; their addresses go into r.
tbs_status_t create_sid_chains(DB_ADDR owner, const tbs_fstat_db_s& f, db_inode_fstat* r) {
    // Pairs each identity with the field for its chain's head, so that one loop serves both.
    const struct {
        const credutl_sid_t* sid;
        uint32_t* head;
    } ids[] = {{&f.usid, &r->usid_bytes_dba}, {&f.gsid, &r->gsid_bytes_dba}};
    for (const auto& id : ids) {
        const size_t len = id.sid->length;
        // An identity of exactly INODE_SID_INLINE bytes gets no chain and its head stays as it
        // was; one three bytes longer gets a chain of those three.
        if (len > size_t(INODE_SID_INLINE)) {
            const auto* bytes = reinterpret_cast<const char*>(id.sid);
            if (tbs_status_t st = kxa_db_bytes_create(owner, bytes + INODE_SID_INLINE, len - INODE_SID_INLINE, id.head);
                st != 0) {
                return st;
            }
        }
    }
    return 0;
}

// Reads the inode dbid names into rec (made current).
tbs_status_t read_inode(uint32_t dbid, db_inode* rec) {
    // Selecting comes first because d_recread takes no address: it reads whatever record is
    // current.
    if (tbs_status_t st = kxa_select_dbid(dbid, DB_INODE, "DB_INODE"); st != 0) {
        return st;
    }
    return kxa_eng(d_recread(rec, &view_db_task, CURR_DB), "D_RECREAD", "DB_INODE");
}

// Does the deletion for kxa_db_inode_delete, without messages of its own. The record is read whole
// at the start because its oid, chain heads and VOB address are still needed once the record is
// gone.
tbs_status_t delete_inode(uint32_t dbid, uint32_t session) {
    db_inode rec{};
    if (tbs_status_t st = read_inode(dbid, &rec); st != 0) {
        return st;
    }
    const DB_ADDR addr = kxa_addr_of(dbid);
    // Its directory record goes with all the names in it; the names of the
    // inode in other directories stay, without an object.
    for (;;) {
        // Repeated on each pass, since deleting a directory record may leave another record
        // current, and d_setor takes the current record as the set's owner.
        if (tbs_status_t st = kxa_eng(d_crset(&addr, &view_db_task, CURR_DB), "D_CRSET", "DB_INODE"); st != 0) {
            return st;
        }
        if (tbs_status_t st = kxa_eng(d_setor(INODE_OID_SET, &view_db_task, CURR_DB), "D_SETOR", "INODE_OID_SET");
            st != 0) {
            return st;
        }
        // The search starts again from the owner on each pass, so it does not depend on a member
        // that was just deleted. The loop ends when no directory record is left.
        const tbs_status_t st = kxa_inode_member(DB_DIR, dbid);
        if (st == TBS_ST_NOT_FOUND) {
            break;
        }
        if (st != 0) {
            return st;
        }
        if (tbs_status_t del = kxa_db_dir_delete(dbid); del != 0) {
            return del;
        }
    }
    // The search and the deletions above moved the current record; d_disdel removes whichever is
    // current, so the inode must be selected again first.
    if (tbs_status_t st = kxa_eng(d_crset(&addr, &view_db_task, CURR_DB), "D_CRSET", "DB_INODE"); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_eng(d_disdel(&view_db_task, CURR_DB), "D_DISDEL", "DB_INODE"); st != 0) {
        return st;
    }
    // An oid without a derived object is an ordinary case here and does not stop the deletion.
    if (tbs_status_t st = kxa_db_cr_rm_ref(session, &rec.inode_oid); st != 0 && st != TBS_ST_NOT_FOUND) {
        return st;
    }
    // The heads come from the copy read at the start. A value that fitted inline has head 0, which
    // is passed on like the others.
    for (DB_ADDR chain : {rec.inode_fstat.usid_bytes_dba, rec.inode_fstat.gsid_bytes_dba, rec.inode_text_bytes_dba}) {
        if (tbs_status_t st = kxa_db_bytes_delete(chain); st != 0) {
            return st;
        }
    }
    // A stranded inode has VOB address 0: it gave up its place when it was stranded, so there is
    // nothing to release a second time.
    return rec.inode_vob_dba != 0 ? kxa_db_vob_rm_ref(rec.inode_vob_dba) : 0;
}

// Strictly earlier: equal times give false. The seconds decide first, so {5, 999999} is earlier
// than {6, 0}; this needs microseconds below one million.
bool earlier(const tbs_timeval_t& a, const tbs_timeval_t& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

}  // namespace

// Each step runs only while st is 0, so the first failure skips the rest and reaches the message
// at the end. Nothing here takes back the steps already done; that is left to the caller's
// transaction.
tbs_status_t kxa_db_inode_create(uint32_t vob_dbid, const tbs_oid_t* oid, const tbs_fstat_db_s* fstat, vob_mtype_t kind,
                                 uint32_t* inode_dbid, uint32_t* gen_num) {
    kxa_db_trans_write_check();
    tbs_status_t st = 0;
    DB_ADDR addr = 0;
    db_inode rec{};
    if (!kxa_is_view_dbid(vob_dbid)) {
        st = TBS_ST_VIEW_UNKNOWN_ERR;
    } else {
        rec.inode_vob_dba = kxa_addr_of(vob_dbid);
        rec.inode_oid = *oid;
        to_record(*fstat, &rec.inode_fstat);
        rec.inode_mtype = static_cast<uint32_t>(kind);
        // Taken before the record is made, because the generation number it yields must be in the
        // record when it is filled.
        st = kxa_db_vob_add_ref(rec.inode_vob_dba, &rec.inode_gen_num);
    }
    if (st == 0) {
        const int rc = d_fillnew(DB_INODE, &rec, &view_db_task, CURR_DB);
        // A duplicate key is an expected answer rather than an engine failure, so it gets its own
        // message; the general one at the end follows it.
        if (rc == DB_DUPLICATE) {
            kxa_eng_say(KXA_ENG_INODE_DUPLICATE, kxa_id_text(oid).text);
            st = TBS_ST_EEXIST;
        } else {
            st = kxa_eng(rc, "D_FILLNEW", "DB_INODE");
        }
    }
    if (st == 0) {
        // d_fillnew left the new record current; its address is needed as the owner of the chains
        // and for the dbid returned.
        st = kxa_current(&addr, "DB_INODE");
    }
    if (st == 0) {
        // The part of the identity beyond the inline bytes can be stored only now that the record
        // has an address. The next step does the same for the group.
        st = kxa_text_store_rest(addr, INODE_FSTAT_USID_BYTES_DBA, reinterpret_cast<const char*>(&fstat->usid),
                                 fstat->usid.length, INODE_SID_INLINE);
    }
    if (st == 0) {
        st = kxa_text_store_rest(addr, INODE_FSTAT_GSID_BYTES_DBA, reinterpret_cast<const char*>(&fstat->gsid),
                                 fstat->gsid.length, INODE_SID_INLINE);
    }
    if (st == 0) {
        // The outputs are set before the last step, so they may hold values even when the call
        // fails; the status has to be looked at first.
        if (inode_dbid != nullptr) {
            *inode_dbid = kxa_dbid_of(addr);
        }
        if (gen_num != nullptr) {
            *gen_num = rec.inode_gen_num;
        }
        st = kxa_db_cr_add_ref(nullptr, oid);
        if (st == TBS_ST_NOT_FOUND) {
            st = 0;  // no derived object has this oid
        }
    }
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_INODE_CREATE, kxa_id_text(oid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_read(uint32_t inode_dbid, uint32_t* gen_num, tbs_oid_t* oid, tbs_fstat_db_s* fstat,
                               vob_mtype_t* kind, uint32_t* vob_dbid) {
    kxa_db_trans_read_check();
    db_inode rec{};
    tbs_status_t st = read_inode(inode_dbid, &rec);
    // Done before the other outputs, as reading the chains can still fail: after a failure none of
    // the others has been written, though *fstat may be partly filled. A null fstat saves those
    // reads.
    if (st == 0 && fstat != nullptr) {
        st = from_record(kxa_addr_of(inode_dbid), rec, fstat);
    }
    if (st == 0) {
        if (gen_num != nullptr) {
            *gen_num = rec.inode_gen_num;
        }
        if (oid != nullptr) {
            *oid = rec.inode_oid;
        }
        if (kind != nullptr) {
            *kind = static_cast<vob_mtype_t>(rec.inode_mtype);
        }
        if (vob_dbid != nullptr) {
            *vob_dbid = kxa_dbid_of(rec.inode_vob_dba);
        }
    } else if (st != TBS_ST_ESTALE) {
        kxa_eng_say(KXA_ENG_INODE_READ, static_cast<unsigned long>(inode_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_read_text(uint32_t inode_dbid, char* buffer, size_t size) {
    kxa_db_trans_read_check();
    db_inode rec{};
    tbs_status_t st = read_inode(inode_dbid, &rec);
    // Tested before anything is written to the buffer. A text of 10 bytes is refused with a size
    // of 11 and accepted with 12; a size of 0 is refused for any text.
    if (st == 0 && size_t(rec.inode_text_len) + 1 >= size) {
        st = TBS_ST_ENAMETOOLONG;
    }
    if (st == 0) {
        st = kxa_text_read(kxa_addr_of(inode_dbid), rec.inode_text, INODE_TEXT_INLINE, rec.inode_text_bytes_dba,
                           rec.inode_text_len, buffer);
    }
    if (st == 0) {
        // The terminator is not part of the stored text or its length, so it is added here.
        buffer[rec.inode_text_len] = '\0';
    } else if (st != TBS_ST_ESTALE) {
        kxa_eng_say(KXA_ENG_INODE_READ, static_cast<unsigned long>(inode_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_write_text(uint32_t inode_dbid, const char* text) {
    kxa_db_trans_write_check();
    const size_t len = std::strlen(text);
    db_inode rec{};
    // The length is kept in 16 bits, where 65536 would become 0, so a longer text is refused
    // before the record is read or changed.
    tbs_status_t st = len > KXA_TEXT_MAX ? TBS_ST_ENAMETOOLONG : read_inode(inode_dbid, &rec);
    if (st == 0) {
        // The old chain goes while its head is still known; once the head is overwritten, nothing
        // in the record would lead to it.
        st = kxa_db_bytes_delete(rec.inode_text_bytes_dba);
    }
    if (st == 0) {
        rec.inode_text_bytes_dba = 0;
        rec.inode_text_len = static_cast<uint16_t>(len);
        // Clears the inline part so that a shorter text leaves no tail of the old one. A text that
        // fills it has no terminator there; the length marks its end.
        std::memset(rec.inode_text, 0, sizeof rec.inode_text);
        std::memcpy(rec.inode_text, text, std::min(len, sizeof rec.inode_text));
        if (len > size_t(INODE_TEXT_INLINE)) {
            // Made before the record is written, so that the new head goes out in the same write
            // as the length and the inline part.
            st = kxa_db_bytes_create(kxa_addr_of(inode_dbid), text + INODE_TEXT_INLINE, len - INODE_TEXT_INLINE,
                                     &rec.inode_text_bytes_dba);
        }
    }
    if (st == 0) {
        // Writes over the current record, so the inode that read_inode selected must still be
        // current after the chain calls.
        st = kxa_eng(d_recwrite(&rec, &view_db_task, CURR_DB), "D_RECWRITE", "DB_INODE");
    }
    if (st != 0 && st != TBS_ST_ESTALE && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_INODE_WRITE_TEXT, static_cast<unsigned long>(inode_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* inode_dbid) {
    kxa_db_trans_read_check();
    // Answered before the dbid check, so that 0 gives a silent "not found" instead of an error
    // with a message.
    if (vob_dbid == 0) {
        return TBS_ST_NOT_FOUND;
    }
    tbs_status_t st = 0;
    DB_ADDR addr = 0;
    if (!kxa_is_view_dbid(vob_dbid)) {
        st = TBS_ST_VIEW_UNKNOWN_ERR;
    } else {
        // The index holds VOB addresses, not dbids, so the dbid is converted before the search.
        const kxa_inode_key key{kxa_addr_of(vob_dbid), *oid};
        const int rc = d_keyfind(INODE_KEY, &key, &view_db_task, CURR_DB);
        st = rc == DB_NOT_FOUND ? TBS_ST_NOT_FOUND : kxa_eng(rc, "D_KEYFIND", "INODE_KEY");
    }
    if (st == 0) {
        st = kxa_current(&addr, "DB_INODE");
    }
    if (st == 0) {
        *inode_dbid = kxa_dbid_of(addr);
    } else if (st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_INODE_LOOKUP, kxa_id_text(oid).text, tbs_strerror(st));
    }
    return st;
}

// Reads and writes the INODE_FSTAT field alone, which is how the rest of the record stays as it
// is.
tbs_status_t kxa_db_inode_rewrite(uint32_t inode_dbid, const tbs_fstat_db_s* fstat) {
    kxa_db_trans_write_check();
    tbs_status_t st = 0;
    db_inode_fstat now{};
    db_inode_fstat stored{};
    if (!kxa_is_view_dbid(inode_dbid)) {
        st = TBS_ST_VIEW_UNKNOWN_ERR;
    } else {
        // Converted before the database is touched, so an identity that is too long ends the
        // process with nothing changed yet.
        to_record(*fstat, &now);
        st = kxa_select_dbid(inode_dbid, DB_INODE, "DB_INODE");
    }
    if (st == 0) {
        // The old status is read for its two chain heads; the chains must be deleted before the
        // write below replaces those heads.
        st = kxa_eng(d_crread(INODE_FSTAT, &stored, &view_db_task, CURR_DB), "D_CRREAD", "INODE_FSTAT");
    }
    if (st == 0) {
        st = kxa_db_bytes_delete(stored.usid_bytes_dba);
    }
    if (st == 0) {
        st = kxa_db_bytes_delete(stored.gsid_bytes_dba);
    }
    if (st == 0) {
        // Fills the new heads into now, so it has to come before now is written.
        st = create_sid_chains(kxa_addr_of(inode_dbid), *fstat, &now);
    }
    if (st == 0) {
        st = kxa_eng(d_crwrite(INODE_FSTAT, &now, &view_db_task, CURR_DB), "D_CRWRITE", "INODE_FSTAT");
    }
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_INODE_REWRITE, static_cast<unsigned long>(inode_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_set_oid(uint32_t inode_dbid, const tbs_oid_t* new_oid, vob_mtype_t kind, uint32_t session) {
    kxa_db_trans_write_check();
    db_inode rec{};
    tbs_status_t st = read_inode(inode_dbid, &rec);
    // Saved before the record's oid is replaced, as the old derived object is released by it
    // further down. After a failed read it is all zero and not used.
    const tbs_oid_t old_oid = rec.inode_oid;
    if (st == 0) {
        if (new_oid != nullptr) {
            rec.inode_oid = *new_oid;
        }
        rec.inode_mtype = static_cast<uint32_t>(kind);
        const tbs_timeval_t now = kxa_timestamp();
        rec.inode_fstat.ctime_sec = static_cast<uint32_t>(now.tv_sec);
        rec.inode_fstat.ctime_usec = static_cast<uint32_t>(now.tv_usec);
        // The record is written before any reference moves, so a duplicate oid is refused while
        // both derived objects are still as they were.
        const int rc = d_recwrite(&rec, &view_db_task, CURR_DB);
        st = rc == DB_DUPLICATE ? TBS_ST_EEXIST : kxa_eng(rc, "D_RECWRITE", "DB_INODE");
    }
    // Giving the inode the oid it already has changes no references; just the kind and ctime were
    // written.
    if (st == 0 && new_oid != nullptr && std::memcmp(new_oid, &old_oid, sizeof old_oid) != 0) {
        st = kxa_db_cr_rm_ref(session, &old_oid);
        // The old oid may have had no derived object, which must not keep the new one from being
        // referenced. Any other failure skips the add and is returned.
        if (st == 0 || st == TBS_ST_NOT_FOUND) {
            st = kxa_db_cr_add_ref(nullptr, new_oid);
        }
        if (st == TBS_ST_NOT_FOUND) {
            st = 0;
        }
    }
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_INODE_SET_OID, static_cast<unsigned long>(inode_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_delete(uint32_t inode_dbid, uint32_t session) {
    kxa_db_trans_write_check();
    // Unlike the read calls, a stale dbid is reported here too.
    const tbs_status_t st = delete_inode(inode_dbid, session);
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_INODE_DELETE, static_cast<unsigned long>(inode_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_inventory(uint32_t vob_dbid, const tbs_oid_t* cursor, uint32_t* dbids, int maximum,
                                    int same_vob, int* count) {
    kxa_db_trans_read_check();
    *count = 0;
    const kxa_inode_key key{kxa_addr_of(vob_dbid), *cursor};
    // Not finding the cursor's own key leaves the scan where it would be.
    if (int rc = d_keyfind(INODE_KEY, &key, &view_db_task, CURR_DB); rc != DB_OKAY && rc != DB_NOT_FOUND) {
        return kxa_engine_err("D_KEYFIND", "INODE_KEY", rc);
    }
    // A count below maximum on success means the scan came to its end; a count equal to it means
    // there may be more, and the caller can go on from the last inode's oid.
    while (*count < maximum) {
        // Steps to the key after the current position, so an inode at the cursor itself is not
        // listed again.
        const int rc = d_keynext(INODE_KEY, &view_db_task, CURR_DB);
        if (rc == DB_NOT_FOUND) {
            break;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_KEYNEXT", "INODE_KEY", rc);
        }
        uint32_t vob = 0;
        // Reads the VOB address alone from the record the key led to, to tell whether the scan has
        // left the VOB.
        if (int r = d_crread(INODE_VOB_DBA, &vob, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CRREAD", "DB_INODE", r);
        }
        if (same_vob && vob != vob_dbid) {
            break;
        }
        DB_ADDR addr = 0;
        if (tbs_status_t st = kxa_current(&addr, "DB_INODE"); st != 0) {
            return st;
        }
        dbids[(*count)++] = kxa_dbid_of(addr);
    }
    return 0;
}

tbs_status_t kxa_db_mark_inode_stranded(uint32_t inode_dbid, const tbs_timeval_t* when) {
    kxa_db_trans_write_check();
    db_inode rec{};
    tbs_status_t st = read_inode(inode_dbid, &rec);
    // An inode that is already stranded has no VOB to release; it just gets the new time. The
    // derived object's reference is left alone and is released when the inode is deleted.
    if (st == 0 && rec.inode_vob_dba != 0) {
        DB_ADDR* saved = nullptr;
        int size = 0;
        // Releasing the VOB's reference works on other records, while d_recwrite below needs the
        // inode to be current, so the current position is saved here and restored after it.
        st = kxa_eng(d_rdcurr(&saved, &size, &view_db_task), "D_RDCURR", "DB_INODE");
        if (st == 0) {
            st = kxa_db_vob_rm_ref(rec.inode_vob_dba);
            // Restored even when the release failed; in that case the release's status is kept
            // rather than this one.
            if (int rc = d_wrcurr(saved, &view_db_task); rc != DB_OKAY && st == 0) {
                st = kxa_engine_err("D_WRCURR", "DB_INODE", rc);
            }
        }
    }
    if (st == 0) {
        rec.inode_vob_dba = 0;
        rec.inode_fstat.xtime_sec = static_cast<uint32_t>(when->tv_sec);
        rec.inode_fstat.xtime_usec = static_cast<uint32_t>(when->tv_usec);
        // Address 0 moves the inode to the key (0, oid), which another stranded inode with the
        // same oid may already hold; that gives TBS_ST_EEXIST.
        const int rc = d_recwrite(&rec, &view_db_task, CURR_DB);
        st = rc == DB_DUPLICATE ? TBS_ST_EEXIST : kxa_eng(rc, "D_RECWRITE", "DB_INODE");
    }
    if (st != 0) {
        kxa_eng_say(KXA_ENG_MARK_STRANDED);
    }
    return st;
}

void kxa_db_fix_dir_modtime(const tbs_timeval_t* vob_time, tbs_timeval_t* t) {
    const tbs_timeval_t now = kxa_timestamp();
    // A VOB time equal to now does not count as ahead. On this path the old *t is not looked at,
    // so the result may be earlier than it.
    if (vob_time == nullptr || !earlier(now, *vob_time)) {
        *t = now;
        return;
    }
    if (imsg_should_trace("kxagent_engine_db", 1)) {
        imsg_print(IMSG_KIND_INFO, "fixing up mtime due to futuristic VOB\n", -1);
    }
    if (earlier(*t, *vob_time)) {
        *t = *vob_time;
    }
    // The added microsecond puts the result after both times. With now at {50, 0}, *t {90, 0} and
    // a VOB time of {100, 999999}, *t becomes {100, 999999} and the carry makes it {101, 0}.
    if (++t->tv_usec >= 1000000) {
        t->tv_usec -= 1000000;
        ++t->tv_sec;
    }
}
