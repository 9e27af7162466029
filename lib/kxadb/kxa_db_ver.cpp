/*
 * Keeps the records of elements, versions, symbolic links and their names in the view database,
 * keyed by VOB and by a node id drawn from a counter in the VOB's record. A node has an object
 * record with kind, oid and times, and the creators here add an element or version record under
 * the same id. Versions hang on their element through ELEM_VER_SET, and names on their version or
 * link through VER_NAME_SET or SLINK_NAME_SET. The engine calls share one current record in
 * view_db_task, so nearly every look-up moves it, and a rewrite or delete must directly follow the
 * step that selected its record. Callers open the transaction first; the read and write checks end
 * the process when it is absent.
 */
#include "lib/kxadb/kxa_db_ver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_msg.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_vns_int.h"
#include "lib/ks/msg/imsg.h"

using namespace kxa_vns;

namespace {

// "db_vob_update of dbid 0x%lx with %s, failed: %s\n"
constexpr int kVobUpdateMessage = 5;

// Finds a record by the pair of VOB address and node id, and leaves it current for the caller. A
// key that is absent is no failure: the status is 0 and *found stays 0, so callers have to test
// both. *found becomes 1 only after the type and the address were read, so no error path reports a
// record.
tbs_status_t keyed_lookup(int key, int type, DB_ADDR vob, uint32_t node, const char* label, int* found, DB_ADDR* addr) {
    *found = 0;
    if (addr != nullptr) {
        *addr = 0;
    }
    const node_key value{vob, node};
    int rc = d_keyfind(key, &value, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        return 0;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", label, rc);
    }
    int rectype = 0;
    if (rc = d_crtype(&rectype, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_CRTYPE", label, rc);
    }
    // A record of another type under this key is answered with TBS_ST_NOT_FOUND, not with the
    // quiet 0 of a missing key.
    if (rectype != type) {
        return TBS_ST_NOT_FOUND;
    }
    DB_ADDR at = 0;
    if (tbs_status_t st = crget(&at, label); st != 0) {
        return st;
    }
    *found = 1;
    if (addr != nullptr) {
        *addr = at;
    }
    return 0;
}

// Makes the DB_VOB record at vob current: a deleted record or one of another
// type gives 1087.
tbs_status_t select_vob(DB_ADDR vob, const char* label) {
    int rc = d_crset(&vob, &view_db_task, CURR_DB);
    // An address the engine rejects means the VOB record the caller remembered is gone, so it is
    // stale and not an engine error worth reporting.
    if (rc == DB_E_INVALID_ADDR) {
        return TBS_ST_ESTALE;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", label, rc);
    }
    int rectype = 0;
    rc = d_crtype(&rectype, &view_db_task, CURR_DB);
    // The engine can still position on a deleted record and tells of it only when asked for the
    // type. A reused address shows up as another type. Both mean the caller's address is out of
    // date.
    if (rc == DB_DELETED || (rc == DB_OKAY && rectype != DB_VOB)) {
        return TBS_ST_ESTALE;
    }
    return check(rc, "D_CRTYPE", label);
}

// Times are kept as unsigned 32-bit words and turned back by timeval_of. The bit pattern survives
// the trip: -1 seconds is stored as 4294967295 and comes back as -1.
void copy_times(const tbs_fstat_db_s* fstat, vns_db_obj* obj) {
    obj->vns_obj_atime_sec = uint32_t(fstat->atime.tv_sec);
    obj->vns_obj_atime_usec = uint32_t(fstat->atime.tv_usec);
    obj->vns_obj_mtime_sec = uint32_t(fstat->mtime.tv_sec);
    obj->vns_obj_mtime_usec = uint32_t(fstat->mtime.tv_usec);
    obj->vns_obj_ctime_sec = uint32_t(fstat->ctime.tv_sec);
    obj->vns_obj_ctime_usec = uint32_t(fstat->ctime.tv_usec);
    obj->vns_obj_xtime_sec = uint32_t(fstat->xtime.tv_sec);
    obj->vns_obj_xtime_usec = uint32_t(fstat->xtime.tv_usec);
}

tbs_timeval_t timeval_of(uint32_t sec, uint32_t usec) { return tbs_timeval_t{int32_t(sec), int32_t(usec)}; }

// The object record of node, read, with its address: 1002 when there is none.
tbs_status_t read_obj(DB_ADDR vob, uint32_t node, DB_ADDR* addr, vns_db_obj* obj, const char* label) {
    // The object is found first, for its address, and then read at that address, which leaves it
    // current. Callers such as kxa_db_obj_update_nodeid rely on that for their rewrite.
    tbs_status_t st = find_object(vob, node, addr, nullptr);
    return st != 0 ? st : read_at(*addr, obj, label);
}

// The element a version joined, read, with its address (current): 1002 for
// a version without element.
tbs_status_t element_of(DB_ADDR vob, uint32_t ver_node, DB_ADDR* elem_addr, vns_db_elem* elem, const char* label) {
    DB_ADDR ver = 0;
    // Reading the version also makes it the current record, which the membership test and d_setmr
    // below work on.
    if (tbs_status_t st = read_node(kxa_db_ver_lookup, vob, ver_node, &ver, nullptr, label); st != 0) {
        return st;
    }
    // Membership first: the engine refuses to make a version that joined no
    // element a member of the set.
    bool member = false;
    if (tbs_status_t st = is_member(ELEM_VER_SET, &member, label); st != 0) {
        return st;
    }
    if (!member) {
        return TBS_ST_NOT_FOUND;
    }
    // Going from member to owner takes three steps: the version becomes the set's current member,
    // the address of that set's owner is fetched, and the owner is made current. Each step runs
    // only if the one before succeeded.
    tbs_status_t st = check(d_setmr(ELEM_VER_SET, &view_db_task, CURR_DB), "D_SETMR", label);
    if (st == 0) {
        st = check(d_csoget(ELEM_VER_SET, elem_addr, &view_db_task, CURR_DB), "D_CSOGET", label);
    }
    if (st == 0) {
        st = crset(*elem_addr, label);
    }
    int rectype = 0;
    if (st == 0) {
        st = check(d_crtype(&rectype, &view_db_task, CURR_DB), "D_CRTYPE", label);
    }
    // The owner's type is checked before its bytes are read into a vns_db_elem; anything else is
    // treated as a stale link.
    if (st == 0 && rectype != VNS_DB_ELEM) {
        st = TBS_ST_ESTALE;
    }
    // The element remains current after this read, so kxa_db_elem_set_checkedout can change the
    // struct and write it straight back.
    return st != 0 ? st : recread(elem, label);
}

// The element a node names (itself, or a version's element), read, with its
// address (current). Other kinds give 1008.
tbs_status_t resolve_elem(DB_ADDR vob, uint32_t node, DB_ADDR* addr, vns_db_elem* elem, const char* label) {
    vob_mtype_t kind = 0;
    // Elements, versions and links draw their ids from one counter per VOB, so the number alone
    // does not tell the kind. The object record does, and it decides which way leads to the
    // element.
    if (tbs_status_t st = find_object(vob, node, nullptr, &kind); st != 0) {
        return st;
    }
    if (kxa_vns_is_ver(kind)) {
        return element_of(vob, node, addr, elem, label);
    }
    if (!kxa_vns_is_elem(kind)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    return read_node(kxa_db_elem_lookup, vob, node, addr, elem, label);
}

// The record of a version or (link) a symbolic link, with the set of its
// names: 1002 when there is none.
tbs_status_t named_object(DB_ADDR vob, uint32_t node, bool link, DB_ADDR* addr, int* name_set) {
    *name_set = link ? SLINK_NAME_SET : VER_NAME_SET;
    return link ? read_node(kxa_db_slink_lookup, vob, node, addr, nullptr, "SLINK_NAME_SET")
                : read_node(kxa_db_ver_lookup, vob, node, addr, nullptr, "VER_NAME_SET");
}

// Makes the first member of the owner's set current: *has false when there
// is none.
tbs_status_t first_member(DB_ADDR owner, int set, bool* has, const char* label) {
    *has = false;
    // The owner has to be the current record before setor can make it the owner of the set, and
    // only then does a search for the first member look at the right set.
    tbs_status_t st = crset(owner, label);
    if (st == 0) {
        st = setor(set, label);
    }
    if (st != 0) {
        return st;
    }
    const int rc = d_findfm(set, &view_db_task, CURR_DB);
    *has = rc == DB_OKAY;
    // The end of the set is an empty set here, reported as 0 with *has false. When *has is true
    // the member is current, and callers read it with recread without another look-up.
    return rc == DB_OKAY || rc == DB_END_OF_SET ? 0 : kxa_engine_err("D_FINDFM", label, rc);
}

}  // namespace

// --- Look-ups by node id ---------------------------------------------------------------------

tbs_status_t kxa_db_obj_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr, vob_mtype_t* kind) {
    // Finds an object by node id. As in keyed_lookup, an unknown node gives 0 with *found 0, and
    // then *kind is 0 as well.
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_lookup");
    if (kind != nullptr) {
        *kind = 0;
    }
    tbs_status_t st = keyed_lookup(VNS_OBJ_NODE_KEY, VNS_DB_OBJ, vob, node, "OBJ_LOOKUP", found, addr);
    // The kind is one field read from the record keyed_lookup left current, so this must come
    // before any other engine call.
    if (st == 0 && *found && kind != nullptr) {
        uint32_t value = 0;
        st = check(d_crread(VNS_OBJ_MTYPE, &value, &view_db_task, CURR_DB), "D_CRREAD", "OBJ_LOOKUP");
        *kind = vob_mtype_t(value);
    }
    return st;
}

// The look-ups from here to kxa_db_dir_ver_lookup differ only in key and record type. They share
// one signature because read_node and read_vob_node take them as an argument. Each reports an
// absent node as 0 with *found 0.
tbs_status_t kxa_db_elem_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_elem_lookup");
    return keyed_lookup(ELEM_KEY, VNS_DB_ELEM, vob, node, "ELEM_LOOKUP", found, addr);
}

tbs_status_t kxa_db_ver_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_lookup");
    return keyed_lookup(VER_KEY, VNS_DB_VER, vob, node, "VER_LOOKUP", found, addr);
}

tbs_status_t kxa_db_slink_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_slink_lookup");
    return keyed_lookup(SLINK_KEY, VNS_SLINK, vob, node, "SLINK_LOOKUP", found, addr);
}

tbs_status_t kxa_db_dir_ver_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_lookup");
    return keyed_lookup(DIR_VER_KEY, DIR_VER, vob, node, "DIR_VER_LOOKUP", found, addr);
}

// --- Look-ups by oid -------------------------------------------------------------------------

tbs_status_t kxa_db_vns_obj_lookup(const tbs_oid_t* oid, DB_ADDR vob, uint32_t* node, vob_mtype_t* kind) {
    // Finds an object by VOB and oid and returns its node id. Unlike the look-ups by node, an
    // absent key is the status TBS_ST_NOT_FOUND, so there is no found flag to test.
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_vns_obj_lookup");
    // Passes for a read or a write transaction of the calling thread; with neither, the assertion
    // fails and ends the process.
    kxa_db_trans_read_check();
    *node = 0;
    if (kind != nullptr) {
        *kind = 0;
    }
    const oid_key value{vob, *oid};
    const int rc = d_keyfind(VNS_OBJ_OID_KEY, &value, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        return TBS_ST_NOT_FOUND;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", "VNS_DB_OBJ", rc);
    }
    vns_db_obj obj{};
    if (tbs_status_t st = recread(&obj, "VNS_DB_OBJ"); st != 0) {
        return st;
    }
    *node = obj.vns_obj_node_id;
    if (kind != nullptr) {
        *kind = vob_mtype_t(obj.vns_obj_mtype);
    }
    return 0;
}

// Does the oid look-up for callers that hold a VOB's dbid and not its record address.
// vob_dbid_check turns the one into the other.
tbs_status_t kxa_db_lookup_obj_oid(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node, vob_mtype_t* kind) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_lookup_obj_oid");
    *node = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    // An engine failure stays one: callers delete what they take for gone.
    return kxa_db_vns_obj_lookup(oid, vob, node, kind);
}

// Narrows the oid look-up to elements. An oid that belongs to a version or a link counts as not
// found, and *node stays 0, because the result goes through locals first.
tbs_status_t kxa_db_vns_elem_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_vns_elem_lookup");
    uint32_t found = 0;
    vob_mtype_t kind = 0;
    *node = 0;
    if (tbs_status_t st = kxa_db_lookup_obj_oid(vob_dbid, oid, &found, &kind); st != 0) {
        return st;
    }
    if (!kxa_vns_is_elem(kind)) {
        return TBS_ST_NOT_FOUND;
    }
    *node = found;
    return 0;
}

// Narrows the oid look-up to versions and adds the stale flag to the answer. A stale version gives
// KXA_ST_STALE with *node filled in, so a caller may still use the node after that status.
tbs_status_t kxa_db_vns_ver_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_vns_ver_lookup");
    uint32_t found = 0;
    vob_mtype_t kind = 0;
    *node = 0;
    if (tbs_status_t st = kxa_db_lookup_obj_oid(vob_dbid, oid, &found, &kind); st != 0) {
        return st;
    }
    if (!kxa_vns_is_ver(kind)) {
        return TBS_ST_NOT_FOUND;
    }
    *node = found;
    int stale = 0;
    // Asked only after *node was set: an error from here also leaves the node id with the caller.
    if (tbs_status_t st = kxa_db_ver_get_stale(vob_dbid, found, &stale); st != 0) {
        return st;
    }
    return stale ? KXA_ST_STALE : 0;
}

// Narrows the oid look-up to symbolic links. An object of another kind gives
// TBS_ST_VIEW_UNKNOWN_ERR here, where the element and version look-ups say TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_vns_slink_lookup(uint32_t vob_dbid, const tbs_oid_t* oid, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_vns_slink_lookup");
    uint32_t found = 0;
    vob_mtype_t kind = 0;
    *node = 0;
    if (tbs_status_t st = kxa_db_lookup_obj_oid(vob_dbid, oid, &found, &kind); st != 0) {
        return st;
    }
    if (kind != VOB_MTYPE_SLINK) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    *node = found;
    return 0;
}

// --- Creation --------------------------------------------------------------------------------

tbs_status_t kxa_db_create_vns_obj(const tbs_oid_t* oid, const tbs_fstat_db_s* fstat, DB_ADDR vob, vob_mtype_t kind,
                                   uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_vns_obj");
    // Needs a write transaction of the calling thread; a read transaction fails this assertion.
    kxa_db_trans_write_check();
    *node = 0;
    // The VOB record is needed first because it holds the counter the new node id comes from.
    if (tbs_status_t st = select_vob(vob, "CREATE_OBJ"); st != 0) {
        return st;
    }
    db_vob vob_rec{};
    if (tbs_status_t st = recread(&vob_rec, "CREATE_OBJ"); st != 0) {
        return st;
    }
    // The new id is one above the last one given out: a counter of 41 makes node 42, and 42 is
    // written back below. The rest of the code can therefore use 0 for "no node".
    const uint32_t id = vob_rec.vob_node_cnt + 1;

    vns_db_obj obj{};
    obj.vns_obj_vob_dba = vob;
    obj.vns_obj_oid = *oid;
    obj.vns_obj_mtype = uint32_t(kind);
    obj.vns_obj_node_id = id;
    obj.vns_obj_ftype = fstat->type;
    obj.vns_obj_mode = fstat->mode;
    // An element or a link reports its own node as inode number. A version starts with 0 and takes
    // over its element's node once it has joined the element, through kxa_db_obj_update_nodeid.
    // With element 42 and version 43, both end up reporting 42.
    obj.vns_obj_ino = kxa_vns_is_elem(kind) || kind == VOB_MTYPE_SLINK ? id : 0;
    copy_times(fstat, &obj);
    const int rc = d_fillnew(VNS_DB_OBJ, &obj, &view_db_task, CURR_DB);
    // The engine refuses a second record with the same unique key. The counter has not been
    // written yet, so the id is not used up.
    if (rc == DB_DUPLICATE) {
        return TBS_ST_EEXIST;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_FILLNEW", "VNS_DB_OBJ", rc);
    }
    vob_rec.vob_node_cnt = id;
    // Filling the new object made that one current. Without selecting the VOB again, the counter
    // would be written over the wrong record.
    if (tbs_status_t st = crset(vob, "CREATE_OBJ_2"); st != 0) {
        return st;
    }
    if (tbs_status_t st = recwrite(&vob_rec, "CREATE_OBJ_2"); st != 0) {
        return st;
    }
    *node = id;
    return 0;
}

// Creates an element, or takes the one the VOB already has for this oid. It needs a write
// transaction, and *node is the element's node in both cases.
tbs_status_t kxa_db_create_vns_elem(uint32_t vob_dbid, const tbs_oid_t* elem_oid, const tbs_timeval_t* time,
                                    const tbs_fstat_db_s* fstat, vob_mtype_t kind, int checkedout, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_vns_elem");
    kxa_db_trans_write_check();
    *node = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    // For a known element only the checked-out flag is brought up to date; its time, kind and file
    // status stay as stored. The null oid leaves the stored checkout oid alone.
    if (tbs_status_t st = kxa_db_vns_elem_lookup(vob_dbid, elem_oid, node); st == 0) {
        kxa_db_elem_set_checkedout(vob_dbid, *node, nullptr, checkedout);
        return 0;
    } else if (st != TBS_ST_NOT_FOUND) {
        return st;
    }
    uint32_t id = 0;
    // The object record comes first because it allots the node id that is part of the element's
    // key.
    if (tbs_status_t st = kxa_db_create_vns_obj(elem_oid, fstat, vob, kind, &id); st != 0) {
        return st;
    }
    vns_db_elem elem{};
    elem.elem_vob_dba = vob;
    elem.elem_node_id = id;
    elem.elem_time_sec = uint32_t(time->tv_sec);
    elem.elem_time_usec = uint32_t(time->tv_usec);
    // Any non-zero argument is stored as 1, so the field holds just 0 or 1.
    elem.elem_checkout = checkedout ? 1 : 0;
    const int rc = d_fillnew(VNS_DB_ELEM, &elem, &view_db_task, CURR_DB);
    if (rc == DB_DUPLICATE) {
        return TBS_ST_EEXIST;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_FILLNEW", "VNS_DB_ELEM", rc);
    }
    // ELEM_CHECKOUT_KEY is not filled by d_fillnew but entered by hand, and only for a checked-out
    // element. The call works on the current record, so it has to follow the d_fillnew directly.
    if (checkedout) {
        if (tbs_status_t st = check(d_keystore(ELEM_CHECKOUT_KEY, &view_db_task, CURR_DB), "D_KEYSTORE", "VNS_DB_ELEM");
            st != 0) {
            return st;
        }
    }
    *node = id;
    return 0;
}

// Creates a version in three stages: the object record, the version record, and the link to its
// element. The first two must succeed. The third may be left undone, and a version without an
// element is a valid state that the readers answer with TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_create_ver_rec(DB_ADDR vob, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid, vob_mtype_t kind,
                                   const tbs_timeval_t* time, const tbs_fstat_db_s* fstat, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_ver_rec");
    kxa_db_trans_write_check();
    *node = 0;
    uint32_t id = 0;
    if (tbs_status_t st = kxa_db_create_vns_obj(ver_oid, fstat, vob, kind, &id); st != 0) {
        return st;
    }
    vns_db_ver ver{};
    ver.ver_vob_dba = vob;
    ver.ver_node_id = id;
    ver.ver_time_sec = uint32_t(time->tv_sec);
    // The 64-bit size is split into two 32-bit words: 4294967301 bytes is stored as low word 5 and
    // high word 1. read_version joins them again.
    ver.ver_size_lo = uint32_t(uint64_t(fstat->size));
    ver.ver_size_hi = uint32_t(uint64_t(fstat->size) >> 32);
    ver.ver_time_usec = uint32_t(time->tv_usec);
    // The object record has no field for this word or for the size, so both live in the version
    // record.
    ver.ver_fstat_word = fstat->spare;
    ver.ver_mtype = uint32_t(kind);
    int rc = d_fillnew(VNS_DB_VER, &ver, &view_db_task, CURR_DB);
    if (rc == DB_DUPLICATE) {
        return TBS_ST_EEXIST;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_FILLNEW", "VNS_DB_VER", rc);
    }
    DB_ADDR ver_addr = 0;
    // The address is saved now, while the new version is current, because the element look-ups
    // below move the current record and connect_to needs it.
    if (tbs_status_t st = crget(&ver_addr, "VNS_DB_VER"); st != 0) {
        return st;
    }
    *node = id;

    // Joining the element is best effort: a version whose element is not
    // (yet) known stays without one.
    const uint32_t vob_dbid = kxa_dbid_of(vob);
    uint32_t elem_node = 0;
    // A caller that names no element gets a version on its own, and that is a success.
    if (elem_oid == nullptr) {
        return 0;
    }
    // Only an element the VOB lacks is left out: a version stored without
    // its element after a failed read would pass for stale.
    if (tbs_status_t st = kxa_db_vns_elem_lookup(vob_dbid, elem_oid, &elem_node); st != 0) {
        return st == TBS_ST_NOT_FOUND ? 0 : st;
    }
    int found = 0;
    DB_ADDR elem_addr = 0;
    if (kxa_db_elem_lookup(vob, elem_node, &found, &elem_addr) != 0 || !found ||
        connect_to(elem_addr, ELEM_VER_SET, ver_addr, "ELEM_VER_SET") != 0) {
        return 0;
    }
    bool member = false;
    // The link is confirmed by asking the engine before the inode number is changed, so a version
    // reports an element's node only when it really is in that element's set.
    if (is_member(ELEM_VER_SET, &member, "ELEM_VER_SET") != 0) {
        return 0;
    }
    if (member) {
        kxa_db_obj_update_nodeid(vob_dbid, id, elem_node);
    } else {
        imsg_print(IMSG_KIND_TRACE, "*** not in VNS_ELEM_VER_SET set.\n", -1);
    }
    return 0;
}

// Makes a node report another node's id as its inode number. For a version that has joined its
// element, this is the element's node.
tbs_status_t kxa_db_obj_update_nodeid(uint32_t vob_dbid, uint32_t node, uint32_t reported) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_update_nodeid");
    kxa_db_trans_write_check();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    // The reported node must exist in the same VOB. If it does not, the status is
    // TBS_ST_VIEW_UNKNOWN_ERR, which keeps it apart from TBS_ST_NOT_FOUND for the node being
    // changed. The test also has to come before read_obj, since it moves the current record that
    // recwrite will write.
    if (tbs_status_t st = find_object(vob, reported, nullptr, nullptr); st != 0) {
        return st == TBS_ST_NOT_FOUND ? TBS_ST_VIEW_UNKNOWN_ERR : st;
    }
    DB_ADDR addr = 0;
    vns_db_obj obj{};
    if (tbs_status_t st = read_obj(vob, node, &addr, &obj, "VNS_DB_OBJ"); st != 0) {
        return st;
    }
    obj.vns_obj_ino = reported;
    return recwrite(&obj, "VNS_DB_OBJ");
}

// --- Attributes ------------------------------------------------------------------------------

tbs_status_t kxa_db_get_obj_info(DB_ADDR vob, uint32_t node, vob_mtype_t* kind, tbs_oid_t* oid, tbs_fstat_db_s* fstat) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_obj_info");
    DB_ADDR addr = 0;
    vns_db_obj obj{};
    if (tbs_status_t st = read_obj(vob, node, &addr, &obj, "VNS_DB_OBJ"); st != 0) {
        return st;
    }
    if (kind != nullptr) {
        *kind = vob_mtype_t(obj.vns_obj_mtype);
    }
    if (oid != nullptr) {
        *oid = obj.vns_obj_oid;
    }
    if (fstat != nullptr) {
        *fstat = tbs_fstat_db_s{};
        // The struct was cleared first, so fields the object record lacks come out as 0. Size and
        // spare are among them: read_version fills both for a version, and kxa_db_get_slink_info
        // sets the size of a link.
        fstat->type = obj.vns_obj_ftype;
        fstat->mode = obj.vns_obj_mode;
        fstat->ino = obj.vns_obj_ino;
        fstat->atime = timeval_of(obj.vns_obj_atime_sec, obj.vns_obj_atime_usec);
        fstat->mtime = timeval_of(obj.vns_obj_mtime_sec, obj.vns_obj_mtime_usec);
        fstat->ctime = timeval_of(obj.vns_obj_ctime_sec, obj.vns_obj_ctime_usec);
        fstat->xtime = timeval_of(obj.vns_obj_xtime_sec, obj.vns_obj_xtime_usec);
    }
    return 0;
}

tbs_status_t kxa_db_obj_get_mtype(uint32_t vob_dbid, uint32_t node, vob_mtype_t* kind) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_get_mtype");
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    kxa_db_trans_read_check();
    return find_object(vob, node, nullptr, kind);
}

namespace {

// Steps shared by the version attributes: the version record and the
// object's kind, oid and file status completed from it.
tbs_status_t read_version(DB_ADDR vob, uint32_t node, vob_mtype_t* kind, tbs_oid_t* oid, tbs_timeval_t* time,
                          tbs_fstat_db_s* fstat) {
    DB_ADDR addr = 0;
    vns_db_ver ver{};
    // The version record is read first, so a node that is no version fails before any output is
    // written.
    if (tbs_status_t st = read_node(kxa_db_ver_lookup, vob, node, &addr, &ver, "VNS_DB_VER"); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_get_obj_info(vob, node, kind, oid, fstat); st != 0) {
        return st;
    }
    // This has to follow kxa_db_get_obj_info, which clears the whole struct and would wipe the two
    // fields.
    if (fstat != nullptr) {
        fstat->spare = ver.ver_fstat_word;
        // The high word goes back to the upper 32 bits: low 5 and high 1 give 4294967301. The
        // widening comes before the shift, since shifting a 32-bit value by 32 is undefined.
        fstat->size = int64_t(uint64_t(ver.ver_size_lo) | (uint64_t(ver.ver_size_hi) << 32));
    }
    if (time != nullptr) {
        *time = timeval_of(ver.ver_time_sec, ver.ver_time_usec);
    }
    return 0;
}

}  // namespace

// Reads a version together with its element's checkout state. The element is required: a version
// that joined none gives TBS_ST_NOT_FOUND, and by then the outputs of the version itself are
// already filled.
tbs_status_t kxa_db_get_ver_vstat(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, vob_mtype_t* kind,
                                  tbs_timeval_t* time, tbs_fstat_db_s* fstat, int* checkedout, tbs_oid_t* elem_oid) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_ver_vstat");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    if (tbs_status_t st = read_version(vob, node, kind, oid, time, fstat); st != 0) {
        return st;
    }
    DB_ADDR elem_addr = 0;
    vns_db_elem elem{};
    if (tbs_status_t st = element_of(vob, node, &elem_addr, &elem, "VER_GET_VSTAT"); st != 0) {
        return st;
    }
    if (checkedout != nullptr) {
        *checkedout = int(elem.elem_checkout);
    }
    return elem_oid != nullptr ? kxa_db_get_obj_info(vob, elem.elem_node_id, nullptr, elem_oid, nullptr) : 0;
}

// Reads a version and, on request, its name and element. Unlike kxa_db_get_ver_vstat, it can
// succeed for a version without an element.
tbs_status_t kxa_db_get_ver_info(uint32_t vob_dbid, uint32_t node, size_t name_size, tbs_oid_t* oid, vob_mtype_t* kind,
                                 int* checkedout, tbs_timeval_t* time, char* name, tbs_fstat_db_s* fstat,
                                 tbs_oid_t* elem_oid) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_ver_info");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    if (tbs_status_t st = read_version(vob, node, kind, oid, time, fstat); st != 0) {
        return st;
    }
    if (name != nullptr) {
        if (tbs_status_t st = kxa_db_dir_ver_ent_get_name(vob, node, name_size, name); st != 0) {
            return st;
        }
    }
    // The element is looked up only if one of its values is wanted. Passing null for both keeps a
    // version that joined no element readable.
    if (elem_oid == nullptr && checkedout == nullptr) {
        return 0;
    }
    uint32_t elem_node = 0;
    return kxa_db_get_ver_elem_info(vob_dbid, node, &elem_node, elem_oid, nullptr, checkedout);
}

// Reads the element of a version. elem_node must not be null; the other outputs may be. *elem_node
// stays 0 until both the element and its object record were read.
tbs_status_t kxa_db_get_ver_elem_info(uint32_t vob_dbid, uint32_t ver_node, uint32_t* elem_node, tbs_oid_t* elem_oid,
                                      tbs_fstat_db_s* elem_fstat, int* checkedout) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_ver_elem_info");
    *elem_node = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    DB_ADDR elem_addr = 0;
    vns_db_elem elem{};
    if (tbs_status_t st = element_of(vob, ver_node, &elem_addr, &elem, "VER_ELEM_INFO"); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_get_obj_info(vob, elem.elem_node_id, nullptr, elem_oid, elem_fstat); st != 0) {
        return st;
    }
    *elem_node = elem.elem_node_id;
    if (checkedout != nullptr) {
        *checkedout = int(elem.elem_checkout);
    }
    return 0;
}

tbs_status_t kxa_db_get_vns_elem_info(uint32_t vob_dbid, uint32_t elem_node, tbs_oid_t* oid, vob_mtype_t* kind,
                                      int* checkedout, tbs_timeval_t* time, tbs_fstat_db_s* fstat) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_vns_elem_info");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0;
    DB_ADDR addr = 0;
    vns_db_elem elem{};
    // Checks the dbid and reads the element record in one call, giving back the VOB address that
    // the object look-up below needs.
    if (tbs_status_t st = read_vob_node(kxa_db_elem_lookup, vob_dbid, elem_node, &vob, &addr, &elem, "VNS_DB_ELEM");
        st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_get_obj_info(vob, elem_node, kind, oid, fstat); st != 0) {
        return st;
    }
    if (checkedout != nullptr) {
        *checkedout = int(elem.elem_checkout);
    }
    // This is the time stored with the element at its creation, separate from the file times in
    // fstat, which come from the object record.
    if (time != nullptr) {
        *time = timeval_of(elem.elem_time_sec, elem.elem_time_usec);
    }
    return 0;
}

// Reads a symbolic link. The one size limits both buffers, name and target, so a caller must make
// each at least that large.
tbs_status_t kxa_db_get_slink_info(uint32_t vob_dbid, uint32_t node, size_t size, tbs_oid_t* oid, tbs_timeval_t* time,
                                   char* name, char* target, tbs_fstat_db_s* fstat) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_slink_info");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0;
    DB_ADDR addr = 0;
    vns_slink link{};
    if (tbs_status_t st = read_vob_node(kxa_db_slink_lookup, vob_dbid, node, &vob, &addr, &link, "VNS_SLINK");
        st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_get_obj_info(vob, node, nullptr, oid, fstat); st != 0) {
        return st;
    }
    if (time != nullptr) {
        *time = timeval_of(link.slink_time_sec, link.slink_time_usec);
    }
    if (name != nullptr) {
        if (tbs_status_t st = kxa_db_dir_ver_ent_get_name(vob, node, size, name); st != 0) {
            return st;
        }
    }
    const size_t len = link.slink_text_len;
    // The size of a link is the length of its text without the terminator, as lstat reports it. It
    // is set before the early return, so a caller can ask for the length alone by passing no
    // target.
    if (fstat != nullptr) {
        fstat->size = int64_t(len);
    }
    if (target == nullptr) {
        return 0;
    }
    // One byte is kept for the terminator: with a size of 256, a text of 255 bytes fits and one of
    // 256 is refused before anything is copied.
    if (len + 1 > size) {
        return TBS_ST_ENAMETOOLONG;
    }
    // The record itself holds up to SLINK_TEXT_INLINE bytes of the text and the rest is stored
    // apart. A text ten bytes longer than that is copied in two parts, the last ten being read to
    // the position just behind the first.
    const size_t inline_part = std::min(len, size_t(SLINK_TEXT_INLINE));
    std::memcpy(target, link.slink_text, inline_part);
    if (len > inline_part) {
        if (tbs_status_t st =
                kxa_db_bytes_read(link.slink_text_bytes_dba, addr, target + inline_part, len - inline_part);
            st != 0) {
            return st;
        }
    }
    // The stored text is counted by its length and carries no terminator into the buffer, so it is
    // added here.
    target[len] = '\0';
    return 0;
}

// Reads the root directory version of a VOB, with its element's checkout state and its scope. The
// root must have joined an element, or the element look-up fails the call.
tbs_status_t kxa_db_get_root_dir_info(uint32_t vob_dbid, tbs_oid_t* oid, int* checkedout, tbs_timeval_t* time,
                                      tbs_fstat_db_s* fstat, tbs_oid_t* scope, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_root_dir_info");
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    uint32_t root = 0, root_gn = 0;
    if (tbs_status_t st = kxa_db_get_vob_root_dir(vob_dbid, &root, &root_gn); st != 0) {
        return st;
    }
    // Node 0 in the VOB record means that no root directory has been recorded yet.
    if (root == 0) {
        return TBS_ST_NOT_FOUND;
    }
    kxa_db_trans_read_check();
    const node_key key{vob, root};
    int rectype = 0;
    vns_db_ver ver{};
    // The VOB's own record names this node, so a missing key is handed to check with the other
    // engine statuses and not taken for a normal "no such version", as the shared look-ups do.
    tbs_status_t st = check(d_keyfind(VER_KEY, &key, &view_db_task, CURR_DB), "D_KEYFIND", "ROOT_DIR_INFO");
    if (st == 0) {
        st = check(d_crtype(&rectype, &view_db_task, CURR_DB), "D_CRTYPE", "ROOT_DIR_INFO");
    }
    // A root node whose key leads to something other than a version is a stale reference, and must
    // not be read into the version struct.
    if (st == 0 && rectype != VNS_DB_VER) {
        st = TBS_ST_ESTALE;
    }
    if (st == 0) {
        st = recread(&ver, "ROOT_DIR_INFO");
    }
    if (st == 0) {
        st = kxa_db_get_obj_info(vob, root, nullptr, oid, fstat);
    }
    if (st != 0) {
        return st;
    }
    if (time != nullptr) {
        *time = timeval_of(ver.ver_time_sec, ver.ver_time_usec);
    }
    uint32_t elem_node = 0;
    if ((st = kxa_db_get_ver_elem_info(vob_dbid, root, &elem_node, nullptr, nullptr, checkedout)) != 0) {
        return st;
    }
    uint32_t scope_gn = 0;
    tbs_oid_t scope_oid{};
    kxa_db_get_ver_scope(vob_dbid, root, &scope_oid, &scope_gn);
    if (scope != nullptr) {
        *scope = scope_oid;
    }
    if (gn != nullptr) {
        *gn = scope_gn;
    }
    return 0;
}

// --- Flags and links -------------------------------------------------------------------------

tbs_status_t kxa_db_ver_set_stale(uint32_t vob_dbid, uint32_t node, int stale) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_set_stale");
    kxa_db_trans_write_check();
    DB_ADDR vob = 0, addr = 0;
    vns_db_ver ver{};
    if (tbs_status_t st = read_vob_node(kxa_db_ver_lookup, vob_dbid, node, &vob, &addr, &ver, "SET_VER_STALE");
        st != 0) {
        return st;
    }
    // The argument is reduced to 0 or 1 so that the comparison below also holds for callers
    // passing other non-zero values.
    const uint32_t flag = stale ? 1 : 0;
    // A flag that already has the wanted value costs no write.
    if (ver.ver_stale == flag) {
        return 0;
    }
    trace.print(4, "setting ver dbid %d stale=%d", int(node), int(flag));
    ver.ver_stale = flag;
    return recwrite(&ver, "SET_VER_STALE");
}

// Reads a version's stale flag. *stale is 0 on failure too, so the status has to be tested before
// the flag is believed.
tbs_status_t kxa_db_ver_get_stale(uint32_t vob_dbid, uint32_t node, int* stale) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_get_stale");
    kxa_db_trans_read_check();
    *stale = 0;
    DB_ADDR vob = 0, addr = 0;
    vns_db_ver ver{};
    if (tbs_status_t st = read_vob_node(kxa_db_ver_lookup, vob_dbid, node, &vob, &addr, &ver, "GET_VER_STALE");
        st != 0) {
        return st;
    }
    trace.print(4, "return ver dbid %d stale=%d", int(node), int(ver.ver_stale));
    *stale = int(ver.ver_stale);
    return 0;
}

// Sets the checkout state of an element. The node may be the element or one of its versions,
// because resolve_elem goes from a version to its element; the state is kept only there.
tbs_status_t kxa_db_elem_set_checkedout(uint32_t vob_dbid, uint32_t node, const tbs_oid_t* oid, int checkedout) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_elem_set_checkedout");
    kxa_db_trans_write_check();
    DB_ADDR vob = 0, addr = 0;
    vns_db_elem elem{};
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    if (tbs_status_t st = resolve_elem(vob, node, &addr, &elem, "SET_CHECKOUT"); st != 0) {
        return st;
    }
    elem.elem_checkout = checkedout ? 1 : 0;
    // Without an oid the stored one stays, even when the flag is being cleared.
    if (oid != nullptr) {
        elem.elem_checkout_oid = *oid;
    }
    if (tbs_status_t st = recwrite(&elem, "SET_CHECKOUT"); st != 0) {
        return st;
    }
    // The key entry is made after the rewrite, while the element is still the current record.
    // Clearing the flag takes no step on the key here.
    return checkedout ? check(d_keystore(ELEM_CHECKOUT_KEY, &view_db_task, CURR_DB), "D_KEYSTORE", "SET_CHECKOUT") : 0;
}

tbs_status_t kxa_db_elem_get_checkedout(uint32_t vob_dbid, uint32_t node, tbs_oid_t* oid, int* checkedout) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_elem_get_checkedout");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0, addr = 0;
    vns_db_elem elem{};
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    // Accepts an element or a version, like the setter, so all versions of an element give the
    // same answer.
    if (tbs_status_t st = resolve_elem(vob, node, &addr, &elem, "GET_CHECKOUT"); st != 0) {
        return st;
    }
    if (oid != nullptr) {
        *oid = elem.elem_checkout_oid;
    }
    if (checkedout != nullptr) {
        *checkedout = int(elem.elem_checkout);
    }
    return 0;
}

namespace {

// An object whose names a forget of node changes, its record's address.
struct name_holder {
    uint32_t node;
    vob_mtype_t kind;
    // The record that owns the set of names: each_name starts from this address and needs no
    // further look-up by node.
    DB_ADDR addr;
};

// The objects whose names change with an object's, found by named_objects.
struct name_holders {
    DB_ADDR vob = 0;
    vob_mtype_t kind = 0;  // the object's
    // An element's versions, in the order they joined it, or the object
    // itself (a version or a link).
    std::vector<name_holder> objects;
    int name_set = 0;  // the set of their names
};

// The objects whose names change with node's: other kinds than elements,
// versions and links give 1008.
tbs_status_t named_objects(uint32_t vob_dbid, uint32_t node, name_holders* out) {
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &out->vob); st != 0) {
        return st;
    }
    if (tbs_status_t st = find_object(out->vob, node, nullptr, &out->kind); st != 0) {
        return st;
    }
    const vob_mtype_t kind = out->kind;
    // The kinds are compared as numbers, so this test depends on the order of the VOB_MTYPE
    // values: whatever lies outside the range, or is VOB_MTYPE_DIR_OTHER inside it, has no names
    // to work on.
    if (kind < VOB_MTYPE_DIR_ELEM || kind > VOB_MTYPE_FILE_VERSION_2 || kind == VOB_MTYPE_DIR_OTHER) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    DB_ADDR addr = 0;
    // Stands for the versions of an element; for a single version or link, named_object sets the
    // right one.
    out->name_set = VER_NAME_SET;
    if (!kxa_vns_is_elem(kind)) {
        if (tbs_status_t st = named_object(out->vob, node, kind == VOB_MTYPE_SLINK, &addr, &out->name_set); st != 0) {
            return st;
        }
        out->objects.push_back({node, kind, addr});
        return 0;
    }
    std::vector<DB_ADDR> versions;
    if (tbs_status_t st = read_node(kxa_db_elem_lookup, out->vob, node, &addr, nullptr, "OBJ_SET_VALIDATE"); st != 0) {
        return st;
    }
    // An element has no names of its own, so its versions stand in for it. If it has none, the
    // list stays empty and the callers succeed without touching a name.
    if (tbs_status_t st = members_of(addr, ELEM_VER_SET, &versions, "OBJ_SET_VALIDATE"); st != 0) {
        return st;
    }
    for (DB_ADDR at : versions) {
        vns_db_ver ver{};
        if (tbs_status_t st = read_at(at, &ver, "OBJ_SET_VALIDATE"); st != 0) {
            return st;
        }
        out->objects.push_back({ver.ver_node_id, vob_mtype_t(ver.ver_mtype), at});
    }
    return 0;
}

// Runs fn on the record of each name of the objects, read and current (fn
// may rewrite it): the first failure.
template <class Fn>
tbs_status_t each_name(const std::vector<name_holder>& objects, int name_set, const char* label, Fn fn) {
    for (const name_holder& object : objects) {
        // The addresses are gathered before the first name is read, because reading and rewriting
        // move the engine's current record and a walk along the set could not go on from there.
        std::vector<DB_ADDR> names;
        if (tbs_status_t st = members_of(object.addr, name_set, &names, label); st != 0) {
            return st;
        }
        for (DB_ADDR at : names) {
            dir_ver_ent name{};
            if (tbs_status_t st = read_at(at, &name, label); st != 0) {
                return st;
            }
            // The name is current at this point, so fn may call recwrite at once. A failure stops
            // the walk, but names already rewritten stay so within the caller's transaction.
            if (tbs_status_t st = fn(name); st != 0) {
                return st;
            }
        }
    }
    return 0;
}

}  // namespace

// Marks the names of an object valid or invalid. Invalidating reaches further than validating: it
// also marks an element's versions stale and passes directory versions to
// kxa_db_mark_sub_ver_stale. Validating changes the names alone and does not clear the stale
// flags.
tbs_status_t kxa_db_obj_set_validated(uint32_t vob_dbid, uint32_t node, int validated) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_set_validated");
    kxa_db_trans_write_check();
    name_holders set;
    if (tbs_status_t st = named_objects(vob_dbid, node, &set); st != 0) {
        return st;
    }
    const uint32_t flag = validated ? 1 : 0;
    // An element's versions are stale.
    for (const name_holder& object : set.objects) {
        // Neither condition depends on the object, so the loop either stops at its first step or
        // runs over the whole list. Stale flags are set only when an element is invalidated; for a
        // version or link given directly, this loop changes nothing.
        if (flag || !kxa_vns_is_elem(set.kind)) {
            break;
        }
        vns_db_ver ver{};
        if (tbs_status_t st = read_at(object.addr, &ver, "OBJ_SET_VALIDATE"); st != 0) {
            return st;
        }
        trace.print(4, "setting ver dbid %d stale", int(ver.ver_node_id));
        ver.ver_stale = 1;
        if (tbs_status_t st = recwrite(&ver, "OBJ_SET_VALIDATE"); st != 0) {
            return st;
        }
    }
    for (const name_holder& object : set.objects) {
        // Tested by the kind of each object, so it applies to a directory version given directly
        // as well as to each one of a directory element.
        if (!flag && object.kind == VOB_MTYPE_DIR_VERSION) {
            if (tbs_status_t st = kxa_db_mark_sub_ver_stale(set.vob, object.node, 1); st != 0) {
                return st;
            }
        }
    }
    return each_name(set.objects, set.name_set, "OBJ_SET_VALIDATE_2", [&](dir_ver_ent& name) -> tbs_status_t {
        // A name already in the wanted state is left unwritten, and the walk goes on.
        if (name.dir_ver_ent_valid == flag) {
            return 0;
        }
        // The printed length is capped at the part of the name stored in the record itself, so a
        // longer name appears cut off in the trace and nothing behind the field is read.
        trace.print(4, "setting dir_ver_ent dbid %d name '%.*s' validated=%d", int(name.dir_ver_ent_node_id),
                    int(std::min<size_t>(name.dir_ver_ent_name_len, DIR_VER_ENT_NAME_INLINE)), name.dir_ver_ent_name,
                    int(flag));
        name.dir_ver_ent_valid = flag;
        return recwrite(&name, "OBJ_SET_VALIDATE_2");
    });
}

// Collects the oids of the directories that kxa_db_obj_set_validated would concern for the same
// node: its directory versions themselves, and the directories in which the names stand. It only
// reads, and after a failure the list may be partly filled.
tbs_status_t kxa_db_obj_forget_dirs(uint32_t vob_dbid, uint32_t node, std::vector<tbs_oid_t>* dirs) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_forget_dirs");
    kxa_db_trans_read_check();
    dirs->clear();
    name_holders set;
    if (tbs_status_t st = named_objects(vob_dbid, node, &set); st != 0) {
        return st;
    }
    std::vector<uint32_t> nodes;
    for (const name_holder& object : set.objects) {
        if (object.kind == VOB_MTYPE_DIR_VERSION) {
            nodes.push_back(object.node);
        }
    }
    const tbs_status_t st = each_name(set.objects, set.name_set, "OBJ_FORGET_DIRS", [&nodes](dir_ver_ent& name) {
        // A VOB's root is named in no directory.
        if (name.dir_ver_ent_parent != 0) {
            nodes.push_back(name.dir_ver_ent_parent);
        }
        return tbs_status_t(0);
    });
    if (st != 0) {
        return st;
    }
    // One directory can turn up through several names or versions. Sorting puts equal nodes side
    // by side so that unique can drop them: 7, 3, 7 becomes 3, 7. The oids are then listed in
    // order of node id.
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    for (uint32_t dir : nodes) {
        tbs_oid_t oid{};
        if (tbs_status_t st = kxa_db_get_obj_info(set.vob, dir, nullptr, &oid, nullptr); st != 0) {
            return st;
        }
        dirs->push_back(oid);
    }
    return 0;
}

// Tells whether an object's name is valid, judged by the first name in its set alone. A link or
// version answers for itself.
tbs_status_t kxa_db_obj_get_validated(uint32_t vob_dbid, uint32_t node, int* validated) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_get_validated");
    kxa_db_trans_read_check();
    *validated = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    vob_mtype_t kind = 0;
    if (tbs_status_t st = find_object(vob, node, nullptr, &kind); st != 0) {
        return st;
    }
    // An element answers for its first version.
    uint32_t named = node;
    if (kxa_vns_is_elem(kind)) {
        // An element without versions ends here with the TBS_ST_NOT_FOUND of kxa_db_elem_get_ver.
        if (tbs_status_t st = kxa_db_elem_get_ver(vob_dbid, node, &named); st != 0) {
            return st;
        }
    } else if (!kxa_vns_is_ver(kind) && kind != VOB_MTYPE_SLINK) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    DB_ADDR addr = 0;
    int name_set = 0;
    bool has = false;
    if (tbs_status_t st = named_object(vob, named, kind == VOB_MTYPE_SLINK, &addr, &name_set); st != 0) {
        return st;
    }
    if (tbs_status_t st = first_member(addr, name_set, &has, "OBJ_GET_VALIDATE"); st != 0) {
        return st;
    }
    // An object without a name is reported as an engine error here, while kxa_db_ver_get_parent
    // treats the same state as a plain TBS_ST_NOT_FOUND.
    if (!has) {
        return kxa_engine_err("D_FINDFM", "OBJ_GET_VALIDATE", DB_END_OF_SET);
    }
    dir_ver_ent name{};
    if (tbs_status_t st = recread(&name, "OBJ_GET_VALIDATE_2"); st != 0) {
        return st;
    }
    trace.print(4, "returning dir_ver_ent dbid %d validated=%d", int(name.dir_ver_ent_node_id),
                int(name.dir_ver_ent_valid));
    *validated = int(name.dir_ver_ent_valid);
    return 0;
}

tbs_status_t kxa_db_ver_get_elem(uint32_t vob_dbid, uint32_t ver_node, uint32_t* elem_node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_get_elem");
    kxa_db_trans_read_check();
    *elem_node = 0;
    DB_ADDR vob = 0, addr = 0;
    vns_db_elem elem{};
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    if (tbs_status_t st = element_of(vob, ver_node, &addr, &elem, "VNS_VER_ELEM"); st != 0) {
        return st;
    }
    *elem_node = elem.elem_node_id;
    return 0;
}

// Gives the first version in an element's set, not a chosen or newest one. An element that no
// version has joined gives TBS_ST_NOT_FOUND.
tbs_status_t kxa_db_elem_get_ver(uint32_t vob_dbid, uint32_t elem_node, uint32_t* ver_node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_elem_get_ver");
    kxa_db_trans_read_check();
    *ver_node = 0;
    DB_ADDR vob = 0, addr = 0;
    if (tbs_status_t st = read_vob_node(kxa_db_elem_lookup, vob_dbid, elem_node, &vob, &addr, nullptr, "ELEM_GET_VER");
        st != 0) {
        return st;
    }
    bool has = false;
    if (tbs_status_t st = first_member(addr, ELEM_VER_SET, &has, "ELEM_GET_VER"); st != 0) {
        return st;
    }
    if (!has) {
        return TBS_ST_NOT_FOUND;
    }
    vns_db_ver ver{};
    if (tbs_status_t st = recread(&ver, "ELEM_GET_VER"); st != 0) {
        return st;
    }
    *ver_node = ver.ver_node_id;
    return 0;
}

// Finds the directory version that holds the first name of a version or link. The name record and
// its address are optional outputs. A parent of 0 with status 0 means the name stands in no
// directory, as for a VOB's root.
tbs_status_t kxa_db_ver_get_parent(uint32_t vob_dbid, uint32_t node, uint32_t* parent, dir_ver_ent* name,
                                   DB_ADDR* name_addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_get_parent");
    kxa_db_trans_read_check();
    *parent = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    vob_mtype_t kind = 0;
    if (tbs_status_t st = find_object(vob, node, nullptr, &kind); st != 0) {
        return st;
    }
    // Elements are refused because names belong to versions; callers go through
    // kxa_db_elem_get_ver first.
    if (!kxa_vns_is_ver(kind) && kind != VOB_MTYPE_SLINK) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    DB_ADDR addr = 0;
    int name_set = 0;
    bool has = false;
    if (tbs_status_t st = named_object(vob, node, kind == VOB_MTYPE_SLINK, &addr, &name_set); st != 0) {
        return st;
    }
    if (tbs_status_t st = first_member(addr, name_set, &has, "VER_TO_DIR_ENT"); st != 0) {
        return st;
    }
    if (!has) {
        return TBS_ST_NOT_FOUND;
    }
    // The address is that of the name first_member has just made current, so it is taken before
    // anything else can move the position.
    if (name_addr != nullptr) {
        if (tbs_status_t st = crget(name_addr, "VER_TO_DIR_ENT"); st != 0) {
            return st;
        }
    }
    dir_ver_ent local{};
    // The record is needed for the parent in any case, so a local one serves when the caller wants
    // no copy.
    dir_ver_ent* rec = name != nullptr ? name : &local;
    if (tbs_status_t st = recread(rec, "VER_TO_DIR_ENT"); st != 0) {
        return st;
    }
    *parent = rec->dir_ver_ent_parent;
    return 0;
}

// Climbs from an object to the element of its directory: element to first version, version to
// parent directory version, and that version to its element. With file element 12, its version 13,
// parent directory version 5 and directory element 4, the answer is 4.
tbs_status_t kxa_db_obj_get_parent_elem(uint32_t vob_dbid, uint32_t node, uint32_t* elem_node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_get_parent_elem");
    *elem_node = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    vob_mtype_t kind = 0;
    if (tbs_status_t st = kxa_db_get_obj_info(vob, node, &kind, nullptr, nullptr); st != 0) {
        return st;
    }
    uint32_t named = node;
    if (kxa_vns_is_elem(kind)) {
        if (tbs_status_t st = kxa_db_elem_get_ver(vob_dbid, node, &named); st != 0) {
            return st;
        }
    } else if (!kxa_vns_is_ver(kind) && kind != VOB_MTYPE_SLINK) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    uint32_t parent = 0;
    if (tbs_status_t st = kxa_db_ver_get_parent(vob_dbid, named, &parent, nullptr, nullptr); st != 0) {
        return st;
    }
    // The root has no parent, and that is a success with *elem_node 0. Callers must test for 0 as
    // well as for an error.
    return parent == 0 ? 0 : kxa_db_ver_get_elem(vob_dbid, parent, elem_node);
}

// Records a node as the root directory of the VOB. The steps run on one status so that any failure
// comes out at the single message below.
tbs_status_t kxa_db_add_vob_root_dir(uint32_t vob_dbid, uint32_t node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_add_vob_root_dir");
    DB_ADDR vob = 0;
    tbs_status_t st = vob_dbid_check(vob_dbid, &vob);
    if (st == 0) {
        kxa_db_trans_write_check();
        st = select_vob(vob, "DB_VOB");
    }
    db_vob rec{};
    if (st == 0) {
        st = recread(&rec, "DB_VOB");
    }
    if (st == 0) {
        rec.vob_root_dir = node;
        st = recwrite(&rec, "DB_VOB");
    }
    if (st != 0) {
        // The dbid is widened because the message text prints it with %lx, which takes an unsigned
        // long.
        imsg_print(IMSG_KIND_ERROR, _kxagent_engine_db_kxadb_msg_table_adr(), kVobUpdateMessage,
                   static_cast<unsigned long>(vob_dbid), "DB VOB", tbs_strerror(st));
    }
    return st;
}

// Reads the root directory's node from the VOB record, and its gn from the scope of that version.
// A node of 0 means no root was recorded, so callers test it besides the status.
tbs_status_t kxa_db_get_vob_root_dir(uint32_t vob_dbid, uint32_t* root, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_vob_root_dir");
    *root = 0;
    if (gn != nullptr) {
        *gn = 0;
    }
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    kxa_db_trans_read_check();
    int rc = d_crset(&vob, &view_db_task, CURR_DB);
    if (rc == DB_E_INVALID_ADDR) {
        return TBS_ST_ESTALE;
    }
    int rectype = 0;
    tbs_status_t st = check(rc, "D_CRSET", "DB_VOB");
    if (st == 0) {
        st = check(d_crtype(&rectype, &view_db_task, CURR_DB), "D_CRTYPE", "DB_VOB");
    }
    // A wrong record type is TBS_ST_VIEW_UNKNOWN_ERR here, where select_vob would call it stale.
    if (st == 0 && rectype != DB_VOB) {
        st = TBS_ST_VIEW_UNKNOWN_ERR;
    }
    db_vob rec{};
    if (st == 0) {
        st = recread(&rec, "DB_VOB");
    }
    if (st != 0) {
        return st;
    }
    *root = rec.vob_root_dir;
    // *root is already set, so a failure to read the scope returns an error together with a
    // filled-in root.
    return kxa_db_get_ver_scope(vob_dbid, rec.vob_root_dir, nullptr, gn);
}

// Gives 1 only for a root that is recorded, can be read and is not stale. Any failure on the way
// counts as no root, so the caller cannot tell an error from an absent root.
int kxa_db_vob_has_root_dir(uint32_t vob_dbid) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_vob_has_root_dir");
    uint32_t root = 0;
    int stale = 1;
    return kxa_db_get_vob_root_dir(vob_dbid, &root, nullptr) == 0 && root != 0 &&
           kxa_db_ver_get_stale(vob_dbid, root, &stale) == 0 && stale == 0;
}

// An element is unused when no version is left in its set. It takes the record's address, not a
// node id. A failed count leaves *unused 0, so an element that could not be examined is kept.
tbs_status_t kxa_db_elem_is_unused(DB_ADDR elem, int* unused) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_elem_is_unused");
    *unused = 0;
    long count = 0;
    const tbs_status_t st = count_members(elem, ELEM_VER_SET, &count, "DUMP-ELEM");
    *unused = st == 0 && count == 0;
    return st;
}

tbs_status_t kxa_db_remove_one_unused_elem(DB_ADDR elem) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_remove_one_unused_elem");
    vns_db_elem rec{};
    // The VOB and node are read before the delete, since they are the only way from here to the
    // object record. The read also makes the element current, and that is what d_delete removes.
    if (tbs_status_t st = read_at(elem, &rec, "DUMP-ELEM"); st != 0) {
        return st;
    }
    if (tbs_status_t st = check(d_delete(&view_db_task, CURR_DB), "D_DELETE", "DUMP-ELEM"); st != 0) {
        return st;
    }
    DB_ADDR obj = 0;
    // Finding the object makes it current for the second delete. Without this step the object
    // would stay behind with no element record.
    if (tbs_status_t st = find_object(rec.elem_vob_dba, rec.elem_node_id, &obj, nullptr); st != 0) {
        return st;
    }
    return check(d_delete(&view_db_task, CURR_DB), "D_DELETE", "DUMP-ELEM");
}

tbs_status_t kxa_db_cleanup_unused_elem() {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_cleanup_unused_elem");
    kxa_db_trans_write_check();
    // Addresses are collected during the scan and the records deleted afterwards, so that no
    // delete takes away the record d_recnext has to continue from.
    std::vector<DB_ADDR> unused;
    int rc = d_recfrst(VNS_DB_ELEM, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_recnext(&view_db_task, CURR_DB)) {
        DB_ADDR addr = 0;
        if (tbs_status_t st = crget(&addr, "DUMP-ELEM"); st != 0) {
            return st;
        }
        int is_unused = 0;
        if (tbs_status_t st = kxa_db_elem_is_unused(addr, &is_unused); st != 0) {
            return st;
        }
        if (is_unused) {
            unused.push_back(addr);
        }
    }
    // The scan ends with DB_NOT_FOUND, also when there is no element at all. Any other status
    // means it broke off, and then nothing is deleted.
    if (rc != DB_NOT_FOUND) {
        return kxa_engine_err("D_RECNEXT", "DUMP-ELEM", rc);
    }
    for (DB_ADDR addr : unused) {
        kxa_db_remove_one_unused_elem(addr);
    }
    return 0;
}
