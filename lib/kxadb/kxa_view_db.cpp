/*
 * Maps the objects of a view (VOBs, root directories, versions, elements and symbolic links) onto
 * the records read and written by the kesto_db_* functions. start_db comes first, since it sets
 * the working directory and prepares the storage and the database. Each object then needs two ids,
 * its VOB's dbid and its own, with 0 meaning not known yet: load_data resolves the first from the
 * VOB uuid, and create, an oid lookup or get_object supplies the second. Several reads of names
 * and roots also compare the record's generation number with the installed view's and give
 * KXA_ST_STALE, or false, when the record is older.
 */
#include "lib/kxadb/kxa_view_db.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/msg/imsg.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_rec.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vns.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/kxadb/kxa_ns.h"
#include "lib/kxadb/kxa_storage.h"

namespace {

// Traced by loaded() for methods that refuse to run on a half-filled object, whereas kNoVob is for
// those that tried to resolve the VOB themselves and failed.
constexpr char kNotLoaded[] = "Caller didn't load data.";
constexpr char kNoVob[] = "Can't load vob object.";

// The generation that stored records are measured against: with 7 here, a record of generation 6
// is stale and one of 7 is still served. It needs an installed view.
uint32_t current_gn() { return KXAgent_View_Handler::get_view()->get_current_gn(); }

// Clears the path as well as the status, so that whatever a later database read does not fill in
// reads as zero and not as the caller's leftovers.
void zero(kesto_vstat_t* kxstat) { std::memset(kxstat, 0, sizeof *kxstat); }

// The file status a new object is stored with.
tbs_fstat_db_s stored_fstat(const tbs_fstat_db_s& fstat) { return ptime_fstat(fstat).fstat; }

// Records the element of a new version or root: the checkout state of one
// that exists (a clear flag also clears the checkout version), else the new
// element. Its dbid in *elem_dbid, unless known already.
tbs_status_t record_element(const KXAgent_Trace& trace, uint32_t vob_dbid, const kesto_vstat_t& elem_vstat,
                            int checkedout, uint32_t* elem_dbid) {
    // The element is looked up by oid first because several versions can belong to one element; a
    // second version must update the existing record and not add another.
    uint32_t found = 0;
    if (kesto_db_vns_elem_lookup(vob_dbid, &elem_vstat.vstat.elem_oid, &found) == 0) {
        // With the flag set, no version oid is handed over, because this function is not given
        // one; set_co_ver_oid is the method here that records it. With the flag clear, the null
        // oid goes along.
        if (kesto_db_elem_set_checkedout(vob_dbid, found, checkedout != 0 ? nullptr : &TBS_OID_NULL, checkedout) != 0) {
            trace.print(2, "Can't update element checkedout status.");
            return KXA_ST_FAILURE;
        }
        // The callers pass their own elem_dbid_ member, so an object that already knows its
        // element keeps that dbid.
        if (*elem_dbid == 0) {
            *elem_dbid = found;
        }
        return 0;
    }
    uint32_t made = 0;
    // The element is stored with the mtime it came with. Only version, root and link records pass
    // through stored_fstat, which may replace it.
    const tbs_fstat_db_s fstat = elem_vstat.vstat.fstat;
    if (kesto_db_create_vns_elem(vob_dbid, &elem_vstat.vstat.elem_oid, &elem_vstat.vstat.event_time, &fstat,
                                 elem_vstat.vstat.mtype, checkedout, &made) != 0) {
        trace.print(2, "Can't create element.");
        return KXA_ST_FAILURE;
    }
    *elem_dbid = made;
    return 0;
}

}  // namespace

// Works on a copy: the caller's status keeps the VOB's mtime, and only the record gets the
// replacement. Since the choice is read from the view, nothing can be stored through stored_fstat
// without an installed view.
ptime_fstat::ptime_fstat(const tbs_fstat_db_s& from) : fstat(from) {
    if (!KXAgent_View_Handler::get_view()->get_preserve_vob_mtime()) {
        fstat.mtime = kxa_timestamp();
    }
}

// --- The handle ---------------------------------------------------------------------

KXAgent_View_db::KXAgent_View_db(std::string storage_location) : location_(std::move(storage_location)) {}

// The steps build on each other and the first failure ends the start, leaving open_ as it was. Any
// step's own status is reduced to KXA_ST_FAILURE, so the trace is the place to learn which one
// failed.
tbs_status_t KXAgent_View_db::start_db() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "start_db");
    // Storage paths are relative to the working directory, so this must come before
    // kesto_storage_init. It changes the directory of the whole process, and a later chdir
    // elsewhere would make container names point to the wrong place.
    if (chdir(location_.c_str()) != 0) {
        return KXA_ST_FAILURE;
    }
    kxa_db_set_view_home(location_.c_str());
    if (kesto_storage_init() != 0) {
        trace.print(2, "Fails to init db storage.");
        return KXA_ST_FAILURE;
    }
    // Whether the database was new is not looked at afterwards: the default scope and the owed
    // forgets are handled on every start alike.
    int created = 0;
    if (kesto_db_init(&created) != 0) {
        trace.print(2, "fails to init database.");
        return KXA_ST_FAILURE;
    }
    if (kesto_db_create_def_scope() != 0) {
        trace.print(2, "fails to create default lr scope.");
        return KXA_ST_FAILURE;
    }
    // A run before this one ended owing forgets: the names they were to drop
    // may read as validated.
    if (kesto_db_settle_forgets_owed() != 0) {
        trace.print(2, "fails to do the forgets owed.");
        return KXA_ST_FAILURE;
    }
    // Set last, so that a set flag means storage, database, default scope and owed forgets were
    // all dealt with.
    open_ = true;
    return 0;
}

// The result is 0 even if the database did not close; a failed close shows only in open_, which
// then keeps its value.
tbs_status_t KXAgent_View_db::close_db() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "close_db");
    if (kesto_db_close() == 0) {
        open_ = false;
    }
    return 0;
}

tbs_status_t KXAgent_View_db::reset_db() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "reset_db");
    if (kesto_db_reset() != 0) {
        open_ = false;
    }
    return KXA_ST_FAILURE;
}

tbs_status_t KXAgent_View_db::get_vns_view_gn(uint32_t* gn) { return kesto_db_get_vns_view_gn(gn); }

// Makes a scope with a fresh identity by using a newly generated uuid's bytes as the scope oid.
// The scope starts at generation 0.
tbs_status_t KXAgent_View_db::add_lr_scope(const char* path) {
    tbs_uuid_t oid{};
    if (tbs_status_t st = tbs_uuid_gen(&oid); st != 0) {
        return KXAgent_Util::map_status(st);
    }
    tbs_oid_t scope{};
    // Copies as many bytes as an oid has, which relies on an oid being no larger than a uuid.
    std::memcpy(&scope, &oid, sizeof scope);
    return KXAgent_Util::map_status(kesto_db_create_lr_scope(&scope, 0, path));
}

// Unlike the overload that takes a path, this one keeps the entry's own oid, so a known scope can
// be recorded again under the same identity. The entry's generation is not carried over: the scope
// starts at 0.
tbs_status_t KXAgent_View_db::add_lr_scope(const kesto_scope_t& entry) {
    tbs_oid_t scope{};
    std::memcpy(&scope, &entry.scope_oid, sizeof scope);
    return KXAgent_Util::map_status(kesto_db_create_lr_scope(&scope, 0, entry.path));
}

tbs_status_t KXAgent_View_db::delete_lr_scope(const tbs_oid_t* scope) {
    return KXAgent_Util::map_status(kesto_db_delete_lr_scope(scope));
}

// Fills the list according to type: 0 and 1 read the lr scopes, 2 gives the default scope and 3
// the removed lr scopes. Database failures are mapped by KXAgent_Util::map_status, while an
// unknown type gives KXA_ST_INTERNAL directly.
tbs_status_t KXAgent_View_db::get_scopes(int type, std::vector<kesto_scope_t>* list) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "get_scopes");
    tbs_status_t st = 0;
    switch (type) {
    // Both types use the same query and differ only in its first argument, which is true for type
    // 0 and false for type 1.
    case 0:
    case 1: st = kesto_db_get_lr_scopes(type == 0, list); break;
    // Only the generation of the default scope comes from the database; its oid and name are
    // constants. The entry is appended, so whatever the list held stays in front of it, and on
    // failure the list is not touched.
    case 2: {
        kesto_scope_t entry{};
        st = kesto_db_get_def_scope_gn(&entry.generation);
        if (st == 0) {
            std::memcpy(&entry.scope_oid, &KXA_DEF_SCOPE_OID, sizeof entry.scope_oid);
            std::strcpy(entry.path, KXA_DEF_SCOPE_NAME);
            list->push_back(entry);
        }
        break;
    }
    case 3: st = kesto_db_get_removed_lr_scopes(list); break;
    default: trace.print(2, "invalid list type %d", type); return KXA_ST_INTERNAL;
    }
    return KXAgent_Util::map_status(st);
}

// Resolves the VOB uuid to its dbid and then the oid within that VOB. A false result comes with
// *dbid 0 and the reason in *status. A true result can also carry dbid 0, for the null oid, so
// callers that need a real object must test the dbid too.
bool KXAgent_View_db::obj_oid_to_dbid_mtype(const tbs_oid_t* oid, const tbs_uuid_t* vob_uuid, uint32_t* dbid,
                                            vob_mtype_t* mtype, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "obj_oid_to_dbid_mtype");
    tbs_status_t unused = 0;
    // Binding to a local when the caller passed no status lets the rest assign the reason without
    // testing the pointer each time.
    tbs_status_t& why = status != nullptr ? *status : unused;
    why = 0;
    *dbid = 0;
    // Decided before the VOB lookup, so the null oid succeeds even with a VOB uuid that is not in
    // the database.
    if (tbs_oid_eq(oid, &TBS_OID_NULL)) {
        if (mtype != nullptr) {
            *mtype = 0;
        }
        return true;
    }
    uint32_t vob_dbid = 0;
    if (why = kesto_db_vob_lookup(vob_uuid, &vob_dbid); why != 0) {
        trace.print(2, "unknown VOB uuid %s: %s", kxa_id_text(vob_uuid).text, tbs_strerror(why));
        return false;
    }
    // The type goes into a local first, so *mtype is written only once the object has been found.
    vob_mtype_t kind = 0;
    if (why = kesto_db_obj_lookup(vob_dbid, oid, dbid, &kind); why != 0) {
        trace.print(2, "unknown object OID %s: %s", kxa_id_text(oid).text, tbs_strerror(why));
        *dbid = 0;
        return false;
    }
    if (mtype != nullptr) {
        *mtype = kind;
    }
    return true;
}

bool KXAgent_View_db::obj_oid_to_dbid(const tbs_oid_t* oid, const tbs_uuid_t* vob_uuid, uint32_t* dbid,
                                      tbs_status_t* status) {
    return obj_oid_to_dbid_mtype(oid, vob_uuid, dbid, nullptr, status);
}

// Narrows the general lookup to elements. An oid that belongs to another kind of object gives
// false with TBS_ST_NOT_FOUND, but *dbid then still holds that object's dbid, so go by the return
// value.
bool KXAgent_View_db::elem_oid_to_dbid(const tbs_oid_t* oid, const tbs_uuid_t* vob_uuid, uint32_t* dbid,
                                       tbs_status_t* status) {
    vob_mtype_t kind = 0;
    if (!obj_oid_to_dbid_mtype(oid, vob_uuid, dbid, &kind, status)) {
        return false;
    }
    // A dbid of 0 means the null oid was asked for; no object was read and kind is 0, so it has to
    // pass before the type test.
    if (*dbid == 0 || kxa_vns_is_elem(kind)) {
        return true;
    }
    if (status != nullptr) {
        *status = TBS_ST_NOT_FOUND;
    }
    return false;
}

// Reads the whole element record for its oid alone; the file status fetched with it is dropped.
bool KXAgent_View_db::elem_dbid_to_oid(uint32_t dbid, const tbs_uuid_t* vob_uuid, tbs_oid_t* oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "elem_dbid_to_oid");
    uint32_t vob_dbid = 0;
    if (kesto_db_vob_lookup(vob_uuid, &vob_dbid) != 0) {
        trace.print(2, "can't resolve vob.");
        return false;
    }
    tbs_fstat_db_s fstat{};
    if (kesto_db_get_vns_elem_info(vob_dbid, dbid, oid, nullptr, nullptr, nullptr, &fstat) != 0) {
        trace.print(2, "can't get element info.");
        return false;
    }
    return true;
}

// The reverse of obj_oid_to_dbid: the stored type of the dbid decides which record function is
// asked for the oid. Elements are handed on to elem_dbid_to_oid, and a type that is neither
// element, link nor version gives false.
bool KXAgent_View_db::obj_dbid_to_oid(uint32_t dbid, const tbs_uuid_t* vob_uuid, tbs_oid_t* oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "obj_dbid_to_oid");
    // A dbid of 1 stands for the VOB's root directory and is replaced by the root's stored dbid:
    // if that is 35, everything below works with 35. Going through the root class also means that
    // a VOB without a record gets one here.
    if (dbid == 1) {
        KXAgent_View_db_root_dir root(*vob_uuid);
        const tbs_status_t st = root.get_root_dir(&dbid);
        // A stale root is good enough, because get_root_dir fills in the dbid in that case too and
        // only the oid is wanted. Other statuses leave no usable dbid.
        if (st != 0 && st != KXA_ST_STALE) {
            trace.print(2, "error getting VOB root dir for %s: %s", kxa_id_text(vob_uuid).text, tbs_strerror(st));
            return false;
        }
    }
    uint32_t vob_dbid = 0;
    if (tbs_status_t st = kesto_db_vob_lookup(vob_uuid, &vob_dbid); st != 0) {
        trace.print(2, "error getting VOB object dbid for oid %s: %s", kxa_id_text(vob_uuid).text, tbs_strerror(st));
        return false;
    }
    vob_mtype_t kind = 0;
    if (tbs_status_t st = kesto_db_obj_get_mtype(vob_dbid, dbid, &kind); st != 0) {
        trace.print(2, "error getting type of vob %s dbid %d %s", kxa_id_text(vob_uuid).text, int(dbid),
                    tbs_strerror(st));
        return false;
    }
    if (kxa_vns_is_elem(kind)) {
        trace.print(2, "redirecting elem dbid (unexpected)!");
        return elem_dbid_to_oid(dbid, vob_uuid, oid);
    }
    if (kind == VOB_MTYPE_SLINK) {
        // The size 0 and the null pointers ask for the oid only, with no room given for name or
        // target.
        if (kesto_db_slink_get_info(vob_dbid, dbid, 0, oid, nullptr, nullptr, nullptr, nullptr) != 0) {
            trace.print(2, "can't get symlink info.");
            return false;
        }
        return true;
    }
    if (kxa_vns_is_ver(kind)) {
        if (kesto_db_ver_get_info(vob_dbid, dbid, 0, oid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
            trace.print(2, "can't get version info.");
            return false;
        }
        return true;
    }
    trace.print(2, "unexpected mtype %d, getting type of %s", int(kind), kxa_id_text(vob_uuid).text);
    return false;
}

// Sends a new name to the class for its type: versions keep a separate element, links do not, and
// any other type is refused. For a link, scope_op and other_scope are not used.
tbs_status_t KXAgent_View_db::add_db_entry(const tbs_uuid_t* vob_uuid, vob_mtype_t kind, const char* name,
                                           uint32_t parent, const tbs_oid_t* scope, uint32_t gn, int scope_op,
                                           kesto_vstat_t* obj_vstat, kesto_vstat_t* elem_vstat, uint32_t* dbid,
                                           uint32_t* elem_dbid, tbs_oid_t* other_scope) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db", "add_db_entry");
    trace.print(4, "creating %d:'%s' mtype=%d co=%d gn=%u scope=%s", int(parent), name, int(kind),
                int(obj_vstat->checked_out), gn, kxa_id_text(scope != nullptr ? scope : &TBS_OID_NULL).text);
    if (kxa_vns_is_ver(kind)) {
        KXAgent_View_db_version version(*vob_uuid);
        return version.create(parent, scope, gn, scope_op, obj_vstat, elem_vstat, name, dbid, elem_dbid, other_scope);
    }
    if (kind == VOB_MTYPE_SLINK) {
        *elem_dbid = 0;
        // A link has no element of its own, so its dbid is reported as both: a link stored as 42
        // gives 42 in *dbid and *elem_dbid. If create fails, both are 0.
        KXAgent_View_db_symlink link(*vob_uuid);
        const tbs_status_t st = link.create(parent, scope, gn, obj_vstat, name, dbid);
        *elem_dbid = *dbid;
        // Must follow create, which puts the new inode number into obj_vstat. The copy stops where
        // path begins, so elem_vstat->path keeps what it held and does not receive the link's
        // target.
        std::memcpy(elem_vstat, obj_vstat, offsetof(kesto_vstat_t, path));
        return st;
    }
    trace.print(1, "Unexpected mtype %d for name %s oid %s\n", int(kind), name,
                kxa_id_text(&elem_vstat->vstat.elem_oid).text);
    return KXA_ST_FAILURE;
}

// --- A VOB ------------------------------------------------------------------------------

tbs_status_t KXAgent_View_db_vob::lookup_vob(uint32_t* dbid) {
    // Any lookup error becomes KXA_ST_FAILURE with *dbid 0, so a caller cannot tell a missing VOB
    // from a database error. The members change only on success.
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_vob", "lookup_vob");
    *dbid = 0;
    uint32_t found = 0;
    if (kesto_db_vob_lookup(&uuid_, &found) != 0) {
        return KXA_ST_FAILURE;
    }
    found_ = true;
    dbid_ = found;
    *dbid = found;
    return 0;
}

tbs_status_t KXAgent_View_db_vob::create_vob(const char* host, const char* path, uint32_t* dbid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_vob", "create_vob");
    // The record's text is stored as for a VOB whose host and path are not
    // known yet (kesto_db_vob_create); they come with its first update.
    (void)host;
    uint32_t made = 0;
    // The record is made inside a transaction, and made is copied to the members and to *dbid only
    // after that succeeded. A failed creation thus leaves no dbid behind that points to nothing.
    // The path serves only the trace.
    if (kxa_in_trans(1, [&] { return kxa_db_vob_create(&uuid_, ":", &made); }) != 0) {
        trace.print(2, "Can't create vob for %s", path);
        return KXA_ST_FAILURE;
    }
    found_ = true;
    dbid_ = made;
    *dbid = made;
    return 0;
}

// --- Stored objects ------------------------------------------------------------------------

bool KXAgent_View_db_object::loaded(const KXAgent_Trace& trace) const {
    // A guard that does not try to help itself: it checks both ids and looks nothing up. Objects
    // from get_object pass it at once; one built from a uuid alone must first go through a create
    // or an oid lookup.
    if (vob_dbid_ == 0 || dbid_ == 0) {
        trace.print(2, "%s", kNotLoaded);
        return false;
    }
    return true;
}

// Fails while the object has no dbid, leaving *dbid as the caller set it.
tbs_status_t KXAgent_View_db_object::get_dbid(uint32_t* dbid) {
    if (dbid_ == 0) {
        return KXA_ST_FAILURE;
    }
    *dbid = dbid_;
    return 0;
}

// Resolves the VOB once and then answers from the member without asking the database again. The
// raw status is returned, so that callers can tell an unknown VOB from other failures.
tbs_status_t KXAgent_View_db_object::load_data() {
    if (vob_dbid_ != 0) {
        return 0;
    }
    uint32_t found = 0;
    const tbs_status_t st = kesto_db_vob_lookup(&vob_uuid_, &found);
    if (st == 0) {
        vob_dbid_ = found;
    }
    return st;
}

// Sets the validated state of this object's own record to 0. invalidate_name does the same for a
// single name of a version.
tbs_status_t KXAgent_View_db_object::invalidate_obj() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_object", "invalidate_obj");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    return KXAgent_Util::map_status(kesto_db_obj_set_validated(vob_dbid_, dbid_, 0));
}

namespace {

// Makes the class that fits the stored type, with both dbids filled in so that loaded() holds from
// the start. The object is allocated with new and belongs to the caller; an unexpected type gives
// nullptr.
KXAgent_View_db_object* build(const KXAgent_Trace& trace, const tbs_uuid_t& vob_uuid, uint32_t vob_dbid, uint32_t dbid,
                              vob_mtype_t kind) {
    if (kxa_vns_is_elem(kind)) {
        return new KXAgent_View_db_element(vob_uuid, vob_dbid, dbid);
    }
    if (kind == VOB_MTYPE_SLINK) {
        return new KXAgent_View_db_symlink(vob_uuid, vob_dbid, dbid);
    }
    if (kxa_vns_is_ver(kind)) {
        return new KXAgent_View_db_version(vob_uuid, vob_dbid, dbid);
    }
    trace.print(2, "unexpected mtype %d, getting type of %s", int(kind), kxa_id_text(&vob_uuid).text);
    return nullptr;
}

}  // namespace

// Finds the stored type of a dbid and builds the matching object, which the caller must delete. A
// null result normally comes with the reason in *status, but a type with no class gives nullptr
// with status 0 and *mtype set, so test the pointer and not the status.
KXAgent_View_db_object* KXAgent_View_db_object::get_object(const tbs_uuid_t& vob_uuid, uint32_t dbid,
                                                           vob_mtype_t* mtype, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_object", "get_object");
    tbs_status_t unused = 0;
    tbs_status_t& why = status != nullptr ? *status : unused;
    why = 0;
    uint32_t vob_dbid = 0;
    if (why = kesto_db_vob_lookup(&vob_uuid, &vob_dbid); why != 0) {
        trace.print(2, "unknown VOB uuid %s: %s", kxa_id_text(&vob_uuid).text, tbs_strerror(why));
        return nullptr;
    }
    vob_mtype_t kind = 0;
    if (why = kesto_db_obj_get_mtype(vob_dbid, dbid, &kind); why != 0) {
        trace.print(2, "error getting type of %s: %s", kxa_id_text(&vob_uuid).text, tbs_strerror(why));
        return nullptr;
    }
    *mtype = kind;
    return build(trace, vob_uuid, vob_dbid, dbid, kind);
}

// The same as get_object starting from an oid, where one lookup gives both dbid and type. The
// reason for a null result goes only to the trace.
KXAgent_View_db_object* KXAgent_View_db_object::get_object_oid(const tbs_uuid_t& vob_uuid, const tbs_oid_t* oid,
                                                               vob_mtype_t* mtype) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_object", "get_object_oid");
    uint32_t vob_dbid = 0;
    if (tbs_status_t st = kesto_db_vob_lookup(&vob_uuid, &vob_dbid); st != 0) {
        trace.print(2, "unknown VOB uuid %s: %s", kxa_id_text(&vob_uuid).text, tbs_strerror(st));
        return nullptr;
    }
    vob_mtype_t kind = 0;
    uint32_t dbid = 0;
    if (tbs_status_t st = kesto_db_obj_lookup(vob_dbid, oid, &dbid, &kind); st != 0) {
        trace.print(2, "error getting dbid/type of %s: %s", kxa_id_text(oid).text, tbs_strerror(st));
        return nullptr;
    }
    *mtype = kind;
    return build(trace, vob_uuid, vob_dbid, dbid, kind);
}

// Fills one status from the version record, including the oid of the element it belongs to. It
// needs both dbids set beforehand. After a failed read kxstat has already been cleared, so its
// former contents are gone.
tbs_status_t KXAgent_View_db_abstract_ver::get_kxstat(kesto_vstat_t* kxstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_abstract_ver", "get_kxstat");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    zero(kxstat);
    view_vstat_t& v = kxstat->vstat;
    int co = 0;
    const tbs_status_t st =
        kesto_db_ver_get_vstat(vob_dbid_, dbid_, &v.obj_oid, &v.mtype, &v.event_time, &v.fstat, &co, &v.elem_oid);
    if (st != 0) {
        trace.print(2, "can't get root dir info: %s", tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    kxstat->checked_out = co;
    return 0;
}

// Gives the scope and the generation as stored, without judging them: comparing gn with the view's
// current generation is left to the caller.
tbs_status_t KXAgent_View_db_abstract_ver::get_scope(tbs_oid_t* scope, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_abstract_ver", "get_scope");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    if (tbs_status_t st = kesto_db_get_ver_scope(vob_dbid_, dbid_, scope, gn); st != 0) {
        trace.print(2, "can't get scope info: %s", tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    return 0;
}

tbs_status_t KXAgent_View_db_abstract_ver::invalidate_name(const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_abstract_ver", "invalidate_name");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    return KXAgent_Util::map_status(kesto_db_ver_set_validated(vob_dbid_, dbid_, name, 0));
}

// --- Root directories -----------------------------------------------------------------------

tbs_status_t KXAgent_View_db_root_dir::load_data() {
    // Unlike the base method, this one adds a VOB that is not yet known, so even a query such as
    // has_root_dir can write to the database.
    if (vob_dbid_ != 0) {
        return 0;
    }
    uint32_t found = 0;
    const tbs_status_t st = kesto_db_vob_lookup(&vob_uuid_, &found);
    if (st == 0) {
        vob_dbid_ = found;
        return 0;
    }
    // Only a definite not-found leads to a new record. Any other failure says nothing about
    // whether the VOB exists, and creating one then could duplicate it, so that status is returned
    // instead.
    if (st == TBS_ST_NOT_FOUND) {
        KXAgent_View_db_vob vob(vob_uuid_);
        return vob.create_vob("", "", &vob_dbid_) == 0 ? 0 : TBS_ST_ERR;
    }
    vob_dbid_ = 0;
    return st;
}

// Stores the element first and then the root directory that refers to it. On failure both returned
// dbids are 0, although the element may already have been recorded and kept in elem_dbid_.
tbs_status_t KXAgent_View_db_root_dir::create(const tbs_oid_t* scope, uint32_t gn, int scope_op,
                                              kesto_vstat_t* root_vstat, kesto_vstat_t* elem_vstat, uint32_t* dbid,
                                              uint32_t* elem_dbid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_root_dir", "create");
    *dbid = 0;
    *elem_dbid = 0;
    if (vob_dbid_ == 0 && load_data() != 0) {
        return KXA_ST_FAILURE;
    }
    trace.print(4, "creating vobroot %s mtype=%d co=%d gn=%u scope=%s", kxa_id_text(&vob_uuid_).text,
                int(root_vstat->vstat.mtype), int(elem_vstat->checked_out), gn,
                kxa_id_text(scope != nullptr ? scope : &TBS_OID_NULL).text);
    if (record_element(trace, vob_dbid_, *elem_vstat, elem_vstat->checked_out, &elem_dbid_) != 0) {
        return KXA_ST_FAILURE;
    }
    // The element's dbid serves as inode number for both: element 12 gives ino 12 in the root's
    // and the element's status, so later versions of the directory show the same inode.
    root_vstat->vstat.fstat.ino = elem_dbid_;
    elem_vstat->vstat.fstat.ino = elem_dbid_;
    // Taken after ino is set, since the copy is what gets stored; made any earlier, it would carry
    // the caller's old inode number.
    const tbs_fstat_db_s fstat = stored_fstat(root_vstat->vstat.fstat);
    uint32_t made = 0;
    if (kesto_db_create_root_dir(vob_dbid_, &root_vstat->vstat.obj_oid, &root_vstat->vstat.elem_oid,
                                 &root_vstat->vstat.event_time, &fstat, scope, gn, scope_op, &made) != 0) {
        trace.print(2, "Can't create root directory.");
        return KXA_ST_FAILURE;
    }
    dbid_ = made;
    *dbid = made;
    *elem_dbid = elem_dbid_;
    return 0;
}

// Tells only whether a root is recorded; its generation is not checked, so a stale root counts. A
// VOB that cannot be loaded gives false.
bool KXAgent_View_db_root_dir::has_root_dir() {
    if (load_data() != 0) {
        return false;
    }
    return dbid_ != 0 || kesto_db_vob_has_root_dir(vob_dbid_);
}

// Gives the root's dbid from the member or, the first time, from the database. Once a current root
// has been kept, later calls return it without comparing generations again.
tbs_status_t KXAgent_View_db_root_dir::get_root_dir(uint32_t* dbid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_root_dir", "get_root_dir");
    if (tbs_status_t st = load_data(); st != 0) {
        return st;
    }
    if (dbid_ == 0) {
        uint32_t found = 0;
        uint32_t gn = 0;
        if (tbs_status_t st = kesto_db_get_root_dir(vob_dbid_, &found, &gn); st != 0) {
            trace.print(2, "Can't get root dir dbid.");
            *dbid = 0;
            return st;
        }
        // For a stale root the caller still gets the dbid, to use if age does not matter, but
        // dbid_ stays 0 so that the next call reads the generation afresh. With the view at 9, a
        // root of 8 is stale and one of 9 is kept.
        if (gn < current_gn()) {
            trace.print(4, "root GN (%u) stale", gn);
            *dbid = found;
            dbid_ = 0;
            return KXA_ST_STALE;
        }
        dbid_ = found;
    }
    *dbid = dbid_;
    return 0;
}

// Reads the root's status and then its element's. A dbid the object already has takes precedence
// over the argument, so use a new object for another root.
tbs_status_t KXAgent_View_db_root_dir::get_info_dbid(uint32_t dbid, uint32_t* elem_dbid, kesto_vstat_t* root_vstat,
                                                     kesto_vstat_t* elem_vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_root_dir", "get_info_dbid");
    if (vob_dbid_ == 0) {
        if (tbs_status_t st = load_data(); st != 0) {
            return st;
        }
    }
    if (dbid_ == 0) {
        dbid_ = dbid;
    }
    view_vstat_t& r = root_vstat->vstat;
    // Set here because the root query returns no type. That query takes only the VOB, not a dbid:
    // it finds the root by itself.
    r.mtype = VOB_MTYPE_DIR_VERSION;
    int co = 0;
    tbs_oid_t scope{};
    uint32_t gn = 0;
    if (tbs_status_t st = kesto_db_root_dir_get_info(vob_dbid_, &r.obj_oid, &co, &r.event_time, &r.fstat, &scope, &gn);
        st != 0) {
        trace.print(2, "can't get root dir info.");
        return st;
    }
    root_vstat->checked_out = co;
    // Tested before the element is read, so with KXA_ST_STALE the root's fields are filled in
    // while elem_vstat and *elem_dbid are as the caller passed them.
    if (gn < current_gn()) {
        trace.print(4, "root GN (%u) stale", gn);
        return KXA_ST_STALE;
    }
    zero(elem_vstat);
    // The element is looked up from the version once and kept; after create it is known already
    // and this query is spared.
    if (elem_dbid_ == 0) {
        if (tbs_status_t st = kesto_db_ver_get_elem(vob_dbid_, dbid_, &elem_dbid_); st != 0) {
            *elem_dbid = 0;
            return st;
        }
    }
    view_vstat_t& e = elem_vstat->vstat;
    if (tbs_status_t st =
            kesto_db_get_vns_elem_info(vob_dbid_, elem_dbid_, &e.elem_oid, &e.mtype, &co, &e.event_time, &e.fstat);
        st != 0) {
        trace.print(2, "Can't get element info.");
        return st;
    }
    elem_vstat->checked_out = co;
    // The root query gives no element oid, so it is completed from the element record, which must
    // have been read by now.
    r.elem_oid = e.elem_oid;
    *elem_dbid = elem_dbid_;
    return 0;
}

// Turns the oid into a dbid and leaves the rest to get_info_dbid. As the object stays bound to the
// first dbid it gets, ask about one oid per object.
tbs_status_t KXAgent_View_db_root_dir::get_info_oid(const tbs_oid_t* oid, uint32_t* elem_dbid,
                                                    kesto_vstat_t* root_vstat, kesto_vstat_t* elem_vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_root_dir", "get_info_oid");
    if (vob_dbid_ == 0) {
        if (tbs_status_t st = load_data(); st != 0) {
            trace.print(2, "%s", kNoVob);
            return st;
        }
    }
    uint32_t found = 0;
    if (tbs_status_t st = kesto_db_vns_ver_lookup(vob_dbid_, oid, &found); st != 0) {
        trace.print(2, "Can't resolve root dir oid.");
        return st;
    }
    if (dbid_ == 0) {
        dbid_ = found;
    }
    return get_info_dbid(found, elem_dbid, root_vstat, elem_vstat);
}

// --- Versions ----------------------------------------------------------------------------------

KXAgent_View_db_version::KXAgent_View_db_version(const tbs_uuid_t& vob_uuid, uint32_t dbid)
    : KXAgent_View_db_abstract_ver(vob_uuid, 0, dbid) {
    (void)load_data();
}

// Looks up the VOB if that has not been done, where loaded() would just refuse. It does not test
// dbid_, so a true result does not mean that a version has been chosen.
bool KXAgent_View_db_version::data_loaded(const KXAgent_Trace& trace) {
    if (vob_dbid_ == 0 && load_data() != 0) {
        trace.print(2, "%s", kNoVob);
        return false;
    }
    return true;
}

// Records the element, then the version under parent with its name. If the second step fails,
// *dbid is 0 but *elem_dbid already names the element, so success has to be judged by the return
// value.
tbs_status_t KXAgent_View_db_version::create(uint32_t parent, const tbs_oid_t* scope, uint32_t gn, int scope_op,
                                             kesto_vstat_t* ver_vstat, kesto_vstat_t* elem_vstat, const char* name,
                                             uint32_t* dbid, uint32_t* elem_dbid, tbs_oid_t* other_scope) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "create");
    *dbid = 0;
    *elem_dbid = 0;
    if (load_data() != 0) {
        return KXA_ST_FAILURE;
    }
    // The checkout state comes from the version's status here, while the root directory's create
    // takes it from the element's.
    if (record_element(trace, vob_dbid_, *elem_vstat, ver_vstat->checked_out, &elem_dbid_) != 0) {
        return KXA_ST_FAILURE;
    }
    // As with roots, every version shows its element's dbid as inode number, so switching to
    // another version of an element keeps the inode. This must precede the stored_fstat copy
    // below.
    ver_vstat->vstat.fstat.ino = elem_dbid_;
    elem_vstat->vstat.fstat.ino = elem_dbid_;
    *elem_dbid = elem_dbid_;
    const tbs_fstat_db_s fstat = stored_fstat(ver_vstat->vstat.fstat);
    const view_vstat_t& v = ver_vstat->vstat;
    uint32_t made = 0;
    if (tbs_status_t st = kesto_db_create_version(vob_dbid_, parent, &v.obj_oid, &v.elem_oid, v.mtype, &v.event_time,
                                                  name, &fstat, scope, gn, scope_op, &made, other_scope);
        st != 0) {
        trace.print(2, "Can't create db version: %s", tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    dbid_ = made;
    *dbid = made;
    return 0;
}

// Reads the version with its name, of which name_size is the room given, and then its element. No
// generation is compared, unlike for a root directory, and each failure becomes KXA_ST_FAILURE. A
// dbid_ that is already set is used in place of the argument.
tbs_status_t KXAgent_View_db_version::get_info_dbid(uint32_t dbid, size_t name_size, uint32_t* elem_dbid, char* name,
                                                    kesto_vstat_t* ver_vstat, kesto_vstat_t* elem_vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "get_info_dbid");
    if (vob_dbid_ == 0 && load_data() != 0) {
        return KXA_ST_FAILURE;
    }
    if (dbid_ == 0) {
        dbid_ = dbid;
    }
    view_vstat_t& v = ver_vstat->vstat;
    int co = 0;
    if (kesto_db_ver_get_info(vob_dbid_, dbid_, name_size, &v.obj_oid, &v.mtype, &co, &v.event_time, name, &v.fstat,
                              &v.elem_oid) != 0) {
        trace.print(2, "can't get version info.");
        return KXA_ST_FAILURE;
    }
    ver_vstat->checked_out = co;
    zero(elem_vstat);
    // Asked only while the element is unknown: for an object just created, elem_dbid_ was filled
    // by record_element.
    if (elem_dbid_ == 0 && kesto_db_ver_get_elem(vob_dbid_, dbid_, &elem_dbid_) != 0) {
        *elem_dbid = 0;
        return KXA_ST_FAILURE;
    }
    view_vstat_t& e = elem_vstat->vstat;
    if (kesto_db_get_vns_elem_info(vob_dbid_, elem_dbid_, &e.elem_oid, &e.mtype, &co, &e.event_time, &e.fstat) != 0) {
        trace.print(2, "Can't get element info.");
        return KXA_ST_FAILURE;
    }
    elem_vstat->checked_out = co;
    *elem_dbid = elem_dbid_;
    return 0;
}

// Resolves the oid within the VOB and hands the dbid to get_info_dbid, which adopts it only if the
// object has none yet.
tbs_status_t KXAgent_View_db_version::get_info_oid(const tbs_oid_t* oid, size_t name_size, uint32_t* elem_dbid,
                                                   char* name, kesto_vstat_t* ver_vstat, kesto_vstat_t* elem_vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "get_info_oid");
    if (!data_loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    uint32_t found = 0;
    if (kesto_db_vns_ver_lookup(vob_dbid_, oid, &found) != 0) {
        trace.print(2, "Can't resolve version oid.");
        return KXA_ST_FAILURE;
    }
    return get_info_dbid(found, name_size, elem_dbid, name, ver_vstat, elem_vstat);
}

// Searches for name below this version, so dbid_ must be that of the parent directory. The
// database's status is passed on unchanged, which lets callers tell a missing name from an error,
// and KXA_ST_STALE means the name was found but its record is older than the view's generation.
tbs_status_t KXAgent_View_db_version::lookup(const char* name, uint32_t* dbid, vob_mtype_t* mtype) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "lookup");
    if (!data_loaded(trace)) {
        return TBS_ST_ERR;
    }
    tbs_oid_t scope{};
    uint32_t gn = 0;
    if (tbs_status_t st = kesto_db_vns_ver_lookup_name(vob_dbid_, dbid_, name, dbid, mtype, &scope, &gn); st != 0) {
        return st;
    }
    if (gn < current_gn()) {
        trace.print(4, "object GN (%u) stale", gn);
        return KXA_ST_STALE;
    }
    return 0;
}

// Lists what is stored below this version without testing generation or completeness;
// is_readdir_done answers for the second.
tbs_status_t KXAgent_View_db_version::readdir(std::vector<kxa_sub_ver_entry>* list) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "readdir");
    if (!data_loaded(trace)) {
        return TBS_ST_ERR;
    }
    return kesto_db_ver_get_sub_vers(vob_dbid_, dbid_, list);
}

// True only if the mark is set and its generation is not behind the view's: a mark made at 4 no
// longer counts at 5. Every failure also gives false.
bool KXAgent_View_db_version::is_readdir_done() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "is_readdir_done");
    if (!data_loaded(trace)) {
        return false;
    }
    int done = 0;
    tbs_oid_t scope{};
    uint32_t gn = 0;
    if (kesto_db_ver_get_readdir_done(vob_dbid_, dbid_, &done, &scope, &gn) != 0) {
        return false;
    }
    if (gn < current_gn()) {
        trace.print(4, "object GN (%u) stale", gn);
        return false;
    }
    return done != 0;
}

tbs_status_t KXAgent_View_db_version::set_readdir_done(int done) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "set_readdir_done");
    if (!data_loaded(trace)) {
        return TBS_ST_ERR;
    }
    int changed = 0;
    if (tbs_status_t st = kesto_db_ver_set_readdir_done(vob_dbid_, dbid_, done, &changed); st != 0) {
        return st;
    }
    // With no change there is nothing outdated in the caches, and the flush of the whole view is
    // spared.
    if (changed == 0) {
        return 0;
    }
    // Names were removed: what the name space and the driver cached of the
    // view is dropped (the view database's own records are current). A view
    // is always installed here: the handler asserts it.
    KXAgent_TAVO_Ioctl cmd(KXAgent_View_Handler::get_view());
    // The mark is stored by now, so TBS_ST_ERR from here means that the flush failed and not that
    // the mark was refused.
    if (tbs_status_t st =
            kxa_ns().view_inval_view(&cmd, KXA_INVAL_IN_CACHES, KXA_INVAL_IN_DRIVER, KXA_INVAL_NOT_IN_DATABASE);
        st != 0) {
        trace.print(4, "cache flush failed = %d", int(st));
        return TBS_ST_ERR;
    }
    return 0;
}

tbs_status_t KXAgent_View_db_version::set_load_done(int validate_all) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "set_load_done");
    if (!data_loaded(trace)) {
        return TBS_ST_ERR;
    }
    return kesto_db_ver_set_load_done(vob_dbid_, dbid_, validate_all);
}

// A failed load or read also gives false, so false does not prove that the version is current.
bool KXAgent_View_db_version::is_stale() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_version", "is_stale");
    if (!data_loaded(trace)) {
        return false;
    }
    int stale = 0;
    return kesto_db_ver_get_stale(vob_dbid_, dbid_, &stale) == 0 && stale != 0;
}

tbs_status_t KXAgent_View_db_version::set_stale(int stale) {
    if (vob_dbid_ == 0 && load_data() != 0) {
        return TBS_ST_ERR;
    }
    return kesto_db_ver_set_stale(vob_dbid_, dbid_, stale);
}

// --- Elements ------------------------------------------------------------------------------------

KXAgent_View_db_element::KXAgent_View_db_element(const tbs_uuid_t& vob_uuid, uint32_t dbid)
    : KXAgent_View_db_object(vob_uuid, 0, dbid) {
    (void)load_data();
}

// Needs both dbids set, as after get_info_oid or from get_object.
tbs_status_t KXAgent_View_db_element::get_kxstat(kesto_vstat_t* kxstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_element", "get_kxstat");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    zero(kxstat);
    view_vstat_t& v = kxstat->vstat;
    int co = 0;
    if (tbs_status_t st =
            kesto_db_get_vns_elem_info(vob_dbid_, dbid_, &v.obj_oid, &v.mtype, &co, &v.event_time, &v.fstat);
        st != 0) {
        trace.print(2, "can't get element info: %s", tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    kxstat->checked_out = co;
    // An element is its own element, so both oids are the same; code that reads elem_oid can treat
    // elements and versions alike.
    v.elem_oid = v.obj_oid;
    return 0;
}

// Finds an element by oid and reads its status. Here the object is bound anew on every call,
// replacing an earlier dbid_, unlike the get_info_oid of versions and roots. Lookup failures
// return KXA_ST_FAILURE, with the precise reason in *status.
tbs_status_t KXAgent_View_db_element::get_info_oid(const tbs_oid_t* oid, uint32_t* dbid, kesto_vstat_t* kxstat,
                                                   tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_element", "get_info_oid");
    tbs_status_t unused = 0;
    tbs_status_t& why = status != nullptr ? *status : unused;
    why = 0;
    // The lookup runs only when the VOB is still unresolved; otherwise the assignment is skipped
    // and why stays 0.
    if (vob_dbid_ == 0 && (why = load_data()) != 0) {
        trace.print(2, "%s", kNoVob);
        return KXA_ST_FAILURE;
    }
    uint32_t found = 0;
    if (why = kesto_db_vns_elem_lookup(vob_dbid_, oid, &found); why != 0) {
        trace.print(2, "unknown object OID %s: %s", kxa_id_text(oid).text, tbs_strerror(why));
        *dbid = 0;
        return KXA_ST_FAILURE;
    }
    dbid_ = found;
    *dbid = found;
    why = get_kxstat(kxstat);
    return why;
}

// Hands out the recorded checkout version alone; the checkout flag read with it is dropped.
tbs_status_t KXAgent_View_db_element::get_co_ver_oid(tbs_oid_t* ver_oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_element", "get_co_ver_oid");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    int co = 0;
    if (tbs_status_t st = kesto_db_elem_get_checkedout(vob_dbid_, dbid_, ver_oid, &co); st != 0) {
        trace.print(2, "can't get vob %s element %d checkout info: %s", kxa_id_text(&vob_uuid_).text, int(dbid_),
                    tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    return 0;
}

tbs_status_t KXAgent_View_db_element::set_co_ver_oid(const tbs_oid_t* ver_oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_element", "set_co_ver_oid");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    // The flag is derived from the oid, so the two cannot disagree when set here: the null oid
    // gives 0 and undoes the checkout, any other oid gives 1.
    const int co = tbs_oid_eq(ver_oid, &TBS_OID_NULL) ? 0 : 1;
    if (tbs_status_t st = kesto_db_elem_set_checkedout(vob_dbid_, dbid_, ver_oid, co); st != 0) {
        trace.print(2, "can't save vob %s element %d checkout info: %s", kxa_id_text(&vob_uuid_).text, int(dbid_),
                    tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    return 0;
}

// Does lookup and update in one call on a temporary element. The lookup is needed even though its
// status is not used, since it sets the dbid that set_co_ver_oid insists on. Failure text is
// appended to *msg, so msg must not be null and keeps its earlier text.
tbs_status_t KXAgent_View_db_element::set_elem_co_ver_oid(const tbs_uuid_t& vob_uuid, const tbs_oid_t* elem_oid,
                                                          const tbs_oid_t* ver_oid, std::string* msg) {
    KXAgent_View_db_element elem(vob_uuid);
    uint32_t dbid = 0;
    kesto_vstat_t kxstat{};
    std::string text;
    if (elem.get_info_oid(elem_oid, &dbid, &kxstat) != 0) {
        *msg += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_ELEM_INFO);
        return KXA_ST_FAILURE;
    }
    if (elem.set_co_ver_oid(ver_oid) != 0) {
        *msg += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_SAVE_CO_VERSION);
        return KXA_ST_FAILURE;
    }
    return 0;
}

tbs_status_t KXAgent_View_db_element::get_any_version(uint32_t* dbid, kesto_vstat_t* kxstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_element", "get_any_version");
    if (vob_dbid_ == 0 && load_data() != 0) {
        trace.print(2, "%s", kNoVob);
        return KXA_ST_FAILURE;
    }
    if (tbs_status_t st = kesto_db_elem_get_ver(vob_dbid_, dbid_, dbid); st != 0) {
        trace.print(2, "Can't get version for element %d: %s.\n", int(dbid_), tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    // Built with both dbids, so that get_kxstat passes its loaded() check. The status returned is
    // that version's, not the element's.
    KXAgent_View_db_version version(vob_uuid_, vob_dbid_, *dbid);
    return version.get_kxstat(kxstat);
}

// --- Symbolic links --------------------------------------------------------------------------------

tbs_status_t KXAgent_View_db_symlink::get_kxstat(kesto_vstat_t* kxstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_symlink", "get_kxstat");
    if (!loaded(trace)) {
        return KXA_ST_FAILURE;
    }
    // The query below returns no checkout state and no element oid, so for a link these stay zero
    // from here.
    zero(kxstat);
    view_vstat_t& v = kxstat->vstat;
    v.mtype = VOB_MTYPE_SLINK;
    // The target is read into kxstat->path, limited by that array's size; the link's name is not
    // asked for.
    if (tbs_status_t st = kesto_db_slink_get_info(vob_dbid_, dbid_, sizeof kxstat->path, &v.obj_oid, &v.event_time,
                                                  nullptr, kxstat->path, &v.fstat);
        st != 0) {
        trace.print(2, "can't get symlink info: %s", tbs_strerror(st));
        return KXA_ST_FAILURE;
    }
    v.mtype = VOB_MTYPE_SLINK;
    return 0;
}

// Stores a link under parent, with its target taken from link_vstat->path. Unlike a version, it
// has no element to record first, and the checkout state is not stored.
tbs_status_t KXAgent_View_db_symlink::create(uint32_t parent, const tbs_oid_t* scope, uint32_t gn,
                                             kesto_vstat_t* link_vstat, const char* name, uint32_t* dbid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_View_db_symlink", "create");
    *dbid = 0;
    if (load_data() != 0) {
        return KXA_ST_FAILURE;
    }
    const tbs_fstat_db_s fstat = stored_fstat(link_vstat->vstat.fstat);
    uint32_t made = 0;
    if (kesto_db_create_slink(vob_dbid_, parent, &link_vstat->vstat.obj_oid, &link_vstat->vstat.event_time, name,
                              link_vstat->path, &fstat, scope, gn, &made) != 0) {
        trace.print(2, "Can't create db version.");
        return KXA_ST_FAILURE;
    }
    trace.print(4, "Created symlink, new dbid=%d target=\"%s\"", int(made), link_vstat->path);
    dbid_ = made;
    // A link's inode number is its own dbid, known only once the record exists: a link stored as
    // 42 gets ino 42 in the caller's status, while the status handed to the database was copied
    // before that.
    link_vstat->vstat.fstat.ino = made;
    *dbid = made;
    return 0;
}

namespace {
const char k_lib_name[] = "libkesto_agent_db";
const char k_lib_version[] = "8.0.1.8";
const char k_lib_date[] = "Fri Oct 13 22:36:30 2017";
}  // namespace

void libkesto_agent_db_version() { imsg_print_version_line(k_lib_name, k_lib_version, k_lib_date); }

// No size is passed, so buf must have room for the whole version line.
void libkesto_agent_db_version(char* buf) { imsg_sprint_version_line(buf, k_lib_name, k_lib_version, k_lib_date); }
