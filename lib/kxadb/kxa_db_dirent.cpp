// View-private directories and their names.
#include "lib/kxadb/kxa_db_dirent.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_vob.h"

namespace {

// What a name has stored for the object and state of a found entry.
struct entry_found {
    // Filled only after the whole name has matched; an unsuccessful look-up leaves it 0.
    DB_ADDR addr = 0;
    // Overwritten by each candidate that lookup reads, so after TBS_ST_NOT_FOUND it may hold
    // another name with the same hash or a neighbouring key.
    db_dir_ent rec{};
    // Stays 0 for a name that exists without an object. That is a successful look-up, not a
    // missing name.
    uint32_t obj = 0;
    // The reported form of the state, worked out from the stored bits and from whether the name
    // has an object. It is not the value to write back to the record.
    uint32_t state = 0;
};

// Whether the current entry names an object (is a member of an inode's
// INODE_OID_SET); when it does, it becomes that set's current member.
tbs_status_t entry_has_object(bool* has) {
    *has = false;
    // The engine answers 1 here for "not a member", which is an ordinary result, so it is
    // separated from real failures before the DB_OKAY test.
    const int rc = d_ismember(INODE_OID_SET, &view_db_task, CURR_DB);
    if (rc == 1) {
        return 0;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_ISMEMBER", "INODE_OID_SET", rc);
    }
    *has = true;
    // Setting the member also sets the owner it belongs to, so callers can follow with d_csoget,
    // d_csoread or d_setro on this set and reach the object's inode.
    return kxa_eng(d_setmr(INODE_OID_SET, &view_db_task, CURR_DB), "D_SETMR", "INODE_OID_SET");
}

// The current entry's object: the owner of its INODE_OID_SET, if it is a
// member of one (its dbid, 0 when it is not).
tbs_status_t entry_object(uint32_t* obj) {
    *obj = 0;
    // Without a membership the set still points at whatever was current before, so the owner must
    // not be read unless has is true.
    bool has = false;
    if (tbs_status_t st = entry_has_object(&has); st != 0 || !has) {
        return st;
    }
    DB_ADDR owner = 0;
    if (int r = d_csoget(INODE_OID_SET, &owner, &view_db_task, CURR_DB); r != DB_OKAY) {
        return kxa_engine_err("D_CSOGET", "INODE_OID_SET", r);
    }
    *obj = kxa_dbid_of(owner);
    return 0;
}

// Finds a name by directory and hash and leaves its record current, with DIR_ENT_SET positioned on
// it. The deleting, connecting and field-writing code relies on that position and does not look
// the entry up again.
tbs_status_t lookup(uint32_t dir_dbid, const char* name, entry_found* e) {
    if (!kxa_is_view_dbid(dir_dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const size_t len = std::strlen(name);
    // The key holds a hash rather than the name, so a key hit is just a candidate. Different names
    // in one directory may share a key.
    const kxa_dir_ent_key key{kxa_addr_of(dir_dbid), kxa_db_hash_name(name)};
    bool first = true;
    // The walk starts at the first key with this hash and steps through its neighbours, so
    // colliding names are tried one after another.
    for (int rc = d_keyfind(DIR_ENT_KEY, &key, &view_db_task, CURR_DB);;
         rc = d_keynext(DIR_ENT_KEY, &view_db_task, CURR_DB)) {
        if (rc == DB_NOT_FOUND) {
            return TBS_ST_NOT_FOUND;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err(first ? "D_KEYFIND" : "D_KEYNEXT", "DIR_ENT_KEY", rc);
        }
        first = false;
        if (int r = d_recread(&e->rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_DIR_ENT", r);
        }
        // The keys are ordered, so the first record with another directory or hash means that all
        // candidates have been seen. Without this test the walk would run on into other
        // directories.
        if (e->rec.dir_ent_dir_dba != key.dir || e->rec.dir_ent_hash != key.hash) {
            return TBS_ST_NOT_FOUND;
        }
        // The length is compared first, so a name that is just the beginning of a longer one
        // cannot match. At most DIR_ENT_NAME_INLINE bytes are compared here because the record
        // holds no more of the name.
        if (e->rec.dir_ent_name_len != len ||
            std::memcmp(e->rec.dir_ent_name, name, std::min(len, size_t(DIR_ENT_NAME_INLINE))) != 0) {
            continue;
        }
        // For a longer name the rest lies in a separate byte chain. A name 5 bytes over the inline
        // size has its last 5 bytes compared here, and a difference there moves on to the next
        // candidate.
        if (len > size_t(DIR_ENT_NAME_INLINE)) {
            int result = 0;
            if (tbs_status_t st = kxa_db_bytes_cmp(e->rec.dir_ent_bytes_dba, name + DIR_ENT_NAME_INLINE,
                                                   len - DIR_ENT_NAME_INLINE, &result);
                st != 0) {
                return st;
            }
            if (result != 0) {
                continue;
            }
        }
        break;
    }
    if (tbs_status_t st = kxa_current(&e->addr, "DB_DIR_ENT"); st != 0) {
        return st;
    }
    // This also makes the entry's directory the current owner of DIR_ENT_SET.
    if (int rc = d_setmr(DIR_ENT_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETMR", "DIR_ENT_SET", rc);
    }
    if (tbs_status_t st = entry_object(&e->obj); st != 0) {
        return st;
    }
    // Comes after entry_object because the reported state depends on whether an object was found.
    e->state = kxa_name_state_word(e->rec.dir_ent_name_state, e->obj != 0);
    return 0;
}

// As kxa_db_dir_entry_lookup, with the entry's record.
tbs_status_t lookup_reported(uint32_t dir_dbid, const char* name, entry_found* e) {
    // An absent name is a normal answer, for example when create_entry checks that a name is free,
    // so it is returned without a message.
    const tbs_status_t st = lookup(dir_dbid, name, e);
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_DIR_ENTRY_LOOKUP, name, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

// Goes from the inode to its DB_DIR record and makes that record the owner of DIR_ENT_SET.
// Afterwards the set can be walked, counted or connected to without naming the directory again.
tbs_status_t find_dir(uint32_t dir_dbid) {
    if (!kxa_is_view_dbid(dir_dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const DB_ADDR inode = kxa_addr_of(dir_dbid);
    if (int rc = d_csoset(INODE_OID_SET, &inode, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CSOSET", "INODE_OID_SET", rc);
    }
    // INODE_OID_SET holds both the names that enter an inode and, for a directory, its DB_DIR
    // record, so the member has to be picked by record type. An inode without a DB_DIR ends here.
    if (tbs_status_t st = kxa_inode_member(DB_DIR, dir_dbid); st != 0) {
        return st;
    }
    return kxa_eng(d_setor(DIR_ENT_SET, &view_db_task, CURR_DB), "D_SETOR", "DIR_ENT_SET");
}

// Adds a name, or gives an object to a name that has none. Both paths must reach the end with the
// entry as the current record, because the final d_connect takes no address. The state argument is
// stored just for a new name.
tbs_status_t create_entry(uint32_t vob_dbid, uint32_t dir_dbid, const char* name, uint32_t obj_dbid, uint32_t state,
                          uint32_t* cookie) {
    entry_found e;
    tbs_status_t st = lookup_reported(dir_dbid, name, &e);
    // A name that already has an object is refused, even if it is the same object.
    if (st == 0 && e.obj != 0) {
        return TBS_ST_EEXIST;
    }
    if (st == 0) {
        // The name exists without an object: it receives this one and keeps
        // its place (and cookie) in the directory.
    } else if (st != TBS_ST_NOT_FOUND) {
        return st;
    } else {
        const size_t len = std::strlen(name);
        // Checked after the look-up, so an overlong name that is not present fails before a record
        // is made.
        if (len > KXA_TEXT_MAX) {
            return TBS_ST_ENAMETOOLONG;
        }
        db_dir_ent& rec = e.rec;
        // The failed look-up may have left a colliding entry's fields in rec, which would
        // otherwise be stored under the new name.
        rec = db_dir_ent{};
        rec.dir_ent_dir_dba = kxa_addr_of(dir_dbid);
        rec.dir_ent_vob_dba = kxa_addr_of(vob_dbid);
        rec.dir_ent_hash = kxa_db_hash_name(name);
        rec.dir_ent_name_state = kxa_name_state_store(state);
        rec.dir_ent_name_len = static_cast<uint16_t>(len);
        // Copies just the part that fits in the record; kxa_text_store_rest adds what is left once
        // the record has an address.
        std::memcpy(rec.dir_ent_name, name, std::min(len, size_t(DIR_ENT_NAME_INLINE)));
        // Makes this directory the owner of DIR_ENT_SET, which both d_findlm and d_connect below
        // use. It also stops the creation if the directory has no DB_DIR record, before anything
        // is stored.
        if ((st = kxa_db_dir_lookup(dir_dbid)) != 0) {
            return st;
        }
        // The new offset is one more than that of the set's last member, so offsets rise along the
        // set and readdir can resume by comparing them. With names at 2, 3 and 4, removing 3
        // leaves a gap and the next name gets 5.
        const int rc = d_findlm(DIR_ENT_SET, &view_db_task, CURR_DB);
        if (rc == DB_END_OF_SET) {
            // The first name of an empty directory gets offset 2, and so the cookie
            // KXA_COOKIE_BASE + 2.
            rec.dir_ent_offset = 2;
        } else if (rc != DB_OKAY) {
            return kxa_engine_err("D_FINDLM", "DIR_ENT_SET", rc);
        } else {
            uint32_t last = 0;
            if (int r = d_crread(DIR_ENT_OFFSET, &last, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_CRREAD", "DIR_ENT_OFFSET", r);
            }
            rec.dir_ent_offset = last + 1;
        }
        if (int r = d_fillnew(DB_DIR_ENT, &rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_FILLNEW", "DB_DIR_ENT", r);
        }
        // The address is known only once d_fillnew has made the record, and the byte chain needs
        // it.
        if ((st = kxa_current(&e.addr, "DB_DIR_ENT")) != 0) {
            return st;
        }
        if (int r = d_connect(DIR_ENT_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CONNECT", "DIR_ENT_SET", r);
        }
        if ((st = kxa_text_store_rest(e.addr, DIR_ENT_BYTES_DBA, name, len, DIR_ENT_NAME_INLINE)) != 0) {
            return st;
        }
    }
    // Set for a reused name as well, which reports the cookie it already had.
    if (cookie != nullptr) {
        *cookie = e.rec.dir_ent_offset + KXA_COOKIE_BASE;
    }
    // A name may be stored without an object. If it already existed without one, nothing has
    // changed by this point.
    if (obj_dbid == 0) {
        return 0;
    }
    // The name is already stored here, so on an error it is the caller's transaction that has to
    // take it back.
    if (!kxa_is_view_dbid(obj_dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const DB_ADDR obj = kxa_addr_of(obj_dbid);
    // Changes the set's owner but not the current record, so d_connect joins the name entry to
    // this object.
    if (int rc = d_csoset(INODE_OID_SET, &obj, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CSOSET", "INODE_OID_SET", rc);
    }
    return kxa_eng(d_connect(INODE_OID_SET, &view_db_task, CURR_DB), "D_CONNECT", "INODE_OID_SET");
}

// Works on the current record, which the caller must have positioned on a DB_DIR_ENT. With
// unlink_only the name stays and just loses its object; otherwise the name and its byte chain are
// removed. The object's inode is left alone in both cases, including its link count.
tbs_status_t delete_entry(bool unlink_only) {
    if (unlink_only) {
        // Only a name that has an object can lose it; a white-out made a
        // white-out again is left as it is.
        bool has = false;
        if (tbs_status_t st = entry_has_object(&has); st != 0 || !has) {
            return st;
        }
        // The record stays in DIR_ENT_SET with its offset, so create_entry can later fill the same
        // place with another object.
        const int rc = d_discon(INODE_OID_SET, &view_db_task, CURR_DB);
        // DB_END_OF_SET counts as success here.
        return rc == DB_END_OF_SET ? 0 : kxa_eng(rc, "D_DISCON", "INODE_OID_SET");
    }
    // The chain's address is held in the record, so it is read and the chain deleted before the
    // record goes. The other order would leave the bytes with nothing pointing to them.
    DB_ADDR chain = 0;
    if (int rc = d_crread(DIR_ENT_BYTES_DBA, &chain, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRREAD", "DIR_ENT_BYTES_DBA", rc);
    }
    if (tbs_status_t st = kxa_db_bytes_delete(chain); st != 0) {
        return st;
    }
    // Takes the entry out of both DIR_ENT_SET and INODE_OID_SET before deleting it.
    return kxa_eng(d_disdel(&view_db_task, CURR_DB), "D_DISDEL", "DB_DIR_ENT");
}

// Stores the version and element oids of a hijacked name. Two null oids clear them.
tbs_status_t set_hijack(uint32_t dir_dbid, const char* name, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid) {
    entry_found e;
    if (tbs_status_t st = lookup_reported(dir_dbid, name, &e); st != 0) {
        return st;
    }
    // Both oids must be null to count as clearing. One null oid beside a real one is treated as
    // setting.
    const bool clearing = std::memcmp(ver_oid, &TBS_OID_NULL, sizeof *ver_oid) == 0 &&
                          std::memcmp(elem_oid, &TBS_OID_NULL, sizeof *elem_oid) == 0;
    // Setting needs the hijack state to be on the name already, so the state is set first.
    // Clearing is allowed in either state, so the two steps can be undone in any order.
    if ((e.state & KXA_NAME_STATE_HIJACK) == 0 && !clearing) {
        return TBS_ST_EINVAL;
    }
    e.rec.dir_ent_hijack_oid = *ver_oid;
    e.rec.dir_ent_hijack_elem = *elem_oid;
    // Rewrites the whole record from the copy that lookup read, so the other fields keep their
    // values.
    if (int rc = d_recwrite(&e.rec, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_RECWRITE", "DB_DIR_ENT", rc);
    }
    // A key already stored is moved by the rewrite.
    return kxa_eng(d_keystore(DIR_ENT_HIJACK_VER, &view_db_task, CURR_DB), "D_KETSTORE", "DIR_ENT_HIJACK_VER");
}

// Writes one readdir record for the current entry rec at addr into out.
tbs_status_t put_readdir_entry(DB_ADDR addr, const db_dir_ent& rec, char* out, size_t size) {
    // These stay 0 for a name without an object, and a reader of the buffer sees a zero dbid and
    // kind.
    uint32_t obj = 0;
    uint32_t kind = 0;
    const uint32_t cookie = rec.dir_ent_offset + KXA_COOKIE_BASE;
    const uint16_t len = rec.dir_ent_name_len;
    // Padding and other bytes that are not written below reach the caller as zeros.
    std::memset(out, 0, size);
    if (tbs_status_t st = kxa_text_read(addr, rec.dir_ent_name, DIR_ENT_NAME_INLINE, rec.dir_ent_bytes_dba, len,
                                        out + KXA_READDIR_ENTRY_HEAD);
        st != 0) {
        return st;
    }
    if (tbs_status_t st = entry_object(&obj); st != 0) {
        return st;
    }
    if (obj != 0) {
        // Reads through the owner that entry_object has just made current. With no object that
        // owner would belong to some earlier entry, hence the test on obj.
        if (int rc = d_csoread(INODE_OID_SET, INODE_MTYPE, &kind, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_CSOREAD", "INODE_MTYPE", rc);
        }
    }
    const uint32_t state = kxa_name_state_word(rec.dir_ent_name_state, obj != 0);
    // The fields are copied bytewise, so an entry need not start at an address aligned for its
    // fields.
    std::memcpy(out + offsetof(view_db_readdir_entry, dbid), &obj, sizeof obj);
    std::memcpy(out + offsetof(view_db_readdir_entry, mtype), &kind, sizeof kind);
    std::memcpy(out + offsetof(view_db_readdir_entry, cookie), &cookie, sizeof cookie);
    std::memcpy(out + offsetof(view_db_readdir_entry, state), &state, sizeof state);
    std::memcpy(out + offsetof(view_db_readdir_entry, name_len), &len, sizeof len);
    return 0;
}

// Fills the buffer with the names after a cookie. The position is carried by the cookie alone, so
// a call depends on no earlier one, and a cookie still works after its name has been deleted.
tbs_status_t read_dir(uint32_t dir_dbid, uint32_t cookie, char* buffer, size_t size, size_t* used, int* end) {
    if (tbs_status_t st = kxa_db_dir_lookup(dir_dbid); st != 0) {
        return st;
    }
    // Cookies below the first name's, and those past 0x7FFFFFFF, read from
    // the start.
    const uint32_t after =
        static_cast<int32_t>(cookie) < static_cast<int32_t>(KXA_COOKIE_BASE) ? 0 : cookie - KXA_COOKIE_BASE;
    // Each call walks from the first name and skips what was delivered before, so the cost of a
    // late call grows with the size of the directory.
    int rc = d_findfm(DIR_ENT_SET, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_findnm(DIR_ENT_SET, &view_db_task, CURR_DB)) {
        db_dir_ent rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_DIR_ENT", r);
        }
        // The cookie names the last entry received, so equality is skipped too: KXA_COOKIE_BASE +
        // 3 resumes with offset 4.
        if (rec.dir_ent_offset <= after) {
            continue;
        }
        const size_t need = kxa_db_entry_size(KXA_READDIR_ENTRY_HEAD, rec.dir_ent_name_len);
        // The entry must be strictly smaller than the space left: with 40 bytes left, one of 40 is
        // held back. The subtraction cannot wrap because used grows only by sizes that passed this
        // test.
        if (need >= size - *used) {
            // A full buffer ends the call normally with end still 0. If not even one entry fits,
            // an error is returned, since an empty result without end would make the caller ask
            // for the same cookie again and again.
            return *used == 0 ? TBS_ST_ENAMETOOLONG : 0;
        }
        DB_ADDR addr = 0;
        if (tbs_status_t st = kxa_current(&addr, "DB_DIR_ENT"); st != 0) {
            return st;
        }
        if (tbs_status_t st = put_readdir_entry(addr, rec, buffer + *used, need); st != 0) {
            return st;
        }
        *used += need;
    }
    // Reaching the end of the set is the one normal way out of the loop; an empty directory takes
    // it at once.
    if (rc != DB_END_OF_SET) {
        return kxa_engine_err("D_FINDNM", "DIR_ENT_SET", rc);
    }
    *end = 1;
    return 0;
}

// Creates the name and keeps both inodes' attributes in step with it. The two fstat arguments are
// outputs as well: they are read from the database, changed and written back, so the caller ends
// up with the stored values.
tbs_status_t link_name(uint32_t dir_dbid, const char* name, uint32_t obj_dbid, uint32_t state,
                       tbs_fstat_db_s* dir_fstat, tbs_fstat_db_s* obj_fstat, int keep_times,
                       const tbs_timeval_t* vob_time, uint32_t* cookie) {
    if (!kxa_is_view_dbid(dir_dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const size_t len = std::strlen(name);
    // Accepts names of 1 to 255 bytes.
    if (len >= 256) {
        return TBS_ST_ENAMETOOLONG;
    }
    if (len == 0) {
        return TBS_ST_EINVAL;
    }
    uint32_t vob_dbid = 0;
    // The directory's own inode supplies the VOB, so the name is recorded under the same VOB as
    // its directory.
    if (tbs_status_t st = kxa_db_inode_read(dir_dbid, nullptr, nullptr, dir_fstat, nullptr, &vob_dbid); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_dir_entry_create(vob_dbid, dir_dbid, name, obj_dbid, state, cookie); st != 0) {
        return st;
    }
    // A directory's size is kept as a sum over its names: a name of 3 bytes adds 46.
    dir_fstat->size += int64_t(len) + 43;
    if (obj_dbid != 0) {
        if (tbs_status_t st = kxa_db_inode_read(obj_dbid, nullptr, nullptr, obj_fstat, nullptr, nullptr); st != 0) {
            return st;
        }
        // A subdirectory counts as one more link to its parent, as is usual on Unix.
        if (obj_fstat->type == TBS_FTYPE_DIR) {
            ++dir_fstat->nlink;
        }
        // The object's count follows the number of names that enter it, so whoever removes a name
        // has to lower it; kxa_db_dir_entry_delete does not.
        ++obj_fstat->nlink;
        if (!keep_times) {
            obj_fstat->ctime = kxa_timestamp();
        }
        if (tbs_status_t st = kxa_db_inode_rewrite(obj_dbid, obj_fstat); st != 0) {
            return st;
        }
    }
    if (!keep_times) {
        // The modification time is adjusted against the VOB's time, and the change time takes the
        // same value, so the two agree after a link.
        kxa_db_fix_dir_modtime(vob_time, &dir_fstat->mtime);
        dir_fstat->ctime = dir_fstat->mtime;
    }
    // The directory is written last, after its size, link count and times have all been settled in
    // dir_fstat.
    return kxa_db_inode_rewrite(dir_dbid, dir_fstat);
}

// The inventory's walk: every name in slot order, or the names of one
// directory in hash order.
struct inventory_walk {
    // Chooses what the cursor means: a name hash in a one-directory walk, otherwise a record
    // address. A cursor must therefore be continued with the same kind of request.
    bool one_dir = false;
    DB_ADDR dir = 0;  // the directory of a one-directory walk
    // The starting point, which is itself excluded. It keeps its value during the walk while the
    // caller tracks progress separately.
    uint32_t cursor = 0;
    bool first = true;

    // The next name, made current, with its cursor value: DB_NOT_FOUND at
    // the end; other statuses are engine failures.
    int next(uint32_t* at) {
        if (one_dir) {
            if (first) {
                first = false;
                // This only positions the key. A missing key is no error, because d_keynext then
                // gives the first one after that place. This also lets a walk resume when the name
                // at the cursor has been deleted.
                const kxa_dir_ent_key key{dir, cursor};
                if (int rc = d_keyfind(DIR_ENT_KEY, &key, &view_db_task, CURR_DB);
                    rc != DB_OKAY && rc != DB_NOT_FOUND) {
                    return rc;
                }
            }
            if (int rc = d_keynext(DIR_ENT_KEY, &view_db_task, CURR_DB); rc != DB_OKAY) {
                return rc;
            }
            // The step may have gone past the directory's last key into the next directory, which
            // appears only in the key itself.
            kxa_dir_ent_key key{};
            if (int rc = d_keyread(&key, &view_db_task); rc != DB_OKAY) {
                return rc;
            }
            if (key.dir != dir) {
                return DB_NOT_FOUND;
            }
            *at = key.hash;
            return DB_OKAY;
        }
        for (;;) {
            int rc;
            if (first) {
                first = false;
                // The scan may begin at or before the cursor, so the address test below decides
                // what counts as new.
                rc = kxa_scan_after(DB_DIR_ENT, cursor);
            } else {
                rc = d_recnext(&view_db_task, CURR_DB);
            }
            if (rc != DB_OKAY) {
                return rc;
            }
            DB_ADDR addr = 0;
            if (int r = d_crget(&addr, &view_db_task, CURR_DB); r != DB_OKAY) {
                return r;
            }
            // Addresses at or below the cursor were handled by an earlier call and are passed
            // over.
            if (addr > cursor) {
                *at = addr;
                return DB_OKAY;
            }
        }
    }
};

// Lists names with their directory, VOB, object and class. A null VOB uuid or directory oid
// matches anything. The quick walk by key is possible only when both are given, since an oid is
// looked up within a VOB; otherwise all names are visited and filtered.
tbs_status_t take_inventory(uint32_t* cursor, const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, uint32_t mask,
                            size_t size, char* buffer, size_t* used, int* end) {
    const bool any_vob = std::memcmp(vob_uuid, &TBS_UUID_NULL, sizeof *vob_uuid) == 0;
    const bool any_dir = std::memcmp(dir_oid, &TBS_OID_NULL, sizeof *dir_oid) == 0;
    uint32_t vob_dbid = 0;
    inventory_walk walk;
    walk.cursor = *cursor;
    if (!any_vob) {
        tbs_status_t st = kxa_db_vob_lookup(vob_uuid, &vob_dbid);
        if (st == 0 && !any_dir) {
            uint32_t dir_dbid = 0;
            st = kxa_db_inode_lookup(vob_dbid, dir_oid, &dir_dbid);
            walk.one_dir = true;
            walk.dir = kxa_addr_of(dir_dbid);
        }
        // An unknown VOB or directory gives an empty, finished listing rather than an error.
        if (st == TBS_ST_NOT_FOUND) {
            *end = 1;
            return 0;
        }
        if (st != 0) {
            return st;
        }
    }
    for (;;) {
        uint32_t at = 0;
        const int rc = walk.next(&at);
        if (rc == DB_NOT_FOUND) {
            *end = 1;
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err(walk.one_dir ? "D_KEYNEXT" : "D_RECNEXT", "DB_DIR_ENT", rc);
        }
        db_dir_ent rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_DIR_ENT", r);
        }
        const size_t need = kxa_db_entry_size(KXA_INV_ENTRY_HEAD, rec.dir_ent_name_len);
        // The cursor has not yet moved to this name, so the next call starts with it. As in
        // read_dir, an entry that does not fit an empty buffer is an error.
        if (need >= size - *used) {
            return *used == 0 ? TBS_ST_ENAMETOOLONG : 0;
        }
        DB_ADDR addr = 0;
        if (tbs_status_t st = kxa_current(&addr, "DB_DIR_ENT"); st != 0) {
            return st;
        }
        view_inv_entry head{};
        // Each entry carries its own cursor value, so a caller can resume after any entry it has
        // taken.
        head.cursor = at;
        head.vob_uuid = *vob_uuid;
        head.dir_oid = *dir_oid;
        if (!walk.one_dir) {
            // The directory that holds the name, and its VOB.
            uint32_t dir_vob = 0;
            // Finds the directory in two steps: the entry's owner in DIR_ENT_SET is a DB_DIR
            // record, and that record is in turn a member of its inode's INODE_OID_SET. The owner
            // of the second set gives the directory's oid and VOB.
            if (int r = d_setmr(DIR_ENT_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_SETMR", "DIR_ENT_SET", r);
            }
            if (int r = d_setmo(INODE_OID_SET, DIR_ENT_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_SETMO", "INODE_OID_SET", r);
            }
            if (int r = d_csoread(INODE_OID_SET, INODE_OID, &head.dir_oid, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_CSOREAD", "INODE_OID", r);
            }
            if (int r = d_csoread(INODE_OID_SET, INODE_VOB_DBA, &dir_vob, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_CSOREAD", "INODE_VOB_DBA", r);
            }
            const bool other_dir = !any_dir && std::memcmp(&head.dir_oid, dir_oid, sizeof *dir_oid) != 0;
            const bool other_vob = !any_vob && kxa_dbid_of(dir_vob) != vob_dbid;
            // The cursor moves past a rejected name too, so a later call does not examine it
            // again.
            if (other_dir || other_vob) {
                *cursor = at;
                continue;
            }
            if (any_vob) {
                if (tbs_status_t st = kxa_db_vob_dba_uuid(dir_vob, &head.vob_uuid); st != 0) {
                    return st;
                }
            }
            // The name must be current again for entry_has_object below, which tests the current
            // record.
            if (int r = d_crset(&addr, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_CRSET", "DB_DIR_ENT", r);
            }
        }
        // The entry is built at the end of the used part before its class is known. If the mask
        // rejects it, used stays put and the next entry overwrites it.
        char* out = buffer + *used;
        std::memset(out, 0, need);
        if (tbs_status_t st = kxa_text_read(addr, rec.dir_ent_name, DIR_ENT_NAME_INLINE, rec.dir_ent_bytes_dba,
                                            rec.dir_ent_name_len, out + KXA_INV_ENTRY_HEAD);
            st != 0) {
            return st;
        }
        uint32_t kind = 0;
        bool has = false;
        // In the full walk INODE_OID_SET was pointing at the directory; this points it back at the
        // object the name enters.
        if (tbs_status_t st = entry_has_object(&has); st != 0) {
            return st;
        }
        if (has) {
            db_inode obj{};
            // Makes the object's inode the current record in place of the name, so all that is
            // needed from the name has been read by now.
            if (int r = d_setro(INODE_OID_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_SETRO", "INODE_OID_SET", r);
            }
            if (int r = d_recread(&obj, &view_db_task, CURR_DB); r != DB_OKAY) {
                return kxa_engine_err("D_RECREAD", "DB_INODE", r);
            }
            head.obj_oid = obj.inode_oid;
            kind = obj.inode_mtype;
        }
        head.state = kxa_name_state_word(rec.dir_ent_name_state, has);
        head.name_len = rec.dir_ent_name_len;
        uint32_t cls;
        // The stored bits are tested before the kind, and 0x2 before 0x4. A stored state of 0x6 is
        // therefore classed as KXA_INV_CLASS_STATE_20, and a hijacked name never as unshared,
        // whatever it enters.
        if ((rec.dir_ent_name_state & 0x2) != 0) {
            cls = KXA_INV_CLASS_STATE_20;
        } else if ((rec.dir_ent_name_state & 0x4) != 0) {
            cls = KXA_INV_CLASS_HIJACKED;
        } else if (kind == VOB_MTYPE_FILE_VERSION || kind == VOB_MTYPE_VOB_KIND_9 || kind == VOB_MTYPE_BUILD_21 ||
                   kind == VOB_MTYPE_ALTERNATIVE || kind == VOB_MTYPE_UNSHAREABLE) {
            cls = KXA_INV_CLASS_UNSHARED;
        } else {
            cls = KXA_INV_CLASS_OTHER;
        }
        *cursor = at;
        // A mask of 0 selects every class. The cursor has already been moved, so names left out by
        // the mask are not met again.
        if (mask == 0 || (mask & cls) != 0) {
            std::memcpy(out, &head, KXA_INV_ENTRY_HEAD);
            *used += need;
        }
    }
}

// The first name of the object at addr, made current: 1002 when it has none.
tbs_status_t first_name(DB_ADDR addr, uint32_t dbid) {
    if (int rc = d_csoset(INODE_OID_SET, &addr, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CSOSET", "INODE_OID_SET", rc);
    }
    // Picks by record type because a directory's inode also has its DB_DIR record in this set.
    return kxa_inode_member(DB_DIR_ENT, dbid);
}

// Gives the name and directory of an object. With several names, just the first is reported. The
// name buffer must hold KXA_DB_PARENT_NAME_SIZE bytes.
tbs_status_t find_parent(uint32_t obj_dbid, char* name, uint32_t* parent_dbid) {
    if (!kxa_is_view_dbid(obj_dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    tbs_status_t st = first_name(kxa_addr_of(obj_dbid), obj_dbid);
    if (st != 0) {
        // An object without a name is an ordinary result at this level and gets no message here.
        if (st != TBS_ST_NOT_FOUND) {
            kxa_eng_say(KXA_ENG_INODE_FIND_PARENT, static_cast<unsigned long>(obj_dbid), tbs_strerror(st));
        }
        return st;
    }
    db_dir_ent rec{};
    if (int rc = d_recread(&rec, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_RECREAD", "DB_DIR_ENT", rc);
    }
    if ((st = kxa_db_dir_string_read(KXA_DB_PARENT_NAME_SIZE, name, &rec)) != 0) {
        return st;
    }
    DB_ADDR dir = 0;
    // Uses the current entry, so nothing between reading the record and this call may leave
    // another record current.
    if ((st = kxa_entry_dir(&dir)) != 0) {
        return st;
    }
    *parent_dbid = kxa_dbid_of(dir);
    return 0;
}

// Climbs from an inode to the nearest directory element, putting each name in front of the path.
// The path must hold a terminated string on entry: with "c" in it, an object named "b" in a
// directory named "a" gives "b/c" and then "a/b/c".
tbs_status_t dir_name(DB_ADDR addr, char* path, tbs_oid_t* oid) {
    for (;;) {
        db_inode inode{};
        if (int rc = d_crset(&addr, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_CRSET", "DB_INODE", rc);
        }
        if (int rc = d_recread(&inode, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_INODE", rc);
        }
        // The element ends the climb and its own name is not added. Starting at an element leaves
        // the path as it was.
        if (inode.inode_mtype == VOB_MTYPE_DIR_ELEM) {
            *oid = inode.inode_oid;
            return 0;
        }
        if (int rc = d_setor(INODE_OID_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
            return kxa_engine_err("D_SETOR", "INODE_OID_SET", rc);
        }
        // Follows the first name at each level, so an object with several names gets one of its
        // possible paths.
        if (tbs_status_t st = kxa_inode_member(DB_DIR_ENT, kxa_dbid_of(addr)); st != 0) {
            return st;
        }
        db_dir_ent rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "DB_DIR_ENT", r);
        }
        char name[KXA_DB_DIR_PATH_SIZE];
        if (tbs_status_t st = kxa_db_dir_string_read(sizeof name, name, &rec); st != 0) {
            return st;
        }
        std::string joined = std::string(name) + "/" + path;
        // One byte is kept for the terminator, so the longest result is KXA_DB_DIR_PATH_SIZE - 1
        // bytes. On failure the path may already hold the names of the lower levels.
        if (joined.size() >= KXA_DB_DIR_PATH_SIZE) {
            return TBS_ST_ENAMETOOLONG;
        }
        std::memcpy(path, joined.c_str(), joined.size() + 1);
        // The directory's inode becomes the start of the next round.
        if (tbs_status_t st = kxa_entry_dir(&addr); st != 0) {
            return st;
        }
    }
}

}  // namespace

tbs_status_t kxa_db_dir_create(uint32_t dir_dbid) {
    // The new DB_DIR record stays current through the chain below. It first becomes the owner of
    // an empty DIR_ENT_SET and is then connected to the inode, which is where find_dir looks for
    // it.
    kxa_db_trans_write_check();
    tbs_status_t st = 0;
    const DB_ADDR inode = kxa_addr_of(dir_dbid);
    const db_dir rec{0};
    if (!kxa_is_view_dbid(dir_dbid)) {
        st = TBS_ST_VIEW_UNKNOWN_ERR;
    } else if ((st = kxa_eng(d_fillnew(DB_DIR, &rec, &view_db_task, CURR_DB), "D_FILLNEW", "DB_DIR")) != 0) {
    } else if ((st = kxa_eng(d_setor(DIR_ENT_SET, &view_db_task, CURR_DB), "D_SETOR", "DIR_ENT_SET")) != 0) {
    } else if ((st = kxa_eng(d_csoset(INODE_OID_SET, &inode, &view_db_task, CURR_DB), "D_CSOSET", "INODE_OID_SET")) !=
               0) {
    } else {
        st = kxa_eng(d_connect(INODE_OID_SET, &view_db_task, CURR_DB), "D_CONNECT", "INODE_OID_SET");
    }
    // TBS_ST_EROFS is passed to the caller without a message, here and in the other writing
    // functions.
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_DIR_CREATE, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dir_lookup(uint32_t dir_dbid) {
    kxa_db_trans_read_check();
    const tbs_status_t st = find_dir(dir_dbid);
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        kxa_eng_say(KXA_ENG_DIR_LOOKUP, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dir_delete(uint32_t dir_dbid) {
    // The directory record itself must be current, as kxa_db_dir_lookup leaves it. The dbid
    // argument appears only in the message and does not select what is deleted.
    kxa_db_trans_write_check();
    tbs_status_t st = kxa_eng(d_setor(DIR_ENT_SET, &view_db_task, CURR_DB), "D_SETOR", "DIR_ENT_SET");
    while (st == 0) {
        // Takes the first member anew each time, because the previous one has been deleted and
        // cannot serve as a starting point.
        const int rc = d_findfm(DIR_ENT_SET, &view_db_task, CURR_DB);
        if (rc == DB_END_OF_SET) {
            // The last deletion has left no usable current record, so the owner is made current
            // again. It goes last because it owns the names.
            if ((st = kxa_eng(d_setro(DIR_ENT_SET, &view_db_task, CURR_DB), "D_SETRO", "DIR_ENT_SET")) == 0) {
                st = kxa_eng(d_disdel(&view_db_task, CURR_DB), "D_DISDEL", "DB_DIR");
            }
            break;
        }
        if ((st = kxa_eng(rc, "D_FINDFM", "DIR_ENT_SET")) == 0) {
            st = delete_entry(false);
        }
    }
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_DIR_DELETE, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dir_empty(uint32_t dir_dbid) {
    kxa_db_trans_read_check();
    tbs_status_t st = kxa_db_dir_lookup(dir_dbid);
    long members = 0;
    if (st == 0) {
        // Counts names without an object too, so a directory that holds only such names is not
        // empty.
        st = kxa_eng(d_members(DIR_ENT_SET, &members, &view_db_task, CURR_DB), "D_MEMBERS", "DIR_ENT_SET");
    }
    if (st == 0 && members != 0) {
        // Returned before the message, since a directory with names in it is an expected answer.
        return TBS_ST_ENOTEMPTY;
    }
    if (st != 0) {
        kxa_eng_say(KXA_ENG_DIR_EMPTY, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dir_string_read(size_t size, char* dest, const db_dir_ent* ent) {
    kxa_db_trans_read_check();
    const size_t len = ent->dir_ent_name_len;
    tbs_status_t st = 0;
    DB_ADDR addr = 0;
    // Asks for one byte more than the name and its terminator: a size of 10 takes names of up to 8
    // bytes.
    if (len + 1 >= size) {
        st = TBS_ST_ENAMETOOLONG;
    } else if (len > size_t(DIR_ENT_NAME_INLINE)) {
        // Only a long name needs the address, so ent must then be the current record. For a short
        // name the copy in ent is enough and addr stays 0.
        st = kxa_current(&addr, "DB_DIR_ENT");
    }
    if (st == 0) {
        st = kxa_text_read(addr, ent->dir_ent_name, DIR_ENT_NAME_INLINE, ent->dir_ent_bytes_dba, len, dest);
    }
    if (st == 0) {
        dest[len] = '\0';
    } else {
        kxa_eng_say(KXA_ENG_DIR_STRING_READ, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dir_entry_lookup(uint32_t dir_dbid, const char* name, uint32_t* obj_dbid, uint32_t* state) {
    kxa_db_trans_read_check();
    entry_found e;
    // The outputs are written only on success, so a missing name leaves the caller's variables
    // unchanged.
    const tbs_status_t st = lookup_reported(dir_dbid, name, &e);
    if (st == 0) {
        *obj_dbid = e.obj;
        if (state != nullptr) {
            *state = e.state;
        }
    }
    return st;
}

tbs_status_t kxa_db_dir_entry_create(uint32_t vob_dbid, uint32_t dir_dbid, const char* name, uint32_t obj_dbid,
                                     uint32_t state, uint32_t* cookie) {
    kxa_db_trans_write_check();
    // Checked before any record is touched; obj_dbid is checked later because 0 is allowed there.
    if (!kxa_is_view_dbid(vob_dbid) || !kxa_is_view_dbid(dir_dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const tbs_status_t st = create_entry(vob_dbid, dir_dbid, name, obj_dbid, state, cookie);
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_DIR_ENTRY_CREATE, name, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dir_entry_delete(uint32_t dir_dbid, const char* name, int unlink_only, uint32_t* obj_dbid) {
    kxa_db_trans_write_check();
    entry_found e;
    // Besides finding the object, this makes the entry current, and delete_entry then acts on that
    // entry.
    tbs_status_t st = lookup_reported(dir_dbid, name, &e);
    if (st != 0) {
        return st;
    }
    *obj_dbid = e.obj;
    st = delete_entry(unlink_only != 0);
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_DIR_ENTRY_DELETE, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_dir_entry_state_set(uint32_t dir_dbid, const char* name, uint32_t state) {
    kxa_db_trans_write_check();
    entry_found e;
    tbs_status_t st = lookup_reported(dir_dbid, name, &e);
    if (st == 0) {
        // Converts the reported state word to the 16-bit stored form. Only this field is
        // rewritten, so the hijack oids stay as they are when the hijack state is taken off.
        const uint16_t stored = kxa_name_state_store(state);
        st = kxa_eng(d_crwrite(DIR_ENT_NAME_STATE, &stored, &view_db_task, CURR_DB), "D_CRWRITE", "DIR_ENT_NAME_STATE");
    }
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_DIR_ENTRY_STATE_SET, name, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_hijack(uint32_t dir_dbid, const char* name, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid) {
    kxa_db_trans_write_check();
    const tbs_status_t st = set_hijack(dir_dbid, name, ver_oid, elem_oid);
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_HIJACK, name, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_hijack_get(uint32_t dir_dbid, const char* name, tbs_oid_t* ver_oid, tbs_oid_t* elem_oid) {
    kxa_db_trans_read_check();
    entry_found e;
    tbs_status_t st = lookup_reported(dir_dbid, name, &e);
    // A name without the hijack state gives TBS_ST_EINVAL even if oids are still stored in its
    // record, and gets no message below.
    if (st == 0 && (e.state & KXA_NAME_STATE_HIJACK) == 0) {
        st = TBS_ST_EINVAL;
    }
    if (st == 0) {
        *ver_oid = e.rec.dir_ent_hijack_oid;
        *elem_oid = e.rec.dir_ent_hijack_elem;
    } else if (st != TBS_ST_NOT_FOUND && st != TBS_ST_EINVAL && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_HIJACK_GET, name, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_has_hijacks(bool* flag) {
    kxa_db_trans_read_check();
    *flag = false;
    // The null oid sorts first: a hijacked name, if any, is at the end.
    for (int rc = d_keylast(DIR_ENT_HIJACK_VER, &view_db_task, CURR_DB);;
         rc = d_keyprev(DIR_ENT_HIJACK_VER, &view_db_task, CURR_DB)) {
        // Reached when the key is empty or holds only null oids; the flag is then still false.
        if (rc == DB_NOT_FOUND) {
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_KEYPREV", "HAS_HIJACKS", rc);
        }
        db_dir_ent rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "HAS_HIJACKS", r);
        }
        // Null oids may be stored, as clearing a hijack does, so a key alone proves nothing and
        // the record's value is tested.
        if (std::memcmp(&rec.dir_ent_hijack_oid, &TBS_OID_NULL, sizeof(tbs_oid_t)) != 0) {
            *flag = true;
            return 0;
        }
    }
}

tbs_status_t kxa_db_readdir(uint32_t dir_dbid, uint32_t cookie, void* buffer, size_t size, size_t* used, int* end) {
    kxa_db_trans_read_check();
    *end = 0;
    *used = 0;
    // The counts are updated as entries are added, so after an error used still covers the
    // complete entries before it.
    const tbs_status_t st = read_dir(dir_dbid, cookie, static_cast<char*>(buffer), size, used, end);
    if (st != 0) {
        kxa_eng_say(KXA_ENG_READDIR, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_link(uint32_t dir_dbid, const char* name, uint32_t obj_dbid, uint32_t state,
                         tbs_fstat_db_s* dir_fstat, tbs_fstat_db_s* obj_fstat, int keep_times,
                         const tbs_timeval_t* vob_time, uint32_t* cookie) {
    kxa_db_trans_write_check();
    // Callers may pass null for attributes they do not want, but link_name needs somewhere to
    // build them.
    tbs_fstat_db_s dir_local{};
    tbs_fstat_db_s obj_local{};
    const tbs_status_t st = link_name(dir_dbid, name, obj_dbid, state, dir_fstat != nullptr ? dir_fstat : &dir_local,
                                      obj_fstat != nullptr ? obj_fstat : &obj_local, keep_times, vob_time, cookie);
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_LINK, name, static_cast<unsigned long>(dir_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inventory(uint32_t cursor, const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, uint32_t mask,
                              size_t size, void* buffer, uint32_t* next_cursor, size_t* used, int* end) {
    kxa_db_trans_read_check();
    *end = 0;
    *used = 0;
    // The local copy of the cursor is advanced and then handed back whatever the status, so after
    // an error the caller has the position reached.
    const tbs_status_t st =
        take_inventory(&cursor, vob_uuid, dir_oid, mask, size, static_cast<char*>(buffer), used, end);
    *next_cursor = cursor;
    if (st != 0) {
        kxa_eng_say(KXA_ENG_INVENTORY, static_cast<unsigned long>(cursor), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_find_parent(uint32_t obj_dbid, char* name, uint32_t* parent_dbid) {
    kxa_db_trans_read_check();
    // Here a missing name is reported too, unlike inside find_parent.
    const tbs_status_t st = find_parent(obj_dbid, name, parent_dbid);
    if (st != 0) {
        kxa_eng_say(KXA_ENG_FIND_PARENT, static_cast<unsigned long>(obj_dbid), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_inode_get_dir_name(DB_ADDR addr, char* path, tbs_oid_t* oid) {
    KXAgent_Trace trace(KXA_TRACE_DB, "engine", "kxa_db_inode_get_dir_name");
    kxa_db_trans_read_check();
    return dir_name(addr, path, oid);
}
