#include "lib/ns/kxagent_metadata.h"

#include <memory>
#include <utility>

#include "agent/core/kxagent_status.h"
#include "agent/core/kxagent_trace.h"
#include "agent/core/kxagent_util.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/ns_acl.h"

namespace {

KXAgent_Metadata::metadata_fn& test_metadata()
{
    static KXAgent_Metadata::metadata_fn fn;
    return fn;
}

}  // namespace

tbs_status_t KXAgent_Metadata::metadata(const tbs_uuid_t* vob_uuid, uint32_t* obj_dbid, uint32_t* elem_dbid,
                                        kesto_vstat_t* attrs)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata", "metadata");
    if (test_metadata()) {
        return test_metadata()(vob_uuid, obj_dbid, elem_dbid, attrs);
    }
    vob_mtype_t kind = 0;
    std::unique_ptr<KXAgent_View_db_object> obj(KXAgent_View_db_object::get_object(*vob_uuid, *obj_dbid, &kind));
    if (obj == nullptr) {
        return KXA_ST_INTERNAL;
    }
    const tbs_status_t st = obj->get_kxstat(attrs);
    vstat_set_my_creds(attrs);
    return st;
}

tbs_status_t KXAgent_Metadata::invalidate_obj(const tbs_uuid_t* vob_uuid, const tbs_oid_t* oid)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata", "invalidate_obj");
    vob_mtype_t kind = 0;
    std::unique_ptr<KXAgent_View_db_object> obj(KXAgent_View_db_object::get_object_oid(*vob_uuid, oid, &kind));
    if (obj != nullptr) {
        obj->invalidate_obj();
    }
    return 0;
}

tbs_status_t KXAgent_Metadata::invalidate_name(const tbs_uuid_t* vob_uuid, const tbs_oid_t* dir_oid,
                                               const char* name)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata", "invalidate_name");
    uint32_t dbid = 0;
    if (!KXAgent_View_db::obj_oid_to_dbid(dir_oid, vob_uuid, &dbid)) {
        return KXA_ST_BAD_REQUEST;
    }
    KXAgent_View_db_version dir(*vob_uuid, dbid);
    dir.invalidate_name(name);
    return 0;
}

tbs_status_t KXAgent_Metadata::do_readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                              std::vector<kxa_sub_ver_entry>* entries)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata", "do_readdir_obj");
    uint32_t vob_dbid = 0;
    KXAgent_View_db_vob vob(*vob_uuid);
    tbs_status_t st = vob.lookup_vob(&vob_dbid);
    if (st != 0) {
        return KXAgent_Util::map_status(st);
    }
    KXAgent_View_db_version dir(*vob_uuid, vob_dbid, dir_dbid);
    return KXAgent_Util::map_status(dir.readdir(entries));
}

void KXAgent_Metadata::fstat_set_my_creds(tbs_fstat_db_s* fstat)
{
    const credutl_sid_credentials_t* mine = kxagent_my_creds();
    fstat->usid = mine->user;
    fstat->gsid = mine->group;
}

void KXAgent_Metadata::vstat_set_my_creds(kesto_vstat_t* kxstat)
{
    fstat_set_my_creds(&kxstat->vstat.fstat);
    kxstat->vstat.rmap_oid = TBS_OID_NULL;
}

KXAgent_Metadata::metadata_fn KXAgent_Metadata::set_metadata_for_test(metadata_fn fn)
{
    return std::exchange(test_metadata(), std::move(fn));
}
