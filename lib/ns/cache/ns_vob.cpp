/*
 * Keeps the view_vob entries in one linked list and reports operations that fail inside a VOB. A
 * cached entry goes straight to hand_out, which reads the record's dbid while it is 0 and marks
 * the entry held. For an uncached uuid, vob_find first asks the view database and then goes
 * through vob_create, which links a new entry and hands it out the same way. Flushing drops cached
 * objects but keeps the entries, because callers may still hold pointers to them.
 */
#include "lib/ns/cache/ns_vob.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "lib/agentcore/kxagent_util.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/tavo/tbs_product.h"

namespace {

view_vob* vob_list;

constexpr size_t kRecordText = 1024;

// Reads the entry's record: success also when the VOB has none yet (its
// dbid stays 0); another failure is 1016.
tbs_status_t read_record(view_vob* vob) {
    // Both texts are dropped after the call. Only the dbid is kept, and only on success, so a
    // failed read leaves vob->dbid as it was.
    char host[kRecordText];
    char path[kRecordText];
    uint32_t dbid = 0;
    const tbs_status_t st = kesto_db_vob_read(&vob->uuid, sizeof host, host, sizeof path, path, &dbid);
    if (st == 0) {
        vob->dbid = dbid;
        return 0;
    }
    return st == TBS_ST_NOT_FOUND ? 0 : TBS_ST_VOB_UNKNOWN;
}

void destroy(view_vob* vob) {
    cache_flush_vob(vob);
    // p points at the link that leads to the entry, so removing the head needs no special case.
    for (view_vob** p = &vob_list; *p != nullptr; p = &(*p)->next) {
        if (*p == vob) {
            *p = vob->next;
            break;
        }
    }
    delete vob;
}

// An entry that was found or made: its record read when its dbid is 0. An
// entry once handed out is held by callers and objects: a failed read
// answers this caller and leaves it cached, its dbid 0 for a later try; only
// an entry just made, held by no one, goes.
view_vob* hand_out(view_vob* vob, tbs_status_t* status) {
    if (vob->dbid == 0) {
        if (tbs_status_t st = read_record(vob); st != 0) {
            if (vob->in_use == 0) destroy(vob);
            *status = st;
            return nullptr;
        }
    }
    // Set even when the dbid is still 0 because no record exists; from then on a failed read can
    // no longer free the entry.
    vob->in_use = 1;
    *status = 0;
    return vob;
}

}  // namespace

view_vob* vob_find_cached(const tbs_uuid_t* uuid) {
    for (view_vob* vob = vob_list; vob != nullptr; vob = vob->next) {
        if (tbs_uuid_eq(&vob->uuid, uuid)) {
            return vob;
        }
    }
    return nullptr;
}

view_vob* vob_find(const tbs_uuid_t* uuid, tbs_status_t* status) {
    if (view_vob* vob = vob_find_cached(uuid); vob != nullptr) {
        return hand_out(vob, status);
    }
    char host[256];
    char path[kRecordText];
    // The null asks for no dbid: this call only tests that the record can be read, so an unknown
    // VOB never gets an entry.
    if (kesto_db_vob_read(uuid, sizeof host, host, sizeof path, path, nullptr) != 0) {
        *status = TBS_ST_VOB_UNKNOWN;
        return nullptr;
    }
    return vob_create(uuid, status);
}

view_vob* vob_create(const tbs_uuid_t* uuid, tbs_status_t* status) {
    if (view_vob* vob = vob_find_cached(uuid); vob != nullptr) {
        return hand_out(vob, status);
    }
    // The braces zero dbid and in_use, which makes hand_out read the record and lets it destroy
    // the entry if that read fails.
    auto* vob = new (std::nothrow) view_vob{};
    if (vob == nullptr) {
        tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_MALLOC, __FILE__, __LINE__, nullptr);
        *status = TBS_ST_VIEW_UNKNOWN_ERR;
        return nullptr;
    }
    vob->uuid = *uuid;
    vob->build_session = 0xFFFFFFFFu;
    struct timeval now {};
    KXAgent_Util::unique_timestamp(&now);
    vob->lvut.tv_sec = static_cast<int32_t>(now.tv_sec);
    vob->lvut.tv_usec = static_cast<int32_t>(now.tv_usec);
    ++lvut_stats[LVUT_NONCACHED_UPDATE];
    vob->next = vob_list;
    vob_list = vob;
    return hand_out(vob, status);
}

void vob_flush_vob_uuid(const tbs_uuid_t* uuid) {
    if (view_vob* vob = vob_find_cached(uuid); vob != nullptr) {
        cache_flush_vob(vob);
    }
}

void vob_cache_flush() {
    for (view_vob* vob = vob_list; vob != nullptr; vob = vob->next) {
        cache_flush_vob(vob);
        // A dbid of 0 makes the next vob_find or vob_create read the record again; until then,
        // holders of the entry see 0.
        vob->dbid = 0;
    }
}

tbs_status_t vob_print_error(view_vob* vob, const char* op, const char* object_text, tbs_status_t status) {
    // These three statuses go back unchanged and without a printed report.
    if (status == TBS_ST_VOBDB_NEEDS_RECOVERY || status == TBS_ST_VOBDB_LOCKED || status == TBS_ST_ENOSPC) {
        return status;
    }
    const imsg_msg_table_t* table = _ns_ns_msg_table_adr();
    const char* tag = vob->tag.c_str();
    const char* text = tbs_strerror(status);
    // The two cleartext operations are told apart by the exact text of op and have messages of
    // their own, which leave out op and the host.
    if (std::strcmp(op, "vob_ver_construct_cltxt") == 0) {
        if (object_text == nullptr) {
            imsg_print(IMSG_KIND_ERROR, table, NS_MSG_CLTXT, tag, text);
        } else {
            imsg_print(IMSG_KIND_ERROR, table, NS_MSG_CLTXT_OBJ, object_text, tag, text);
        }
    } else if (std::strcmp(op, "vob_ver_construct_cltxt_pname") == 0) {
        imsg_print(IMSG_KIND_ERROR, table, NS_MSG_CLTXT_PNAME, object_text != nullptr ? object_text : "<<unknown>>",
                   tag, text);
    } else if (object_text == nullptr) {
        imsg_print(IMSG_KIND_ERROR, table, NS_MSG_VOB_ERROR, tag, op, text, "reporpc_server_log", vob->host.c_str());
    } else {
        imsg_print(IMSG_KIND_ERROR, table, NS_MSG_VOB_ERROR_OBJ, tag, op, object_text, text, "reporpc_server_log",
                   vob->host.c_str());
    }
    return status == TBS_ST_ERR ? TBS_ST_VOB_UNKNOWN_ERR : status;
}

tbs_status_t vob_print_error_dbid(view_vob* vob, const char* op, uint32_t dbid, tbs_status_t status) {
    // Room for the longest result: 0x80000001 takes 2 + 8 characters and the terminating null, 11
    // bytes.
    char text[11];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(dbid));
    return vob_print_error(vob, op, text, status);
}
