/*
 * Positions the view database's engine on records, walks and empties sets, and splits long texts
 * between a record field and a byte chain. The functions talk to each other and to their callers
 * through the engine's currency (current record, current owner and member of each set), so the
 * order of calls matters: a set walk needs its owner made current first. Engine failures go
 * through kxa_engine_err, while expected outcomes such as a stale id or the end of a set come back
 * as plain statuses.
 */
#include "lib/kxadb/kxa_db_rec.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "lib/agentcore/kxagent_util.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/tavo/tbs_product.h"

void kxa_log_record_type(int type, uint32_t dbid) {
    tbs_log_int_error("kxagent_engine_db", _kxagent_engine_db_kxadb_msg_table_adr(), KXA_ENG_RECORD_TYPE, __FILE__,
                      __LINE__, nullptr, type, static_cast<unsigned long>(dbid));
}

tbs_status_t kxa_select_dbid(uint32_t dbid, int rectype, const char* object) {
    if (!kxa_is_view_dbid(dbid)) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const DB_ADDR addr = kxa_addr_of(dbid);
    const int rc = d_crset(&addr, &view_db_task, CURR_DB);
    if (rc == DB_E_INVALID_ADDR) {
        return TBS_ST_ESTALE;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_CRSET", object, rc);
    }
    int type = 0;
    if (int t = d_crtype(&type, &view_db_task, CURR_DB); t != DB_OKAY) {
        return t == DB_DELETED ? TBS_ST_ESTALE : kxa_engine_err("D_CRTYPE", object, t);
    }
    // An id can outlive its record, so a live record of another type counts as stale, not as an
    // engine failure.
    return type == rectype ? 0 : TBS_ST_ESTALE;
}

// Each call starts again at the first member, so repeating it finds the same record; the match
// stays current for the caller to read.
tbs_status_t kxa_inode_member(int wanted, uint32_t dbid) {
    int rc = d_findfm(INODE_OID_SET, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_findnm(INODE_OID_SET, &view_db_task, CURR_DB)) {
        int type = 0;
        if (int t = d_crtype(&type, &view_db_task, CURR_DB); t != DB_OKAY) {
            return kxa_engine_err("D_CRTYPE", "INODE_OID_SET", t);
        }
        if (type == wanted) {
            return 0;
        }
        if (type != DB_DIR && type != DB_DIR_ENT) {
            kxa_log_record_type(type, dbid);
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
    }
    return rc == DB_END_OF_SET ? TBS_ST_NOT_FOUND : kxa_engine_err("D_FINDNM", "INODE_OID_SET", rc);
}

// Climbs two sets: the name's owner in DIR_ENT_SET is the directory record, whose owner in
// INODE_OID_SET is the inode. Asking INODE_OID_SET about the name itself would lead to the object
// it refers to instead.
tbs_status_t kxa_entry_dir(DB_ADDR* dir) {
    if (int rc = d_setmr(DIR_ENT_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETMR", "DIR_ENT_SET", rc);
    }
    if (int rc = d_setmo(INODE_OID_SET, DIR_ENT_SET, &view_db_task, CURR_DB); rc != DB_OKAY) {
        return kxa_engine_err("D_SETMO", "INODE_OID_SET", rc);
    }
    return kxa_eng(d_csoget(INODE_OID_SET, dir, &view_db_task, CURR_DB), "D_CSOGET", "INODE_OID_SET");
}

tbs_timeval_t kxa_timestamp() {
    timeval now{};
    KXAgent_Util::unique_timestamp(&now);
    return {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
}

int kxa_scan_after(int rectype, uint32_t cursor) {
    if (cursor == 0) {
        return d_recfrst(rectype, &view_db_task, CURR_DB);
    }
    const DB_ADDR at = cursor;
    int rc = d_crset(&at, &view_db_task, CURR_DB);
    if (rc == DB_E_INVALID_ADDR) {
        return d_recfrst(rectype, &view_db_task, CURR_DB);
    }
    if (rc == DB_OKAY) {
        // d_recnext steps from the position set here, so the cursor's own record is not returned
        // again.
        rc = d_recset(rectype, &view_db_task, CURR_DB);
    }
    return rc == DB_OKAY ? d_recnext(&view_db_task, CURR_DB) : rc;
}

tbs_status_t kxa_current(DB_ADDR* addr, const char* object) {
    return kxa_eng(d_crget(addr, &view_db_task, CURR_DB), "D_CRGET", object);
}

tbs_status_t kxa_delete_members(int set, const char* set_name, const char* member_name) {
    for (;;) {
        // Deleting drops the current member, so each round takes the first one left; an empty set
        // succeeds at once.
        const int rc = d_findfm(set, &view_db_task, CURR_DB);
        if (rc == DB_END_OF_SET) {
            return 0;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_FINDFM", set_name, rc);
        }
        if (int r = d_disdel(&view_db_task, CURR_DB); r != DB_OKAY) {
            return kxa_engine_err("D_DISDEL", member_name, r);
        }
    }
}

// The caller stores the inline part itself. With inline_size 100 and len 250, bytes 100 to 249 go
// to the chain, 150 in all.
tbs_status_t kxa_text_store_rest(DB_ADDR owner, int field, const char* text, size_t len, size_t inline_size) {
    if (len <= inline_size) {
        return 0;
    }
    DB_ADDR head = 0;
    if (tbs_status_t st = kxa_db_bytes_create(owner, text + inline_size, len - inline_size, &head); st != 0) {
        return st;
    }
    return kxa_eng(d_crwrite(field, &head, &view_db_task, CURR_DB), "D_CRWRITE", "BYTES_DBA");
}

tbs_status_t kxa_text_read(DB_ADDR owner, const char* inline_part, size_t inline_size, DB_ADDR head, size_t len,
                           char* out) {
    const size_t first = std::min(len, inline_size);
    std::memcpy(out, inline_part, first);
    // For a text that fits inline, head is not looked at and the current record does not change.
    if (len == first) {
        return 0;
    }
    if (tbs_status_t st = kxa_db_bytes_read(head, owner, out + first, len - first); st != 0) {
        return st;
    }
    // Reading the chain moves the current record off the owner, which callers go on using.
    return kxa_eng(d_crset(&owner, &view_db_task, CURR_DB), "D_CRSET", "BYTES OWNER");
}
