// What a file handle stands for: a link's text, an object's paths, and the
// file that holds its contents.
#include <cstring>

#include "agent/core/kxagent_trace.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/ns/kxagent_metadata.h"
#include "lib/ns/ns_acl.h"
#include "lib/ns/ns_locate.h"
#include "lib/ns/ns_rpc.h"
#include "lib/ns/ns_vob.h"

namespace {

// Finds the text of a symbolic link for a driver handle, in the VOB record's metadata or in the
// view database, depending on which side the object's dbid belongs to. Once the handle is located,
// the access check and both sources share one status and leave through the same obj_free.
constexpr const char k_class[] = "ns_rpc";
// The kind of a VOB symbolic link.
constexpr vob_mtype_t k_mtype_slink = 7;

}  // namespace

tbs_status_t ns_readlink(view_fhandle_t* fh, size_t size, uint32_t* length, char* buffer)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_class, "ns_readlink");
    tvthread_lock_guard hold(&ns_lock);
    *length = 0;
    // No room even for the terminating byte.
    if (size == 0) {
        return TBS_ST_EINVAL;
    }
    int hm = 0;
    tbs_status_t st = 0;
    obj_entry* obj = locate_validate_fhandle(fh, &hm, &st);
    if (obj == nullptr) {
        return st;
    }
    view_vstat_t vstat{};
    st = acl_check(obj, hm, &vstat, ACL_CHECK_READ, 0);
    // A refused access check leaves st nonzero, so neither branch runs and *length stays 0.
    if (st == 0 && !obj_dbid_is_view(obj->dbid)) {
        uint32_t dbid = obj->dbid;
        uint32_t elem_dbid = 0;
        kesto_vstat_t record{};
        if (KXAgent_Metadata::metadata(&obj->vob->uuid, &dbid, &elem_dbid, &record) != 0) {
            st = vob_print_error_dbid(obj->vob, "slink get metadata", obj->dbid, TBS_ST_VIEW_UNKNOWN_ERR);
        } else if (record.vstat.mtype != k_mtype_slink) {
            st = vob_print_error_dbid(obj->vob, "dbid not an slink", obj->dbid, TBS_ST_VIEW_UNKNOWN_ERR);
        } else {
            const size_t n = strnlen(record.path, sizeof record.path);
            // One byte is kept for the terminator, and size - 1 cannot wrap because size 0 has
            // already returned. With size 8 and an 11-byte path, 7 bytes are copied and buffer[7]
            // gets the zero.
            const size_t copied = n < size - 1 ? n : size - 1;
            std::memcpy(buffer, record.path, copied);
            buffer[copied] = '\0';
            *length = static_cast<uint32_t>(copied);
        }
    } else if (st == 0) {
        st = kesto_db_readlink(obj, size, buffer);
        if (st == 0) {
            *length = static_cast<uint32_t>(strnlen(buffer, size));
        }
    }
    obj_free(obj);
    return st;
}
