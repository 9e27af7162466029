// A name space for the view database's tests: cached VOBs and objects the
// test makes, covers and view-private objects the view database asks for,
// and a record, in order, of the cache calls it makes. Installed for as long
// as it lives.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "lib/kxadb/kxa_ns.h"

namespace kxadb_testing {

struct FakeVob {
    tbs_uuid_t uuid{};
    std::string host;
    std::string path;
    std::string tag = "vob";
    uint32_t dbid = 0;
    bool has_host = true;  // false: host and path are unknown
};

struct FakeObj {
    uint32_t dbid = 0;
    FakeVob* vob = nullptr;
    tbs_oid_t oid{};
    vob_mtype_t kind = 0;
    FakeObj* cover = nullptr;
    FakeObj* elem = nullptr;  // a version's element
    tbs_fstat_db_s fstat{};
    bool has_fstat = false;
};

struct FakeBuild {
    uint32_t session = 0;
    uint32_t flags = 0;
};

inline obj_entry* as_obj(FakeObj* o) { return reinterpret_cast<obj_entry*>(o); }
inline FakeObj* fake(obj_entry* o) { return reinterpret_cast<FakeObj*>(o); }
inline view_vob* as_vob(FakeVob* v) { return reinterpret_cast<view_vob*>(v); }
inline view_build_rec* as_build(FakeBuild* b) { return reinterpret_cast<view_build_rec*>(b); }

class RecordingNs : public kxa_ns_services {
public:
    RecordingNs();
    ~RecordingNs() override;
    RecordingNs(const RecordingNs&) = delete;
    RecordingNs& operator=(const RecordingNs&) = delete;

    // A cached VOB object (not view-private) of the kind, numbered node.
    FakeObj* vob_object(FakeVob* vob, uint32_t node, const tbs_oid_t& oid, vob_mtype_t kind);
    // The calls recorded since the last take, and forgets them.
    std::vector<std::string> take();
    // What locate_cover_set answers (0: it makes the cover).
    tbs_status_t cover_set_status = 0;
    // What view_inval_view answers.
    tbs_status_t inval_view_status = 0;

    tbs_status_t view_inval_view(KXAgent_TAVO_Ioctl* cmd, int ns_caches, int driver_caches, int db_records) override;

    void fstat_cache_update_obj(obj_entry* obj, const tbs_fstat_db_s* fstat) override;
    tbs_status_t fstat_get(obj_entry* obj) override;
    obj_entry* locate_activate_view_obj(view_vob* vob, uint32_t inode_dbid, const tbs_oid_t* oid, vob_mtype_t kind,
                                        uint32_t gen_num, const tbs_fstat_db_s* fstat, tbs_status_t* status) override;
    void locate_cache_update(view_vob* vob, uint32_t dbid, const tbs_fstat_db_s* fstat) override;
    tbs_status_t locate_cover_set(obj_entry* obj, uint32_t cover_dbid, uint32_t gen_num) override;
    void lookup_invalidate(obj_entry* dir, const char* name) override;
    void lookup_view_add(const char* name, obj_entry* dir, obj_entry* obj, uint32_t state, uint32_t cookie,
                         uint32_t dbid) override;
    void lookup_view_rm(obj_entry* dir, const char* name, uint32_t state) override;
    obj_entry* obj_2elem(obj_entry* obj) override;
    obj_entry* obj_2view_obj(obj_entry* obj) override;
    void obj_flush(obj_entry* obj) override;
    void obj_free(obj_entry* obj) override;

    uint32_t obj_dbid(const obj_entry* obj) override;
    view_vob* obj_vob(const obj_entry* obj) override;
    const tbs_oid_t* obj_oid(const obj_entry* obj) override;
    vob_mtype_t obj_mtype(const obj_entry* obj) override;
    void obj_set_mtype(obj_entry* obj, vob_mtype_t mtype) override;
    obj_entry* obj_cover(const obj_entry* obj) override;
    const tbs_fstat_db_s* obj_fstat(const obj_entry* obj) override;
    const tbs_uuid_t* vob_uuid(const view_vob* vob) override;
    const char* vob_host(const view_vob* vob) override;
    const char* vob_path(const view_vob* vob) override;
    const char* vob_tag(const view_vob* vob) override;
    uint32_t vob_dbid(const view_vob* vob) override;
    void vob_set_dbid(view_vob* vob, uint32_t dbid) override;
    uint32_t build_session(const view_build_rec* rec) override;
    uint32_t build_flags(const view_build_rec* rec) override;

private:
    FakeObj* make();
    void note(std::string call);

    std::deque<FakeObj> objects_;
    std::vector<std::string> calls_;
    kxa_ns_services* previous_;
};

}  // namespace kxadb_testing
