// What the record operations of the versioned name space share: engine calls
// that report their failure, the key values of the name-space keys, and the
// check of a VOB dbid argument. Everything runs inside the caller's
// transaction (kxa_db.h).
#pragma once

#include <cstdint>
#include <vector>

#include "lib/dbengine/dbengine.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

namespace kxa_vns {

// The trace class of every record operation.
inline constexpr char kEngine[] = "engine";

// Values of the compound keys (VOB address, node id), (VOB address, oid) and
// (VOB address, parent node id, name hash), laid out as the key files keep
// them.
struct node_key {
    uint32_t vob;
    uint32_t node;
};
struct oid_key {
    uint32_t vob;
    tbs_oid_t oid;
};
struct name_key {
    uint32_t vob;
    uint32_t parent;
    uint32_t hash;
};
static_assert(sizeof(node_key) == 8 && sizeof(oid_key) == 20 && sizeof(name_key) == 12, "compound keys are packed");

// A VOB dbid argument: 0 gives TBS_ST_NOT_FOUND, a value without bit 31
// TBS_ST_VIEW_UNKNOWN_ERR; otherwise 0 with the DB_VOB record's address in
// *vob.
inline tbs_status_t vob_dbid_check(uint32_t vob_dbid, DB_ADDR* vob) {
    *vob = 0;
    if (vob_dbid == 0) {
        return TBS_ST_NOT_FOUND;
    }
    if (!kxa_is_view_dbid(vob_dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    *vob = kxa_addr_of(vob_dbid);
    return 0;
}

// Engine calls on the view database; a failure is reported with the call's name
// and the label, and gives TBS_ST_VIEW_UNKNOWN_ERR. Outcomes the operations
// tell apart (end of set, not found) are asked for with the plain d_ calls.
inline tbs_status_t check(int rc, const char* call, const char* label) {
    return rc == DB_OKAY ? 0 : kxa_engine_err(call, label, rc);
}
inline tbs_status_t crset(DB_ADDR addr, const char* label) {
    return check(d_crset(&addr, &view_db_task, CURR_DB), "D_CRSET", label);
}
inline tbs_status_t crget(DB_ADDR* addr, const char* label) {
    return check(d_crget(addr, &view_db_task, CURR_DB), "D_CRGET", label);
}
inline tbs_status_t recread(void* rec, const char* label) {
    return check(d_recread(rec, &view_db_task, CURR_DB), "D_RECREAD", label);
}
inline tbs_status_t recwrite(const void* rec, const char* label) {
    return check(d_recwrite(rec, &view_db_task, CURR_DB), "D_RECWRITE", label);
}
inline tbs_status_t crwrite(int field, const void* value, const char* label) {
    return check(d_crwrite(field, value, &view_db_task, CURR_DB), "D_CRWRITE", label);
}
inline tbs_status_t setor(int set, const char* label) {
    return check(d_setor(set, &view_db_task, CURR_DB), "D_SETOR", label);
}
inline tbs_status_t setro(int set, const char* label) {
    return check(d_setro(set, &view_db_task, CURR_DB), "D_SETRO", label);
}
inline tbs_status_t connect(int set, const char* label) {
    return check(d_connect(set, &view_db_task, CURR_DB), "D_CONNECT", label);
}
inline tbs_status_t disdel(const char* label) { return check(d_disdel(&view_db_task, CURR_DB), "D_DISDEL", label); }
inline tbs_status_t members(int set, long* count, const char* label) {
    return check(d_members(set, count, &view_db_task, CURR_DB), "D_MEMBERS", label);
}
// Makes addr, then owner, current and connects addr to owner's set.
inline tbs_status_t connect_to(DB_ADDR owner, int set, DB_ADDR addr, const char* label) {
    tbs_status_t st = crset(owner, label);
    if (st == 0) {
        st = setor(set, label);
    }
    if (st == 0) {
        st = crset(addr, label);
    }
    return st != 0 ? st : connect(set, label);
}
// Disconnects the current record, a member, from the set (d_discon's 1, no
// member after it, counts as success).
inline tbs_status_t leave(int set, const char* label) {
    int rc = d_setmr(set, &view_db_task, CURR_DB);
    if (rc == DB_OKAY) {
        rc = d_discon(set, &view_db_task, CURR_DB);
        if (rc == DB_END_OF_SET) {
            rc = DB_OKAY;
        }
        return check(rc, "D_DISCON", label);
    }
    return check(rc, "D_SETMR", label);
}
// Whether the current record is a member of the set: 0 with *member set, or
// TBS_ST_VIEW_UNKNOWN_ERR.
inline tbs_status_t is_member(int set, bool* member, const char* label) {
    const int rc = d_ismember(set, &view_db_task, CURR_DB);
    *member = rc == DB_OKAY;
    return rc == DB_OKAY || rc == DB_END_OF_SET ? 0 : kxa_engine_err("D_ISMEMBER", label, rc);
}

// The addresses of the members of the owner's set, in order.
inline tbs_status_t members_of(DB_ADDR owner, int set, std::vector<DB_ADDR>* out, const char* label) {
    out->clear();
    if (tbs_status_t st = crset(owner, label); st != 0) {
        return st;
    }
    if (tbs_status_t st = setor(set, label); st != 0) {
        return st;
    }
    int rc = d_findfm(set, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_findnm(set, &view_db_task, CURR_DB)) {
        DB_ADDR at = 0;
        if (tbs_status_t st = crget(&at, label); st != 0) {
            return st;
        }
        out->push_back(at);
    }
    return rc == DB_END_OF_SET ? 0 : kxa_engine_err("D_FINDNM", label, rc);
}

// The object record of node, made current: its address and kind (either
// may be null); TBS_ST_NOT_FOUND when there is none.
inline tbs_status_t find_object(DB_ADDR vob, uint32_t node, DB_ADDR* addr, vob_mtype_t* kind) {
    int found = 0;
    const tbs_status_t st = kxa_db_obj_lookup(vob, node, &found, addr, kind);
    return st != 0 ? st : found ? 0 : TBS_ST_NOT_FOUND;
}

// The number of members of the owner's set (the owner is made current).
inline tbs_status_t count_members(DB_ADDR owner, int set, long* count, const char* label) {
    *count = 0;
    tbs_status_t st = crset(owner, label);
    if (st == 0) {
        st = setor(set, label);
    }
    return st != 0 ? st : members(set, count, label);
}

// Makes the record at addr current and reads or rewrites it.
inline tbs_status_t read_at(DB_ADDR addr, void* rec, const char* label) {
    tbs_status_t st = crset(addr, label);
    return st != 0 ? st : recread(rec, label);
}

inline tbs_status_t write_at(DB_ADDR addr, const void* rec, const char* label) {
    tbs_status_t st = crset(addr, label);
    return st != 0 ? st : recwrite(rec, label);
}

// The record a look-up by node id (kxa_db_ver_lookup and its kind) finds for
// (vob, node), read into rec, with its address: TBS_ST_NOT_FOUND when there is
// none.
typedef tbs_status_t (*node_lookup_fn)(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr);
inline tbs_status_t read_node(node_lookup_fn lookup, DB_ADDR vob, uint32_t node, DB_ADDR* addr, void* rec,
                              const char* label) {
    int found = 0;
    if (tbs_status_t st = lookup(vob, node, &found, addr); st != 0) {
        return st;
    }
    if (!found) {
        return TBS_ST_NOT_FOUND;
    }
    return rec != nullptr ? read_at(*addr, rec, label) : crset(*addr, label);
}

// read_node for a VOB dbid argument, checked first (vob_dbid_check), whose
// VOB address is given in *vob.
inline tbs_status_t read_vob_node(node_lookup_fn lookup, uint32_t vob_dbid, uint32_t node, DB_ADDR* vob, DB_ADDR* addr,
                                  void* rec, const char* label) {
    const tbs_status_t st = vob_dbid_check(vob_dbid, vob);
    return st != 0 ? st : read_node(lookup, *vob, node, addr, rec, label);
}

// The addresses of the names directory version node holds, in order;
// TBS_ST_NOT_FOUND when there is no such directory version.
inline tbs_status_t dir_names(DB_ADDR vob, uint32_t node, std::vector<DB_ADDR>* names, const char* label) {
    names->clear();
    DB_ADDR dir = 0;
    const tbs_status_t st = read_node(kxa_db_dir_ver_lookup, vob, node, &dir, nullptr, label);
    return st != 0 ? st : members_of(dir, DIR_VER_ENT_SET, names, label);
}

}  // namespace kxa_vns
