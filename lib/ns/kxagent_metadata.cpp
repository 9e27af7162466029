/*
 * Answers questions about objects, names and directories from the view database and puts the
 * agent's own identity on the attributes it hands out. metadata, lookup_obj, bindroot and
 * readdir_obj first try a replaceable function and return its answer as it is, so a replaced call
 * gets no credentials stamped on. Otherwise lookup_obj sends the empty name in directory 1 to
 * bindroot and reads other names according to the kind of object found. The four function slots
 * are the only state kept here; they are process-wide and have no lock, so set them while no other
 * thread is calling in.
 */
#include "lib/ns/kxagent_metadata.h"

#include <memory>
#include <utility>

#include "agent/core/kxagent_status.h"
#include "agent/core/kxagent_trace.h"
#include "agent/core/kxagent_util.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/ns_acl.h"

namespace {

// The slot is a function-local static, built on first use, so it does not depend on the order in
// which source files are initialised. Returning a reference lets the setter swap the function in
// place.
KXAgent_Metadata::metadata_fn& test_metadata()
{
    static KXAgent_Metadata::metadata_fn fn;
    return fn;
}

KXAgent_Metadata::lookup_obj_fn& test_lookup_obj()
{
    static KXAgent_Metadata::lookup_obj_fn fn;
    return fn;
}

KXAgent_Metadata::bindroot_fn& test_bindroot()
{
    static KXAgent_Metadata::bindroot_fn fn;
    return fn;
}

KXAgent_Metadata::readdir_obj_fn& test_readdir_obj()
{
    static KXAgent_Metadata::readdir_obj_fn fn;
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
    // The object comes back as an owning pointer, so the unique_ptr frees it on both returns. The
    // kind is only there to satisfy the call.
    std::unique_ptr<KXAgent_View_db_object> obj(KXAgent_View_db_object::get_object(*vob_uuid, *obj_dbid, &kind));
    if (obj == nullptr) {
        return KXA_ST_INTERNAL;
    }
    const tbs_status_t st = obj->get_kxstat(attrs);
    // Runs even when get_kxstat failed, so attrs is written to on an error too; only the status
    // tells whether the rest of it means anything.
    vstat_set_my_creds(attrs);
    return st;
}

tbs_status_t KXAgent_Metadata::lookup_obj(const tbs_uuid_t* vob_uuid, uint32_t* dir_dbid, uint32_t* dir_elem_dbid,
                                          const char* name, uint32_t* elem_dbid, uint32_t* obj_dbid,
                                          kesto_vstat_t* attrs)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata", "lookup_obj");
    if (test_lookup_obj()) {
        return test_lookup_obj()(vob_uuid, dir_dbid, dir_elem_dbid, name, elem_dbid, obj_dbid, attrs);
    }
    trace.print(4, "Looking up '%s' in directory dbid:%d", name, int(*dir_dbid));
    // Tested after the replacement function, so a replaced lookup_obj sees root requests too.
    // bindroot has its own slot, which still applies when the request is passed on from here.
    if (*dir_dbid == 1 && *name == '\0') {
        return bindroot(vob_uuid, elem_dbid, obj_dbid, attrs);
    }
    KXAgent_View_db_version dir(*vob_uuid, *dir_dbid);
    vob_mtype_t kind = 0;
    tbs_status_t st = dir.lookup(name, obj_dbid, &kind);
    if (st == 0) {
        tbs_status_t result = 0;
        // These kinds are read as versions. Their attributes carry the element's oid, which must
        // be turned into a dbid, so the translation runs only after a successful read.
        if (kind == 3 || kind == 6 || kind == 8) {
            KXAgent_View_db_version ver(*vob_uuid, *obj_dbid);
            result = ver.get_kxstat(attrs);
            if (result == 0 && !KXAgent_View_db::elem_oid_to_dbid(&attrs->vstat.elem_oid, vob_uuid, elem_dbid)) {
                char text[64];
                trace.print(4, "Unknown element oid %s?", tbs_oid_to_str(&attrs->vstat.elem_oid, text));
                result = KXA_ST_FAILURE;
            }
        } else if (kind == 7) {
            // A link's own dbid serves as its element dbid as well: a link stored under 100 gives
            // 100 for both.
            KXAgent_View_db_symlink link(*vob_uuid, dir.vob_dbid(), *obj_dbid);
            result = link.get_kxstat(attrs);
            *elem_dbid = *obj_dbid;
        } else {
            trace.print(4, "%s: Unknown object mtype %d?", name, int(kind));
            result = KXA_ST_FAILURE;
        }
        vstat_set_my_creds(attrs);
        return result;
    }
    // A missing name is final only once the directory has been read completely into the view
    // database. Before that the name may simply not be stored yet, so the answer is
    // KXA_ST_OFFLINE, as it is for other look-up errors.
    if (st == TBS_ST_NOT_FOUND && dir.is_readdir_done()) {
        return KXA_ST_NOT_FOUND;
    }
    // The remote half of the look-up is not here yet: what the view
    // database lacks cannot be had, as when offline.
    trace.print(4, "giving up, offline");
    return KXA_ST_OFFLINE;
}

tbs_status_t KXAgent_Metadata::bindroot(const tbs_uuid_t* vob_uuid, uint32_t* elem_dbid, uint32_t* root_dbid,
                                        kesto_vstat_t* attrs)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata", "bindroot");
    if (test_bindroot()) {
        return test_bindroot()(vob_uuid, elem_dbid, root_dbid, attrs);
    }
    KXAgent_View_db_root_dir root(*vob_uuid);
    if (root.has_root_dir()) {
        kesto_vstat_t elem{};
        // The order matters: get_root_dir fills *root_dbid, which get_info_dbid then reads. Either
        // failure is only traced and falls through to the same KXA_ST_OFFLINE as a VOB with no
        // stored root.
        if (tbs_status_t st = root.get_root_dir(root_dbid); st != 0) {
            trace.print(4, "Error on getting root dir: %s", tbs_strerror(st));
        } else if (tbs_status_t st2 = root.get_info_dbid(*root_dbid, elem_dbid, attrs, &elem); st2 != 0) {
            trace.print(4, "Error on getting root dir info: %s", tbs_strerror(st2));
        } else {
            vstat_set_my_creds(attrs);
            return 0;
        }
    }
    return KXA_ST_OFFLINE;
}

tbs_status_t KXAgent_Metadata::readdir_obj(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid,
                                           std::vector<kxa_sub_ver_entry>* entries)
{
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Metadata", "readdir_obj");
    if (test_readdir_obj()) {
        return test_readdir_obj()(vob_uuid, dir_dbid, entries);
    }
    KXAgent_View_db_version dir(*vob_uuid, dir_dbid);
    return KXAgent_Util::map_status(dir.readdir(entries));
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
    // The version is opened by dbid, so the directory's oid has to be translated first.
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
    // Resolving the VOB first lets its failure be reported by its own mapped status, before any
    // directory is opened. No replacement function is consulted here, so set_readdir_obj_for_test
    // has no effect on this method.
    tbs_status_t st = vob.lookup_vob(&vob_dbid);
    if (st != 0) {
        return KXAgent_Util::map_status(st);
    }
    KXAgent_View_db_version dir(*vob_uuid, vob_dbid, dir_dbid);
    return KXAgent_Util::map_status(dir.readdir(entries));
}

void KXAgent_Metadata::fstat_set_my_creds(tbs_fstat_db_s* fstat)
{
    // Only the two identities are overwritten; mode, size and the other fields stay as stored.
    const credutl_sid_credentials_t* mine = kxagent_my_creds();
    fstat->usid = mine->user;
    fstat->gsid = mine->group;
}

void KXAgent_Metadata::vstat_set_my_creds(kesto_vstat_t* kxstat)
{
    fstat_set_my_creds(&kxstat->vstat.fstat);
    kxstat->vstat.rmap_oid = TBS_OID_NULL;
}

// The old function is handed back so that a test can restore it when it ends, as nested fixtures
// need.
KXAgent_Metadata::metadata_fn KXAgent_Metadata::set_metadata_for_test(metadata_fn fn)
{
    return std::exchange(test_metadata(), std::move(fn));
}

KXAgent_Metadata::lookup_obj_fn KXAgent_Metadata::set_lookup_obj_for_test(lookup_obj_fn fn)
{
    return std::exchange(test_lookup_obj(), std::move(fn));
}

KXAgent_Metadata::bindroot_fn KXAgent_Metadata::set_bindroot_for_test(bindroot_fn fn)
{
    return std::exchange(test_bindroot(), std::move(fn));
}

KXAgent_Metadata::readdir_obj_fn KXAgent_Metadata::set_readdir_obj_for_test(readdir_obj_fn fn)
{
    return std::exchange(test_readdir_obj(), std::move(fn));
}
