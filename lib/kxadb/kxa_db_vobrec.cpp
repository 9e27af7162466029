// VOB records, configuration records and inventories in transactions of
// their own.
#include "lib/kxadb/kxa_db_vobrec.h"

#include <cstdio>
#include <cstring>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_cr.h"
#include "lib/kxadb/kxa_db_crs.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_db_vpriv.h"

namespace {

// Wraps the record operations in transactions, so callers need not open one. Operations on a
// view_vob get its dbid from the namespace services, make the record if there is none, and store
// the new dbid in the handle only once the transaction has succeeded. Most wrappers then report a
// failure, leaving out the statuses that are ordinary answers for that operation. Deleting a VOB
// is the exception to one transaction per call: it first clears orphaned directories, each in its
// own transaction.
constexpr size_t kVobTextSize = 1024;
constexpr int kVobDeleteBatch = 100;
// Returned by kesto_db_vob_delete like any other failure, but without a message.
constexpr tbs_status_t kSilent41 = 41;

// Statuses the writing wrappers hand back without a message. Several readers list their own
// exceptions instead.
bool silent(tbs_status_t st) { return st == TBS_ST_EROFS || st == TBS_ST_VIEWDB_NEEDS_RECOVERY; }

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// A flag of the VOB's record, the record made first when it has none.
tbs_status_t set_flag(view_vob* vob, int flag, tbs_status_t (*setter)(uint32_t, int), int message) {
    kxa_ns_services& ns = kxa_ns();
    uint32_t dbid = 0;
    bool made = false;
    // Making the record and setting the flag share one transaction, so a record made just for the
    // flag isn't kept when the flag can't be set.
    const tbs_status_t st = kxa_in_trans(1, [&]() -> tbs_status_t {
        tbs_status_t s = kxa_vob_record(vob, &dbid, &made);
        return s != 0 ? s : setter(dbid, flag);
    });
    // Must follow the transaction: only its final status tells whether the new dbid is valid.
    kxa_vob_record_done(vob, made, dbid, st);
    if (st != 0 && !silent(st) && st != TBS_ST_NOT_FOUND) {
        kxa_utl_say(message, text_or_empty(ns.vob_host(vob)), text_or_empty(ns.vob_path(vob)), tbs_strerror(st));
    }
    return st;
}

// Copies part into out (size bytes): 1084 when it does not fit.
tbs_status_t copy_part(const char* part, size_t len, char* out, size_t size) {
    // A null out means the caller doesn't want this part, so it counts as success.
    if (out == nullptr) {
        return 0;
    }
    // The terminator needs a byte too: 10 characters fit in 11 bytes but not in 10.
    if (len >= size) {
        return TBS_ST_ENAMETOOLONG;
    }
    std::memcpy(out, part, len);
    out[len] = '\0';
    return 0;
}

// Walks the VOB's inodes: orphaned directories are removed, each in a write
// transaction of its own; anything else ends the walk with 1085. 0 when the
// record may go.
tbs_status_t remove_orphans(const tbs_uuid_t* uuid) {
    tbs_status_t st = kxa_db_trans_start(0);
    if (st != 0) {
        return st;
    }
    // Tracks whether the read transaction is open. It is closed and reopened around each removal,
    // and the exit code must end it only if it is open.
    bool reading = true;
    uint32_t vob = 0;
    // An unknown uuid skips the loop, and its status is returned after the read transaction is
    // aborted.
    st = kxa_db_vob_lookup(uuid, &vob);
    tbs_oid_t cursor = TBS_OID_NULL;
    uint32_t batch[kVobDeleteBatch];
    for (bool past = false; st == 0 && !past;) {
        int count = 0;
        // An empty batch ends the walk with status 0, which lets the caller delete the record.
        if ((st = kxa_db_inode_inventory(vob, &cursor, batch, kVobDeleteBatch, 0, &count)) != 0 || count == 0) {
            break;
        }
        for (int i = 0; i < count && st == 0; ++i) {
            tbs_fstat_db_s fs{};
            uint32_t owner = 0;
            if ((st = kxa_db_inode_read(batch[i], nullptr, &cursor, &fs, nullptr, &owner)) != 0) {
                break;
            }
            // Ownership is checked before the type, so that an inode of another VOB is neither
            // removed nor taken as a reason to refuse.
            if (owner != vob) {
                past = true;  // the inventory ran on into the next VOB
                break;
            }
            // Only a directory that no name links to counts as an orphan. A file, or a directory
            // still linked, stops the walk, but orphans removed before it stay removed.
            if (fs.type != TBS_FTYPE_DIR || fs.nlink != 0) {
                st = TBS_ST_ENOTEMPTY;
                break;
            }
            // The read transaction has to end before the removal opens its write transaction. The
            // batch holds copied dbids, so the loop can go on with it afterwards.
            kxa_db_trans_end(0);
            reading = false;
            const uint32_t dir = batch[i];
            st = kxa_in_trans(1, [&] { return kesto_db_inode_remove(nullptr, nullptr, dir, TBS_FTYPE_DIR, 0); });
            // If the removal or the restart fails, reading stays false and the exit code leaves
            // transactions alone.
            if (st == 0 && (st = kxa_db_trans_start(0)) == 0) {
                reading = true;
            }
        }
    }
    if (reading) {
        if (st == 0) {
            kxa_db_trans_end(0);
        } else {
            kxa_db_trans_abort(0);
        }
    }
    return st;
}

// A VOB reference added or removed in a write transaction of its own; 1002
// and also_silent come back without a message.
tbs_status_t vob_ref(tbs_status_t (*change)(const tbs_oid_t*, int, const tbs_uuid_t*), const tbs_oid_t* oids, int count,
                     const tbs_uuid_t* vob_uuid, tbs_status_t also_silent, int message) {
    // The change is passed in as a function, so adding and removing share the transaction and the
    // reporting rules.
    const tbs_status_t st = kxa_in_trans(1, [&] { return change(oids, count, vob_uuid); });
    if (st != 0 && !silent(st) && st != TBS_ST_NOT_FOUND && st != also_silent) {
        // With an empty list there is no first oid to name, so the null oid goes into the message.
        kxa_utl_say(message, kxa_id_text(count > 0 ? &oids[0] : &TBS_OID_NULL).text, tbs_strerror(st));
    }
    return st;
}

}  // namespace

// A nonzero dbid in the handle means the record exists. Otherwise one is made with the placeholder
// name ":", which splits into an empty host and path. The flag made is only ever set to true here,
// so callers must start it at false; it is set even if the creation fails.
tbs_status_t kxa_vob_record(view_vob* vob, uint32_t* dbid, bool* made) {
    kxa_ns_services& ns = kxa_ns();
    *dbid = ns.vob_dbid(vob);
    if (*dbid != 0) {
        return 0;
    }
    *made = true;
    return kxa_db_vob_create(ns.vob_uuid(vob), ":", dbid);
}

// Storing the dbid before the transaction had succeeded could leave the handle naming a record
// that was rolled back, and later calls would then not make a new one.
void kxa_vob_record_done(view_vob* vob, bool made, uint32_t dbid, tbs_status_t st) {
    if (made && st == 0) {
        kxa_ns().vob_set_dbid(vob, dbid);
    }
}

tbs_status_t kesto_db_vob_create(view_vob* vob) {
    kxa_ns_services& ns = kxa_ns();
    uint32_t dbid = 0;
    bool made = false;
    // Succeeds without writing anything when the handle already has a dbid.
    const tbs_status_t st = kxa_in_trans(1, [&] { return kxa_vob_record(vob, &dbid, &made); });
    kxa_vob_record_done(vob, made, dbid, st);
    if (st != 0 && !silent(st)) {
        kxa_utl_say(KXA_UTL_VOB_CREATE, text_or_empty(ns.vob_host(vob)), text_or_empty(ns.vob_path(vob)),
                    tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_vob_update(view_vob* vob) {
    kxa_ns_services& ns = kxa_ns();
    const char* host = ns.vob_host(vob);
    const char* path = ns.vob_path(vob);
    char text[kVobTextSize] = "";
    tbs_status_t st = 0;
    // snprintf returns the length the full text needs, so cut text is caught: a host of 500 and a
    // path of 523 bytes need 1024 and are refused, while a path of 522 fits. A negative error
    // result becomes a huge size_t and is refused too.
    if (host != nullptr && path != nullptr &&
        size_t(std::snprintf(text, sizeof text, "%s:%s", host, path)) >= sizeof text) {
        st = TBS_ST_ENAMETOOLONG;
    }
    if (st == 0) {
        const uint32_t dbid = ns.vob_dbid(vob);
        st = kxa_in_trans(1, [&] { return kxa_db_vob_update(dbid, text); });
    }
    if (st != 0 && !silent(st)) {
        kxa_utl_say(KXA_UTL_VOB_UPDATE, text_or_empty(host), text_or_empty(path), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_vob_read(const tbs_uuid_t* uuid, size_t host_size, char* host, size_t path_size, char* path,
                               uint32_t* vob_dbid) {
    char text[kVobTextSize];
    // A failed start returns at once, with no transaction to end and no message from here.
    tbs_status_t st = kxa_db_trans_start(0);
    if (st != 0) {
        return st;
    }
    st = kxa_db_vob_read(uuid, sizeof text, text, vob_dbid);
    // The name is now in a local buffer, so the splitting needs no open transaction.
    kxa_db_trans_end(0);
    if (st == 0 && (host != nullptr || path != nullptr)) {
        // Splits at the first colon, so later ones stay in the path: "h:/a:b" gives "h" and
        // "/a:b".
        const char* colon = std::strchr(text, ':');
        if (colon == nullptr) {
            kxa_utl_say(KXA_UTL_BAD_HOST_PATH, text);
            st = TBS_ST_VIEW_UNKNOWN_ERR;
        } else {
            // The host is copied before the path is checked, so it may be filled in even when the
            // call fails on a path that is too long.
            st = copy_part(text, size_t(colon - text), host, host_size);
            if (st == 0) {
                st = copy_part(colon + 1, std::strlen(colon + 1), path, path_size);
            }
        }
    }
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY) {
        kxa_utl_say(KXA_UTL_VOB_READ, kxa_id_text(uuid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_vob_lookup(const tbs_uuid_t* uuid, uint32_t* vob_dbid) {
    *vob_dbid = 0;
    // The dbid was zeroed first, so after a uuid is not found the caller sees 0 and not an old
    // value.
    const tbs_status_t st = kxa_in_trans(0, [&] { return kxa_db_vob_lookup(uuid, vob_dbid); });
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY) {
        kxa_utl_say(KXA_UTL_LOOKUP, "vob_lookup", kxa_id_text(uuid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_vob_set_setwork(view_vob* vob, int flag) {
    return set_flag(vob, flag, kxa_db_vob_set_setwork_flag, KXA_UTL_VOB_SET_SETWORK);
}

tbs_status_t kesto_db_vob_set_hlink(view_vob* vob, int flag) {
    return set_flag(vob, flag, kxa_db_vob_set_hlink_flag, KXA_UTL_VOB_SET_HLINK);
}

tbs_status_t kesto_db_vob_delete(const tbs_uuid_t* uuid) {
    // The orphans must go first because each inode counts as a reference, and the record is
    // refused while any remain.
    tbs_status_t st = remove_orphans(uuid);
    if (st == 0) {
        // A separate transaction from the walk. The record's own count is checked again inside it,
        // so an inode added in the meantime still prevents the deletion.
        st = kxa_in_trans(1, [&] { return kxa_db_vob_delete(uuid); });
    }
    if (st != 0 && st != kSilent41 && st != TBS_ST_NOT_FOUND && !silent(st)) {
        kxa_utl_say(KXA_UTL_VOB_DELETE, kxa_id_text(uuid).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_change_vob_oid(const tbs_uuid_t* old_uuid, const tbs_uuid_t* new_uuid) {
    return kxa_db_change_vob_oid(old_uuid, new_uuid);
}

tbs_status_t kesto_db_get_mtime(int64_t* seconds) { return kxa_db_get_mtime(seconds); }

tbs_status_t kesto_db_cr_save(const tbs_oid_t* oids, const tbs_uuid_t* vob_uuids, int count, const tbs_oid_t* sub_oids,
                              int sub_count, const tbs_cr_compressed_t* ccr) {
    const tbs_status_t st = kxa_in_trans(1, [&]() -> tbs_status_t {
        // The record must exist before VOB references can be added to it; both happen in one
        // transaction, so a failed reference fails the whole save.
        tbs_status_t s = kxa_db_cr_create(oids, vob_uuids, count, sub_oids, sub_count, ccr, 1, 0);
        for (int i = 0; i < count && s == 0; ++i) {
            bool seen = false;
            // Looks for the same uuid earlier in the list so that each VOB is referenced once: for
            // A, B, A the third entry is skipped. The comparison is by bytes and quadratic in
            // count.
            for (int j = 0; j < i && !seen; ++j) {
                seen = std::memcmp(&vob_uuids[j], &vob_uuids[i], sizeof vob_uuids[i]) == 0;
            }
            if (!seen) {
                s = kxa_db_cr_add_vob_ref(oids, count, &vob_uuids[i]);
            }
        }
        return s;
    });
    // A record that is already stored is an ordinary answer here, returned without a message.
    if (st != 0 && !silent(st) && st != TBS_ST_EEXIST) {
        kxa_utl_say(KXA_UTL_CR_SAVE, kxa_id_text(count > 0 ? &oids[0] : &TBS_OID_NULL).text, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_cr_get(const tbs_oid_t* oids, int count, tbs_cr_compressed_t** ccr) {
    // On success the caller holds the compressed record after the transaction has ended, and gives
    // it back through kesto_db_cr_free.
    const tbs_status_t st = kxa_in_trans(0, [&] { return kxa_db_cr_get(oids, count, ccr); });
    if (st != 0 && st != TBS_ST_NOT_FOUND && st != TBS_ST_VIEWDB_NEEDS_RECOVERY) {
        kxa_utl_say(KXA_UTL_CR_GET, kxa_id_text(count > 0 ? &oids[0] : &TBS_OID_NULL).text, tbs_strerror(st));
    }
    return st;
}

void kesto_db_cr_free(tbs_cr_compressed_t* ccr) { kxa_db_cr_free(ccr); }

tbs_status_t kesto_db_cr_rm_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid) {
    // A refused removal is left to the caller to report, so TBS_ST_EACCES is the additional quiet
    // status.
    return vob_ref(kxa_db_cr_rm_vob_ref, oids, count, vob_uuid, TBS_ST_EACCES, KXA_UTL_CR_RM_VOB_REF);
}

tbs_status_t kesto_db_cr_add_vob_ref(const tbs_oid_t* oids, int count, const tbs_uuid_t* vob_uuid) {
    // Adding a reference that is already there is quiet, but the status still reaches the caller.
    return vob_ref(kxa_db_cr_add_vob_ref, oids, count, vob_uuid, TBS_ST_EEXIST, KXA_UTL_CR_ADD_VOB_REF);
}

tbs_status_t kesto_db_rm_build_session(uint32_t session) {
    const tbs_status_t st = kxa_in_trans(1, [&] { return kxa_db_cr_rm_build_session(session); });
    if (st != 0 && !silent(st)) {
        kxa_utl_say(KXA_UTL_RM_BUILD_SESSION, static_cast<unsigned>(session), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_get_dos(uint32_t cursor, vob_mtype_t kind, const tbs_uuid_t* replica_uuid, int maximum,
                              tbs_oid_t* oids, uint32_t* dbids, uint32_t* nlinks, int* count, uint32_t* next_cursor,
                              int* end) {
    // A larger request is cut down to the limit without an error, so callers must continue from
    // next_cursor until end is set and not expect maximum entries.
    const int most = maximum < KXA_GET_DOS_MAX ? maximum : KXA_GET_DOS_MAX;
    const tbs_status_t st = kxa_in_trans(0, [&]() -> tbs_status_t {
        return kxa_db_get_dos(cursor, kind, replica_uuid, most, oids, dbids, nlinks, count, next_cursor, end);
    });
    // Unlike most wrappers here, this one reports every failure, including a database that needs
    // recovery.
    if (st != 0) {
        kxa_utl_say(KXA_UTL_GET_DOS, kxa_id_text(replica_uuid).text, static_cast<unsigned>(cursor), tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_dos_found(const tbs_oid_t* oids, int count, int* flags) {
    // Adds no message of its own; the caller gets just the status.
    return kxa_in_trans(0, [&] { return kxa_db_dos_found(oids, count, flags); });
}

tbs_status_t kesto_db_inventory(uint32_t cursor, const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid, uint32_t mask,
                                size_t size, void* buffer, uint32_t* next_cursor, size_t* used, int* end) {
    const tbs_status_t st = kxa_in_trans(0, [&]() -> tbs_status_t {
        return kxa_db_inventory(cursor, vob_uuid, dir_oid, mask, size, buffer, next_cursor, used, end);
    });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY) {
        kxa_utl_say(KXA_UTL_INVENTORY, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kesto_db_inventory_vobs(uint32_t cursor, uint32_t mask, int maximum, tbs_uuid_t* uuids, int* count,
                                     uint32_t* next_cursor, int* end) {
    // With a maximum of 0 the scan would stop before its first record without moving the cursor,
    // so a caller looping until end would never finish.
    if (maximum == 0) {
        return TBS_ST_EINVAL;
    }
    const tbs_status_t st = kxa_in_trans(0, [&]() -> tbs_status_t {
        return kxa_db_inventory_vobs(cursor, mask, maximum, uuids, count, next_cursor, end);
    });
    if (st != 0 && st != TBS_ST_VIEWDB_NEEDS_RECOVERY) {
        kxa_utl_say(KXA_UTL_INVENTORY, tbs_strerror(st));
    }
    return st;
}
