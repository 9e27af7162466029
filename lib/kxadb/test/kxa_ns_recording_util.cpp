/*
 * Answers the view database's name-space calls from plain test structs and keeps a text line for
 * the calls that touch a cache. The opaque handles the database holds are the addresses of those
 * structs cast to its types, so each callback casts back, reads or changes fields and, for cache
 * work, appends to calls_. Construction installs the object and destruction puts the former one
 * back, so nested instances must end in reverse order. Objects made here live as long as the
 * recorder; take() empties only the call list.
 */
#include "lib/kxadb/test/kxa_ns_recording_util.h"

#include <cstdio>
#include <string>

namespace kxadb_testing {

namespace {

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

const FakeVob* vob_of(const view_vob* v) { return reinterpret_cast<const FakeVob*>(v); }
const FakeObj* obj_of(const obj_entry* o) { return reinterpret_cast<const FakeObj*>(o); }

}  // namespace

// previous_ is the last member declared, so the lists and the statuses are already built when
// kxa_ns() can first reach this object.
RecordingNs::RecordingNs() : previous_(kxa_ns_install(this)) {}

RecordingNs::~RecordingNs() { kxa_ns_install(previous_); }

FakeObj* RecordingNs::make() {
    // A deque keeps its elements in place when it grows at the end; the pointers handed out as
    // handles stay valid, which a vector would not grant.
    objects_.emplace_back();
    return &objects_.back();
}

void RecordingNs::note(std::string call) { calls_.push_back(std::move(call)); }

// Not recorded, since the test makes it itself. It has no status yet: fstat_get answers 1008 and
// obj_fstat null until fstat_cache_update_obj gives it one.
FakeObj* RecordingNs::vob_object(FakeVob* vob, uint32_t node, const tbs_oid_t& oid, vob_mtype_t kind) {
    FakeObj* o = make();
    o->dbid = node;
    o->vob = vob;
    o->oid = oid;
    o->kind = kind;
    return o;
}

tbs_status_t RecordingNs::view_inval_view(KXAgent_TAVO_Ioctl* cmd, int ns_caches, int driver_caches, int db_records) {
    // Noted before the answer, so a call made to fail is recorded too. A null command with 1, 1, 0
    // gives "view_inval_view no command ns=1 driver=1 db=0".
    note("view_inval_view" + std::string(cmd != nullptr ? "" : " no command") + " ns=" + std::to_string(ns_caches) +
         " driver=" + std::to_string(driver_caches) + " db=" + std::to_string(db_records));
    return inval_view_status;
}

std::vector<std::string> RecordingNs::take() {
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
}

void RecordingNs::fstat_cache_update_obj(obj_entry* obj, const tbs_fstat_db_s* fstat) {
    fake(obj)->fstat = *fstat;
    fake(obj)->has_fstat = true;
    note("fstat_cache_update_obj " + hex(fake(obj)->dbid));
}

tbs_status_t RecordingNs::fstat_get(obj_entry* obj) { return fake(obj)->has_fstat ? 0 : 1008; }

obj_entry* RecordingNs::locate_activate_view_obj(view_vob* vob, uint32_t inode_dbid, const tbs_oid_t* oid,
                                                 vob_mtype_t kind, uint32_t, const tbs_fstat_db_s* fstat,
                                                 tbs_status_t* status) {
    // A new object for each call, even for a number seen before; oid and fstat are copied and must
    // not be null.
    FakeObj* o = make();
    o->dbid = inode_dbid;
    o->vob = reinterpret_cast<FakeVob*>(vob);
    o->oid = *oid;
    o->kind = kind;
    o->fstat = *fstat;
    o->has_fstat = true;
    note("locate_activate_view_obj " + hex(inode_dbid) + " " + std::to_string(kind));
    *status = 0;
    return as_obj(o);
}

void RecordingNs::locate_cache_update(view_vob*, uint32_t dbid, const tbs_fstat_db_s* fstat) {
    note("locate_cache_update " + hex(dbid) + (fstat != nullptr ? "" : " drop"));
}

tbs_status_t RecordingNs::locate_cover_set(obj_entry* obj, uint32_t cover_dbid, uint32_t) {
    FakeObj* o = fake(obj);
    // On a failure the object keeps the cover it had, if any.
    if (cover_set_status != 0) {
        note("locate_cover_set failed");
        return cover_set_status;
    }
    FakeObj* c = make();
    // The cover has a number of its own but the object's VOB, identifier and kind, and no status.
    c->dbid = cover_dbid;
    c->vob = o->vob;
    c->oid = o->oid;
    c->kind = o->kind;
    o->cover = c;
    note("locate_cover_set " + hex(o->dbid));
    return 0;
}

void RecordingNs::lookup_invalidate(obj_entry*, const char* name) { note(std::string("lookup_invalidate ") + name); }

void RecordingNs::lookup_view_add(const char* name, obj_entry*, obj_entry*, uint32_t state, uint32_t, uint32_t dbid) {
    note(std::string("lookup_view_add ") + name + " " + hex(state) + (dbid != 0 ? "" : " no object"));
}

void RecordingNs::lookup_view_rm(obj_entry*, const char* name, uint32_t state) {
    note(std::string("lookup_view_rm ") + name + " " + hex(state));
}

obj_entry* RecordingNs::obj_2elem(obj_entry* obj) {
    FakeObj* o = fake(obj);
    // An object without an element counts as its own element.
    return as_obj(o->elem != nullptr ? o->elem : o);
}

obj_entry* RecordingNs::obj_2view_obj(obj_entry* obj) {
    FakeObj* o = fake(obj);
    // The top bit marks a view-private number, such as 0x80000001: that object is already the
    // view's own.
    if ((o->dbid & 0x80000000u) != 0) {
        return obj;
    }
    FakeObj* e = o->elem != nullptr ? o->elem : o;
    // The object's own cover goes before its element's; null when neither has one.
    return as_obj(o->cover != nullptr ? o->cover : e->cover);
}

void RecordingNs::obj_flush(obj_entry* obj) { note("obj_flush " + hex(fake(obj)->dbid)); }

// Only recorded: the struct stays in objects_, so a test may still look at it afterwards.
void RecordingNs::obj_free(obj_entry* obj) { note("obj_free " + hex(fake(obj)->dbid)); }

uint32_t RecordingNs::obj_dbid(const obj_entry* obj) { return obj_of(obj)->dbid; }
view_vob* RecordingNs::obj_vob(const obj_entry* obj) { return as_vob(obj_of(obj)->vob); }
const tbs_oid_t* RecordingNs::obj_oid(const obj_entry* obj) { return &obj_of(obj)->oid; }
vob_mtype_t RecordingNs::obj_mtype(const obj_entry* obj) { return obj_of(obj)->kind; }
void RecordingNs::obj_set_mtype(obj_entry* obj, vob_mtype_t mtype) { fake(obj)->kind = mtype; }
obj_entry* RecordingNs::obj_cover(const obj_entry* obj) { return as_obj(obj_of(obj)->cover); }

const tbs_fstat_db_s* RecordingNs::obj_fstat(const obj_entry* obj) {
    return obj_of(obj)->has_fstat ? &obj_of(obj)->fstat : nullptr;
}

const tbs_uuid_t* RecordingNs::vob_uuid(const view_vob* vob) { return &vob_of(vob)->uuid; }

const char* RecordingNs::vob_host(const view_vob* vob) {
    // has_host governs host and path together; a known but empty host gives "", not null.
    return vob_of(vob)->has_host ? vob_of(vob)->host.c_str() : nullptr;
}

const char* RecordingNs::vob_path(const view_vob* vob) {
    return vob_of(vob)->has_host ? vob_of(vob)->path.c_str() : nullptr;
}

const char* RecordingNs::vob_tag(const view_vob* vob) { return vob_of(vob)->tag.c_str(); }
uint32_t RecordingNs::vob_dbid(const view_vob* vob) { return vob_of(vob)->dbid; }
void RecordingNs::vob_set_dbid(view_vob* vob, uint32_t dbid) { reinterpret_cast<FakeVob*>(vob)->dbid = dbid; }

uint32_t RecordingNs::build_session(const view_build_rec* rec) {
    return reinterpret_cast<const FakeBuild*>(rec)->session;
}

uint32_t RecordingNs::build_flags(const view_build_rec* rec) { return reinterpret_cast<const FakeBuild*>(rec)->flags; }

}  // namespace kxadb_testing
