// Scans for hijacked names, checked-out elements and view-private objects.
#include "lib/kxadb/kxa_db_find.h"

#include <utility>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vob.h"

namespace {

// The kind of view-private objects.
constexpr uint32_t VIEW_PRIVATE_KIND = 19;
// Names are read into buffers of this size.
constexpr size_t NAME_SIZE = 256;

// Stored name-state bits 1 (0x20) and 2 (the hijack mark): such a name is
// not a view-private name.
bool marked(const db_dir_ent& rec) { return (rec.dir_ent_name_state & 0x6) != 0; }

// Failures name the engine call that failed. A failure on one name ends the walk, and the names
// appended before it stay in the list.
tbs_status_t find_hijacks(kxagent_hijack_co_list* list) {
    constexpr const char* object = "FIND_HIJACKS";
    // The null oid sorts first: walking from the last key meets every
    // hijacked name before the names whose hijack was cleared.
    bool first = true;
    // The step expression clears first only after the opening d_keylast, so an error on that call
    // is reported as D_KEYLAST and one on a later step as D_KEYPREV.
    for (int rc = d_keylast(DIR_ENT_HIJACK_VER, &view_db_task, CURR_DB);;
         rc = d_keyprev(DIR_ENT_HIJACK_VER, &view_db_task, CURR_DB), first = false) {
        if (rc == DB_NOT_FOUND) {
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err(first ? "D_KEYLAST" : "D_KEYPREV", object, rc);
        }
        // The address is kept because the calls below move the current record, and the name must
        // be made current again before its directory can be found.
        DB_ADDR ent = 0;
        if (tbs_status_t st = kxa_current(&ent, object); st != 0) {
            return st;
        }
        db_dir_ent rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", object, r);
        }
        // Going backwards, the first null oid means that only names without a hijack remain, so
        // the walk ends here with success and does not read the rest of the key.
        if (tbs_oid_eq(&rec.dir_ent_hijack_oid, &TBS_OID_NULL)) {
            return 0;
        }
        kxagent_hijack_co_info info{};
        char name[NAME_SIZE];
        tbs_status_t st = kxa_db_dir_string_read(sizeof name, name, &rec);
        if (st == 0) {
            st = kxa_db_vob_dba_uuid(rec.dir_ent_vob_dba, &info.vob_uuid);
        }
        // kxa_entry_dir takes no entry argument and works from the current record. Reading the
        // string and the VOB may have left another record current, so the name is put back first.
        if (st == 0) {
            st = kxa_eng(d_crset(&ent, &view_db_task, CURR_DB), "D_CRSET", object);
        }
        DB_ADDR dir = 0;
        if (st == 0) {
            st = kxa_entry_dir(&dir);
        }
        // The oid is read through the owner of INODE_OID_SET, which kxa_entry_dir has left at the
        // directory. The address in dir is not needed for it, but the call must come first.
        if (st == 0) {
            st = kxa_eng(d_csoread(INODE_OID_SET, INODE_OID, &info.dir_oid, &view_db_task, CURR_DB), "D_RECREAD_3",
                         object);
        }
        if (st != 0) {
            return st;
        }
        info.name = name;
        list->push_back(std::move(info));
    }
}

// What the walk of checked-out elements does after one element.
enum class checkout_next { take, pass, stop };

// Where a checked-out element lies: its first version's first name, or
// "RootDir" for a VOB root. An element without a version, or whose version
// has no parent, is passed over; a version with a parent but no name of its
// own stops the walk.
tbs_status_t checkout_info(const vns_db_elem& elem, kxagent_hijack_co_info* info, checkout_next* next) {
    *next = checkout_next::take;
    // The element record names its VOB by address, while the version and parent lookups below take
    // the dbid, so both forms are kept.
    const DB_ADDR vob = elem.elem_vob_dba;
    const uint32_t vob_dbid = kxa_dbid_of(vob);
    if (tbs_status_t st = kxa_db_vob_dba_uuid(vob, &info->vob_uuid); st != 0) {
        return st;
    }
    uint32_t ver = 0;
    uint32_t parent = 0;
    // Two lookups, element to version and version to parent, share one status. TBS_ST_NOT_FOUND
    // from either one passes the element over, and other failures end the whole scan.
    tbs_status_t st = kxa_db_elem_get_ver(vob_dbid, elem.elem_node_id, &ver);
    if (st == 0) {
        st = kxa_db_obj_get_parent_elem(vob_dbid, ver, &parent);
    }
    if (st == TBS_ST_NOT_FOUND) {
        *next = checkout_next::pass;
        return 0;
    }
    if (st != 0) {
        return st;
    }
    // Parent 0 with a good status is the VOB root, which has no directory to be named in. It is a
    // result to be listed, unlike the missing parent above.
    if (parent == 0) {
        info->dir_oid = TBS_OID_NULL;
        info->name = "RootDir";
        return 0;
    }
    // The result's oid is that of the parent directory, not of the checked-out element, because
    // the name is resolved there.
    if ((st = kxa_db_get_obj_info(vob, parent, nullptr, &info->dir_oid, nullptr)) != 0) {
        return st;
    }
    // The lookup reports a missing name through found and not through its status, so a status of 0
    // alone does not mean that at can be used.
    int found = 0;
    DB_ADDR at = 0;
    if ((st = kxa_db_dir_ver_ent_lookup(vob, ver, &found, &at)) != 0) {
        return st;
    }
    if (found == 0) {
        *next = checkout_next::stop;
        return 0;
    }
    // The name entry is made current before it is read, since d_recread copies whichever record is
    // current at that moment.
    dir_ver_ent rec{};
    if ((st = kxa_eng(d_crset(&at, &view_db_task, CURR_DB), "D_CRSET", "DIR_VER_ENT")) != 0 ||
        (st = kxa_eng(d_recread(&rec, &view_db_task, CURR_DB), "D_RECREAD", "DIR_VER_ENT")) != 0) {
        return st;
    }
    char name[NAME_SIZE];
    if ((st = kxa_db_get_dir_ver_ent_pname(&rec, at, sizeof name, name)) != 0) {
        return st;
    }
    info->name = name;
    return 0;
}

// Walks the checkout key from the value 1 upwards. An empty result is a success, because
// DB_NOT_FOUND ends the walk whether it comes from the first find or from a later step.
tbs_status_t find_checkouts(kxagent_hijack_co_list* list) {
    const uint32_t checked_out = 1;
    bool first = true;
    for (int rc = d_keyfind(ELEM_CHECKOUT_KEY, &checked_out, &view_db_task, CURR_DB);;
         rc = d_keynext(ELEM_CHECKOUT_KEY, &view_db_task, CURR_DB), first = false) {
        if (rc == DB_NOT_FOUND) {
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err(first ? "D_KEYFIND" : "D_KEYNEXT", "ELEM_CHECKOUT_KEY", rc);
        }
        vns_db_elem elem{};
        if (int r = d_recread(&elem, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "VNS_DB_ELEM", r);
        }
        // An element whose flag is 0 is not checked out, and meeting one ends the walk instead of
        // being skipped.
        if (elem.elem_checkout == 0) {
            return 0;
        }
        // Both are made anew for each element, so an element that is passed over leaves no
        // half-filled fields for the next one.
        kxagent_hijack_co_info info{};
        checkout_next next = checkout_next::take;
        // A stop comes with status 0, so the caller gets success and the elements gathered so far.
        // Only a real failure returns another status.
        if (tbs_status_t st = checkout_info(elem, &info, &next); st != 0 || next == checkout_next::stop) {
            return st;
        }
        if (next == checkout_next::take) {
            list->push_back(std::move(info));
        }
    }
}

// The VOB a private scan keeps to: *vob 0 for every VOB; *known false when
// the view has no record of the VOB asked for.
tbs_status_t private_vob(const tbs_uuid_t* uuid, DB_ADDR* vob, bool* known) {
    *vob = 0;
    *known = true;
    // A null pointer and the nil uuid both mean every VOB, and *vob stays 0 for them. Callers
    // therefore test vob, not uuid, to learn whether the scan is limited.
    if (uuid == nullptr || tbs_uuid_eq(uuid, &TBS_UUID_NULL)) {
        return 0;
    }
    uint32_t dbid = 0;
    // An unknown VOB is not an error: *known turns false and the status stays 0, so the scan is
    // skipped and the list is left as it was.
    const tbs_status_t st = kxa_db_vob_lookup(uuid, &dbid);
    if (st == TBS_ST_NOT_FOUND) {
        *known = false;
        return 0;
    }
    *vob = kxa_addr_of(dbid);
    // After any other failure *vob has been made from a dbid of 0 and means nothing, so callers
    // must look at the status before they use it.
    return st;
}

// Appends the view-private name ent (read as rec): its VOB's uuid (uuid when
// the scan keeps to one VOB), and its path below the nearest VOB directory
// with that directory's oid.
tbs_status_t take_private(DB_ADDR ent, const db_dir_ent& rec, const tbs_uuid_t* uuid, kxagent_hijack_co_list* list) {
    kxagent_hijack_co_info info{};
    tbs_status_t st = 0;
    // Callers pass uuid only when private_vob gave a VOB. A nil uuid thus arrives here as null,
    // and the name's own VOB is looked up instead of the nil uuid being copied into the result.
    if (uuid != nullptr) {
        info.vob_uuid = *uuid;
    } else if ((st = kxa_db_vob_dba_uuid(rec.dir_ent_vob_dba, &info.vob_uuid)) != 0) {
        return st;
    }
    // The buffer is larger than one name because it first takes the last name, at most NAME_SIZE
    // bytes, and kxa_db_inode_get_dir_name then turns it into the whole path in place.
    char path[KXA_DB_DIR_PATH_SIZE];
    DB_ADDR dir = 0;
    // The order matters: the name is made current for the string read, then again for
    // kxa_entry_dir, since the read may have moved the current record. The directory found there
    // is where the path building starts.
    if ((st = kxa_eng(d_crset(&ent, &view_db_task, CURR_DB), "D_CRSET", "DB_DIR_ENT")) != 0 ||
        (st = kxa_db_dir_string_read(NAME_SIZE, path, &rec)) != 0 ||
        (st = kxa_eng(d_crset(&ent, &view_db_task, CURR_DB), "D_CRSET", "DB_DIR_ENT")) != 0 ||
        (st = kxa_entry_dir(&dir)) != 0 || (st = kxa_db_inode_get_dir_name(dir, path, &info.dir_oid)) != 0) {
        return st;
    }
    info.name = path;
    list->push_back(std::move(info));
    return 0;
}

// Scans every record of rectype in slot order, handing each to visit with
// its address; visit may move the current record, not the scan.
template <typename Visit>
tbs_status_t scan_records(int rectype, const char* object, Visit visit) {
    // d_recnext goes on from the current record and the record type set for the scan, which is why
    // both are restored at the end of each round. A database without such records gives
    // DB_NOT_FOUND at once, which is success.
    for (int rc = d_recfrst(rectype, &view_db_task, CURR_DB);; rc = d_recnext(&view_db_task, CURR_DB)) {
        if (rc == DB_NOT_FOUND) {
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_RECNEXT", object, rc);
        }
        DB_ADDR at = 0;
        if (tbs_status_t st = kxa_current(&at, object); st != 0) {
            return st;
        }
        // Any status but 0 from visit ends the scan and becomes its result, so a visit that only
        // wants to skip a record must return 0.
        if (tbs_status_t st = visit(at); st != 0) {
            return st;
        }
        // Visits follow sets and read other records. Without this reset and the d_recset after it,
        // d_recnext would go on from wherever the visit ended.
        if (int r = d_crset(&at, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CRSET", object, r);
        }
        if (int r = d_recset(rectype, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECSET", object, r);
        }
    }
}

tbs_status_t find_privates_dir_ent(const tbs_uuid_t* uuid, kxagent_hijack_co_list* list) {
    constexpr const char* object = "FIND_PRIV_DIR_ENT";
    DB_ADDR vob = 0;
    bool known = true;
    if (tbs_status_t st = private_vob(uuid, &vob, &known); st != 0 || !known) {
        return st;
    }
    // Goes through names, so a view-private object with two names that pass the tests is listed
    // twice, once under each.
    return scan_records(DB_DIR_ENT, object, [&](DB_ADDR at) -> tbs_status_t {
        db_dir_ent rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", object, r);
        }
        // VOBs are compared by address, which needs no uuid lookup for each name. The marks are
        // tested on the stored form of the state: a stored 0x4 gives 0x4 & 0x6 = 0x4 and is
        // skipped, while 0x1 gives 0 and is kept.
        if ((vob != 0 && rec.dir_ent_vob_dba != vob) || marked(rec)) {
            return 0;
        }
        // A result of 1 says that the name is in no INODE_OID_SET, so there is no owner to read a
        // kind from. This must be known before d_setmr, which needs a member.
        const int rc = d_ismember(INODE_OID_SET, &view_db_task, CURR_DB);
        if (rc == 1) {
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_ISMEMBER", object, rc);
        }
        uint32_t kind = 0;
        // d_setmr makes the set that holds this name current, so that d_csoread can read the kind
        // from its owner without moving to the owner's record.
        if (int r = d_setmr(INODE_OID_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_SETMR", object, r);
        }
        if (int r = d_csoread(INODE_OID_SET, INODE_MTYPE, &kind, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_CSOREAD", object, r);
        }
        return kind == VIEW_PRIVATE_KIND ? take_private(at, rec, vob != 0 ? uuid : nullptr, list) : 0;
    });
}

tbs_status_t find_privates_inode(const tbs_uuid_t* uuid, kxagent_hijack_co_list* list) {
    DB_ADDR vob = 0;
    bool known = true;
    if (tbs_status_t st = private_vob(uuid, &vob, &known); st != 0 || !known) {
        return st;
    }
    // Goes through objects and tests the kind first, so names are looked up only for view-private
    // ones.
    return scan_records(DB_INODE, "FIND_PRIV_INODE", [&](DB_ADDR at) -> tbs_status_t {
        db_inode inode{};
        if (int r = d_recread(&inode, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "FIND_PRIV_INODE", r);
        }
        if (inode.inode_mtype != VIEW_PRIVATE_KIND) {
            return 0;
        }
        // Makes this inode the owner of the current set, so that the member search below runs over
        // its own names.
        if (int r = d_setor(INODE_OID_SET, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_SETOR", "FIND_PRIV_INODE", r);
        }
        // One name is taken for each object, so an object with two names gives one result here. An
        // object without a name has no path to report and is passed over.
        tbs_status_t st = kxa_inode_member(DB_DIR_ENT, kxa_dbid_of(at));
        if (st == TBS_ST_NOT_FOUND) {
            return 0;
        }
        if (st != 0) {
            return st;
        }
        // From here the current record is the name, no longer the inode. Its address goes to
        // take_private, while scan_records returns to the inode by itself.
        DB_ADDR ent = 0;
        if ((st = kxa_current(&ent, "FIND_PRIV_INODE_2")) != 0) {
            return st;
        }
        db_dir_ent rec{};
        if (int r = d_recread(&rec, &view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_RECREAD", "FIND_PRIV_INODE_2", r);
        }
        if ((vob != 0 && rec.dir_ent_vob_dba != vob) || marked(rec)) {
            return 0;
        }
        return take_private(ent, rec, vob != 0 ? uuid : nullptr, list);
    });
}

}  // namespace

tbs_status_t kxa_db_find_hijacks(kxagent_hijack_co_list* list) {
    // The scan opens no transaction. This check comes first because the walk relies on the read
    // transaction of the caller.
    kxa_db_trans_read_check();
    return find_hijacks(list);
}

tbs_status_t kxa_db_find_checkouts(kxagent_hijack_co_list* list) {
    kxa_db_trans_read_check();
    const tbs_status_t st = find_checkouts(list);
    // TBS_ST_EROFS is returned like other failures but not printed.
    if (st != 0 && st != TBS_ST_EROFS) {
        kxa_eng_say(KXA_ENG_FIND_CHECKOUTS, tbs_strerror(st));
    }
    return st;
}

tbs_status_t kxa_db_find_privates(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list, int by_name) {
    // Both forms check the transaction themselves, so no check is needed here.
    return by_name != 0 ? kxa_db_find_privates_dir_ent(vob_uuid, list) : kxa_db_find_privates_inode(vob_uuid, list);
}

tbs_status_t kxa_db_find_privates_dir_ent(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, "engine", "kxa_db_find_privates_dir_ent");
    kxa_db_trans_read_check();
    return find_privates_dir_ent(vob_uuid, list);
}

tbs_status_t kxa_db_find_privates_inode(const tbs_uuid_t* vob_uuid, kxagent_hijack_co_list* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, "engine", "kxa_db_find_privates_inode");
    kxa_db_trans_read_check();
    return find_privates_inode(vob_uuid, list);
}
