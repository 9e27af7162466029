#include "lib/kxadb/kxa_db_scope.h"

#include <algorithm>
#include <cstring>

#include "agent/core/kxagent_trace.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_vns_int.h"

using namespace kxa_vns;

const tbs_oid_t KXA_DEF_SCOPE_OID = {0x7435cff0u, 0x95a8, 0x11e3, 0, 0, {0, 0, 0, 0, 0, 0}};

bool kxa_db_is_def_scope(const tbs_oid_t* oid) { return tbs_oid_eq(oid, &KXA_DEF_SCOPE_OID) != 0; }

tbs_status_t kxa_db_lookup_lr_scope_oid(const tbs_oid_t* oid, DB_ADDR* dba)
{
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_lookup_lr_scope_oid");
    *dba = 0;
    if (tbs_oid_eq(oid, &TBS_OID_NULL)) {
        return TBS_ST_NOT_FOUND;
    }
    const int rc = d_keyfind(LR_SCOPE_OID, oid, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        return TBS_ST_NOT_FOUND;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", "LOOKUP_SCOPE", rc);
    }
    return crget(dba, "LOOKUP_SCOPE");
}

tbs_status_t kxa_db_create_lr_scope(const tbs_oid_t* oid, uint32_t gn, const char* name)
{
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_lr_scope");
    kxa_db_trans_write_check();
    const size_t len = name != nullptr ? std::strlen(name) : 0;
    // A longer name would be stored, and then every listing of the scopes
    // (whose entries hold 1024 bytes) would fail.
    if (len >= KXA_SCOPE_NAME_MAX) {
        return TBS_ST_ENAMETOOLONG;
    }
    const char* label = "CREATE-LR-SCOPE";
    DB_ADDR dba = 0;
    lr_scope rec{};
    if (kxa_db_lookup_lr_scope_oid(oid, &dba) == 0) {
        if (tbs_status_t st = recread(&rec, label); st != 0) {
            return st;
        }
        rec.lr_scope_gn = gn;
        rec.lr_scope_finished_gn = gn - 1;
        if (gn == 1) {
            rec.lr_scope_op = 0;
        }
        return recwrite(&rec, label);
    }
    rec.lr_scope_oid = *oid;
    rec.lr_scope_gn = gn;
    rec.lr_scope_finished_gn = gn - 1;
    if (len != 0) {
        rec.lr_scope_hash = kxa_db_hash_name(name);
        rec.lr_scope_name_len = uint32_t(len);
        std::memcpy(rec.lr_scope_name, name, std::min(len, size_t(LR_SCOPE_NAME_INLINE)));
    }
    if (tbs_status_t st = check(d_fillnew(LR_SCOPE, &rec, &view_db_task, CURR_DB), "D_FILLNEW", label); st != 0) {
        return st;
    }
    if (len <= size_t(LR_SCOPE_NAME_INLINE)) {
        return 0;
    }
    DB_ADDR head = 0;
    if (tbs_status_t st = crget(&dba, label); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_bytes_create(dba, name + LR_SCOPE_NAME_INLINE, len - LR_SCOPE_NAME_INLINE, &head);
        st != 0) {
        return st;
    }
    return crwrite(LR_SCOPE_BYTES_DBA, &head, label);
}

tbs_status_t kxa_db_create_def_scope()
{
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_def_scope");
    DB_ADDR dba = 0;
    if (kxa_db_lookup_lr_scope_oid(&KXA_DEF_SCOPE_OID, &dba) == 0) {
        return 0;
    }
    return kxa_db_create_lr_scope(&KXA_DEF_SCOPE_OID, 1, KXA_DEF_SCOPE_NAME);
}

namespace {

tbs_status_t scope_gn(const tbs_oid_t* oid, uint32_t* gn, const char* label)
{
    kxa_db_trans_read_check();
    *gn = 0;
    DB_ADDR dba = 0;
    if (tbs_status_t st = kxa_db_lookup_lr_scope_oid(oid, &dba); st != 0) {
        return st;
    }
    lr_scope rec{};
    if (tbs_status_t st = recread(&rec, label); st != 0) {
        return st;
    }
    *gn = rec.lr_scope_gn;
    return 0;
}

}  // namespace

tbs_status_t kxa_db_get_lr_scope_gn(const tbs_oid_t* oid, uint32_t* gn)
{
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_lr_scope_gn");
    return scope_gn(oid, gn, "GET_SCOPE_GN");
}

tbs_status_t kxa_db_get_def_scope_gn(uint32_t* gn)
{
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_def_scope_gn");
    return scope_gn(&KXA_DEF_SCOPE_OID, gn, "DEF_SCOPE_OID");
}

tbs_status_t kxa_db_get_lr_scope_name(const lr_scope* rec, DB_ADDR dba, size_t size, char* buffer)
{
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_lr_scope_name");
    const size_t len = rec->lr_scope_name_len;
    if (size < len + 1) {
        return TBS_ST_ENAMETOOLONG;
    }
    const size_t inline_part = std::min(len, size_t(LR_SCOPE_NAME_INLINE));
    std::memcpy(buffer, rec->lr_scope_name, inline_part);
    if (len > inline_part) {
        if (tbs_status_t st = kxa_db_bytes_read(rec->lr_scope_bytes_dba, dba, buffer + inline_part, len - inline_part);
            st != 0) {
            return st;
        }
    }
    buffer[len] = '\0';
    return 0;
}

tbs_status_t kxa_db_get_ver_scope(uint32_t vob_dbid, uint32_t node, tbs_oid_t* scope, uint32_t* gn)
{
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_ver_scope");
    kxa_db_trans_read_check();
    DB_ADDR vob = 0;
    DB_ADDR addr = 0;
    dir_ver_ent name{};
    if (tbs_status_t st = read_vob_node(kxa_db_dir_ver_ent_lookup, vob_dbid, node, &vob, &addr, &name, "VER_SCOPE_GET");
        st != 0) {
        return st;
    }
    if (scope != nullptr) {
        *scope = name.dir_ver_ent_scope;
    }
    if (gn != nullptr) {
        *gn = name.dir_ver_ent_gn;
    }
    return 0;
}
