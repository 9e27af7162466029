// Installs, when the program starts, the name space behind the view
// database's calls into it (lib/kxadb/kxa_ns.h): the caches the view
// database keeps in step, the metadata layer's identities and whole-view
// invalidation, and the fields of the objects and VOBs it is handed.
#include "lib/kxadb/kxa_ns.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_fstat.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/cache/ns_vob.h"

// The library's link options name this symbol, so every program that links
// the name space holds this file and runs its installation.
extern "C" const int orvel_ns_cache_install = 1;

namespace {

// Carries the view database's calls into the name space. Calls that change or search the caches go
// to the global functions, written with a leading :: because the plain name inside the class would
// find the override itself and recurse. The small getters and setters read or write one field
// directly, which lets a caller work through the interface without knowing the layout of obj_entry
// or view_vob. The object holds no state of its own.
class ns_services : public kxa_ns_services {
public:
    void cache_flush() override { ::cache_flush(); }
    void fstat_cache_update_obj(obj_entry* obj, const tbs_fstat_db_s* fstat) override {
        ::fstat_cache_update_obj(obj, fstat);
    }
    tbs_status_t fstat_get(obj_entry* obj) override { return ::fstat_get(obj); }
    // The interface wants a status, and 0 is returned whatever the metadata layer does.
    tbs_status_t fstat_set_my_creds(tbs_fstat_db_s* fstat) override {
        KXAgent_Metadata::fstat_set_my_creds(fstat);
        return 0;
    }
    tbs_status_t view_inval_view(KXAgent_TAVO_Ioctl* cmd, int ns_caches, int driver_caches, int db_records) override {
        return KXAgent_Metadata::view_inval_view(cmd, ns_caches, driver_caches, db_records);
    }
    obj_entry* locate_activate_view_obj(view_vob* vob, uint32_t inode_dbid, const tbs_oid_t* oid, vob_mtype_t kind,
                                        uint32_t gen_num, const tbs_fstat_db_s* fstat, tbs_status_t* status) override {
        return ::locate_activate_view_obj(vob, inode_dbid, oid, kind, gen_num, fstat, status);
    }
    void locate_cache_update(view_vob* vob, uint32_t dbid, const tbs_fstat_db_s* fstat) override {
        ::locate_cache_update(vob, dbid, fstat);
    }
    tbs_status_t locate_cover_set(obj_entry* obj, uint32_t cover_dbid, uint32_t gen_num) override {
        return ::locate_cover_set(obj, cover_dbid, gen_num);
    }
    void lookup_invalidate(obj_entry* dir, const char* name) override { ::lookup_invalidate(dir, name); }
    // The name comes before the directory here but after it in the global function, so the two
    // arguments change places.
    void lookup_view_add(const char* name, obj_entry* dir, obj_entry* obj, uint32_t state, uint32_t cookie,
                         uint32_t dbid) override {
        ::lookup_view_add(dir, name, obj, state, cookie, dbid);
    }
    void lookup_view_rm(obj_entry* dir, const char* name, uint32_t state) override {
        ::lookup_view_rm(dir, name, state);
    }
    // Null is answered with null here and in obj_2view_obj, before the global function is reached.
    obj_entry* obj_2elem(obj_entry* obj) override { return obj != nullptr ? ::obj_2elem(obj) : nullptr; }
    obj_entry* obj_2view_obj(obj_entry* obj) override { return obj != nullptr ? ::obj_2view_obj(obj) : nullptr; }
    void obj_flush(obj_entry* obj) override { ::obj_flush(obj); }
    void obj_free(obj_entry* obj) override { ::obj_free(obj); }

    uint32_t obj_dbid(const obj_entry* obj) override { return obj->dbid; }
    view_vob* obj_vob(const obj_entry* obj) override { return obj->vob; }
    // Points into the object itself, so it must not outlive the object.
    const tbs_oid_t* obj_oid(const obj_entry* obj) override { return &obj->oid; }
    vob_mtype_t obj_mtype(const obj_entry* obj) override { return obj->mtype; }
    // Changes the field alone; cached attributes and the LVUT are left as they are.
    void obj_set_mtype(obj_entry* obj, vob_mtype_t mtype) override { obj->mtype = mtype; }
    obj_entry* obj_cover(const obj_entry* obj) override { return obj->cover_obj; }
    // Null when no attributes are cached; calling fstat_get first fills them. The pointer leads
    // into the cache entry, which a later request for another object may evict or recycle, so it
    // has to be used or copied before then.
    const tbs_fstat_db_s* obj_fstat(const obj_entry* obj) override {
        return obj->fep != nullptr ? &obj->fep->fstat : nullptr;
    }

    const tbs_uuid_t* vob_uuid(const view_vob* vob) override { return &vob->uuid; }
    const char* vob_host(const view_vob* vob) override { return vob->host.c_str(); }
    const char* vob_path(const view_vob* vob) override { return vob->path.c_str(); }
    const char* vob_tag(const view_vob* vob) override { return vob->tag.c_str(); }
    uint32_t vob_dbid(const view_vob* vob) override { return vob->dbid; }
    void vob_set_dbid(view_vob* vob, uint32_t dbid) override { vob->dbid = dbid; }
};

// Defined ahead of kxadb_installed because objects in one source file are initialized in order,
// and the installation hands out this address.
ns_services kxadb_services;

// The comma expression gives the installation call a value, so that initializing this constant
// runs it at program start.
const bool kxadb_installed = (kxa_ns_install(&kxadb_services), true);

}  // namespace
