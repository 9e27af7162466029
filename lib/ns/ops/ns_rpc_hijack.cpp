// Hijacked files, white-outs and the view-wide listings of hijacked,
// checked-out and view-private files. A hijacked file is a view-private copy
// under a VOB name that hides the VOB version; the view database keeps the
// marks on the name and the oids of the version that was hijacked.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/tbs/tbs_status.h"

namespace {

// Sets, clears and reads the hijack and white-out marks on names, and lists or sweeps the marked
// names of the whole view. Calls that take a directory handle change only the view database, while
// those that take a VOB and a directory dbid also tell the driver to forget the names, except for
// the look-up and ns_adopt_cover_dir. Public calls nest inside one another with ns_lock already
// held, so the lock must let its owner take it again. Listing and sweeping both turn stored
// entries into a directory dbid and path through resolve_entry, and go on to the next entry when
// one fails.
const char k_rpc_hijack_class[] = "ns_rpc";

// Name-space message table texts of the hijack entry resolver.
enum {
    // The arguments must match each text: the VOB message takes the uuid and the error, the oid
    // message the oid and the uuid, and the other three the oid, the uuid and the error, in that
    // order.
    NS_MSG_RESOLVE_VOB = 58,
    NS_MSG_RESOLVE_OID = 59,
    NS_MSG_RESOLVE_VERSION = 60,
    NS_MSG_RESOLVE_CACHE = 61,
    NS_MSG_RESOLVE_PATH = 62,
};

// Directory path buffer of the resolver.
constexpr size_t k_path_size = 1024;
// Suffix of a hijacked copy kept under a new name.
const char k_keep_suffix[] = ".keep";

// Raises stay pending while the view database is written, and after: the
// next delivery point takes them, not the guard's end.
using inhibit_guard = pfm_deferral;

// A located object released when the scope ends (before ns_lock is dropped,
// as the guard of the lock is made first).
struct obj_release {
    // unique_ptr calls this only for a non-null pointer, so an empty obj_ref releases nothing.
    void operator()(obj_entry* obj) const { obj_free(obj); }
};
using obj_ref = std::unique_ptr<obj_entry, obj_release>;

// The directory of a driver handle for a change: history mode gives 1080.
obj_ref changeable_dir(view_fhandle_t* fh, tbs_status_t* status) {
    int hm = 0;
    // The reference is owned from here on, so each return below releases it or hands it to the
    // caller.
    obj_ref dir(locate_validate_fhandle(fh, &hm, status));
    if (dir && hm != 0) {
        *status = TBS_ST_EROFS;
        // Dropping the directory makes the result null, which is how callers recognise a refusal;
        // they then return *status.
        dir.reset();
    }
    return dir;
}

// The directory dbid of a VOB, located.
obj_ref located_dir(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, tbs_status_t* status) {
    view_vob* vob = vob_find(vob_uuid, status);
    // vob_find has already put the reason in *status, and the callers pass it on unchanged.
    if (vob == nullptr) return nullptr;
    return obj_ref(locate_dbid(vob, dir_dbid, 0, status));
}

// The view database and the name-space caches hold the change to names of
// dir already; the driver is told to forget the directory's element and the
// names, each whatever the one before gave: the first failure, or TBS_ST_ERR
// without a view object.
tbs_status_t tell_driver(const tbs_uuid_t* vob_uuid, obj_entry* dir, int code,
                         std::initializer_list<const char*> names) {
    KXAgent_View* view = KXAgent_View_Handler::get_view();
    if (view == nullptr) return TBS_ST_ERR;
    KXAgent_TAVO_Ioctl ioctl(view);
    // The driver knows names by the directory's element, not by the version located here, so the
    // element's oid is looked up from the version.
    const tbs_oid_t elem_oid = obj_2elem(dir)->oid;
    tbs_status_t first = KXAgent_Metadata::view_inval_obj(&ioctl, vob_uuid, &elem_oid, code, KXA_INVAL_NOT_IN_CACHES,
                                                          KXA_INVAL_IN_DRIVER, KXA_INVAL_NOT_IN_DATABASE);
    for (const char* name : names) {
        const tbs_status_t st = KXAgent_Metadata::view_inval_name(
            &ioctl, vob_uuid, &elem_oid, name, KXA_INVAL_NOT_IN_CACHES, KXA_INVAL_IN_DRIVER, KXA_INVAL_NOT_IN_DATABASE);
        // If the directory call gives 0, the first name gives 5 and the second 7, the result is 5,
        // and the second name was still sent.
        if (first == 0) first = st;
    }
    return first;
}

// The same after a change that stands whatever the driver does (*changed
// set when given): the driver's failure, which the caller reports; the
// driver would otherwise keep answering the name as it was, unnoticed.
tbs_status_t tell_driver_of_change(const tbs_uuid_t* vob_uuid, obj_entry* dir, const char* name, bool* changed) {
    // Set before the driver is called, because the stored change stands even if that call fails. A
    // caller can therefore get an error together with *changed true, which ns_view_sweep_hijacks
    // relies on.
    if (changed != nullptr) *changed = true;
    const tbs_status_t st = tell_driver(vob_uuid, dir, KXA_INVAL_FLUSH, {name});
    if (st != 0) {
        KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "tell_driver_of_change");
        trace.print(2, "the driver was not told of '%s': %s", name, tbs_strerror(st));
    }
    return st;
}

// ---- Paths of listed names ---------------------------------------------------------

// The directory of one listed name and its path below the VOB root with a
// leading separator ("" for the root itself), or a status with its
// explanation appended to error_text.
tbs_status_t resolve_entry(const kxagent_hijack_co_info& entry, uint32_t* dir_dbid, std::string* dir_path,
                           std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "resolve_entry");
    // Both texts are made up front because they are needed by the error messages as well as by the
    // trace.
    const std::string uuid = tbs_uuid_text(entry.vob_uuid);
    const std::string oid = tbs_oid_text(entry.dir_oid);
    std::string text;
    tbs_status_t st = 0;
    view_vob* vob = vob_find(&entry.vob_uuid, &st);
    if (vob == nullptr) {
        *error_text +=
            KXAgent_Util::format(text, _ns_ns_msg_table_adr(), NS_MSG_RESOLVE_VOB, uuid.c_str(), tbs_strerror(st));
        return st;
    }
    uint32_t dbid = 0;
    vob_mtype_t mtype = 0;
    // The mapping also yields the kind of object, which decides whether the dbid can be located as
    // it is.
    if (!KXAgent_View_db::obj_oid_to_dbid_mtype(&entry.dir_oid, &entry.vob_uuid, &dbid, &mtype)) {
        *error_text +=
            KXAgent_Util::format(text, _ns_ns_msg_table_adr(), NS_MSG_RESOLVE_OID, oid.c_str(), uuid.c_str());
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    // A version names the directory itself; an element is reached through a
    // version of it that the view holds.
    if (mtype != VOB_MTYPE_DIR_VERSION && mtype != VOB_MTYPE_FILE_VERSION && mtype != VOB_MTYPE_FILE_VERSION_2) {
        uint32_t ver = 0;
        if ((st = kesto_db_elem_get_ver(vob->dbid, dbid, &ver)) != 0) {
            *error_text += KXAgent_Util::format(text, _ns_ns_msg_table_adr(), NS_MSG_RESOLVE_VERSION, oid.c_str(),
                                                uuid.c_str(), tbs_strerror(st));
            return st;
        }
        // From here on dbid names a version, whichever way the entry was stored.
        dbid = ver;
    }
    // The reference lasts until the function returns. Callers get only the dbid and locate the
    // directory again when they need it.
    obj_ref dir(locate_dbid(vob, dbid, 0, &st));
    if (!dir) {
        *error_text += KXAgent_Util::format(text, _ns_ns_msg_table_adr(), NS_MSG_RESOLVE_CACHE, oid.c_str(),
                                            uuid.c_str(), tbs_strerror(st));
        return st;
    }
    // lookup_gpath fills two buffers; only the first is used here.
    char path[k_path_size] = {};
    char ext_path[k_path_size] = {};
    if ((st = lookup_gpath(dir.get(), 0, sizeof path, path, sizeof ext_path, ext_path)) != 0) {
        *error_text += KXAgent_Util::format(text, _ns_ns_msg_table_adr(), NS_MSG_RESOLVE_PATH, oid.c_str(),
                                            uuid.c_str(), tbs_strerror(st));
        return st;
    }
    *dir_dbid = dir->dbid;
    // The VOB root's path is "/": its names follow the tag directly.
    *dir_path = std::strcmp(path, "/") == 0 ? "" : path;
    // The two results are written only after every step has succeeded, so on failure the caller's
    // values are as they were.
    trace.print(4, "resolved %s in %s to dbid %u path '%s'", oid.c_str(), uuid.c_str(), *dir_dbid, dir_path->c_str());
    return 0;
}

// tag + directory path + "/" + name, every backslash a slash.
std::string listed_path(const std::string& tag, const std::string& dir_path, const std::string& name) {
    // With the tag "\src" and the name "a.c", an empty dir_path gives "/src/a.c" and "/lib" gives
    // "/src/lib/a.c". The conversion runs over the joined text, so backslashes in the tag are
    // changed along with the separator.
    std::string path = tag + dir_path + "\\" + name;
    KXAgent_Util::to_forward_slashes(path);
    return path;
}

// Selects the database query in view_get_list. It also matters per entry, as a null directory oid
// is treated as a VOB root only in the checkout listing.
enum class listing { hijacks, checkouts, privates };

// Paths are appended to *paths; it is cleared only when the query itself fails. A failing entry
// does not end the listing: of three entries with the second unresolved, the caller gets two
// paths, the second's status and its explanation in *error_text. With several failures the status
// is that of the last.
tbs_status_t view_get_list(listing which, const tbs_uuid_t* vob_uuid, std::vector<std::string>* paths,
                           std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "view_get_list");
    ns_lock_guard hold;
    KXAgent_Config* config = KXAgent_Config::getInstance();
    kxagent_hijack_co_list list;
    tbs_status_t st = 0;
    switch (which) {
    case listing::hijacks: st = kesto_db_find_hijacks(&list); break;
    case listing::checkouts: st = kesto_db_find_checkouts(&list); break;
    // Only this query is limited by vob_uuid; the other two listings pass null and ignore it.
    case listing::privates: st = kesto_db_find_privates(vob_uuid, &list, 0); break;
    }
    if (st != 0) {
        paths->clear();
        return st;
    }
    tbs_status_t result = 0;
    for (const kxagent_hijack_co_info& entry : list) {
        const std::string tag = config->get_mount_info(entry.vob_uuid).get_vob_tag();
        // Without a tag there is no path to show for the VOB, so the entry is left out and does
        // not count as a failure.
        if (tag.empty()) continue;
        // The root element has no parent directory to resolve and no name to append, so the tag
        // alone is its path. It has to be handled before resolve_entry, which would look up the
        // null oid.
        if (which == listing::checkouts && tbs_oid_eq(&entry.dir_oid, &TBS_OID_NULL)) {
            // A checked-out VOB root element.
            std::string path = tag;
            KXAgent_Util::to_forward_slashes(path);
            paths->push_back(std::move(path));
            continue;
        }
        uint32_t dir_dbid = 0;
        std::string dir_path;
        if (tbs_status_t e = resolve_entry(entry, &dir_dbid, &dir_path, error_text); e != 0) {
            // Keeps the status for the end; resolve_entry has already appended the explanation.
            result = e;
            continue;
        }
        paths->push_back(listed_path(tag, dir_path, entry.name));
    }
    return result;
}

}  // namespace

// ---- Marks on names ------------------------------------------------------------------

tbs_status_t ns_white_out_by_fh(bool white_out, view_fhandle_t* dir_fh, const char* name, bool checked_out,
                                bool hijacked, const view_vstat_t* vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_white_out_by_fh");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    // The handle must belong to the present view: a directory seen in history mode is refused
    // before anything is written.
    obj_ref dir = changeable_dir(dir_fh, &st);
    if (!dir) return st;
    view_vstat_t dir_vstat{};
    // The permission check comes before the first database write, so a refusal leaves the name's
    // marks untouched.
    if ((st = dir_write_check(dir.get(), &dir_vstat, nullptr, nullptr, nullptr)) != 0) return st;
    uint32_t wanted = 0;
    if (white_out) wanted |= VIEW_NAME_STATE_WHITE_OUT;
    if (checked_out) wanted |= VIEW_NAME_STATE_CHECKEDOUT;
    if (hijacked) wanted |= VIEW_NAME_STATE_HIJACKED;

    // Covers the look-up and both writes, so a pending raise cannot come between storing the marks
    // and storing the hijack record.
    inhibit_guard inhibit;
    uint32_t dbid = 0;
    uint32_t state = 0;
    // Only the status matters: it tells whether the name already has an entry to change or needs a
    // new one.
    st = kesto_db_lookup(dir.get(), name, &dbid, &state);
    if (st == 0) {
        // The mask limits what is stored to the state bits that the database keeps.
        st = kesto_db_state_set(dir.get(), name, wanted & VIEW_NAME_STATE_DB_BITS);
    } else if (st == TBS_ST_NOT_FOUND) {
        // The null object makes an entry that carries marks only, with nothing behind the name.
        st = kesto_db_link(nullptr, dir.get(), name, nullptr, wanted & VIEW_NAME_STATE_DB_BITS);
    }
    // Runs last because the version data belongs to a name entry, which exists only once one of
    // the two branches above has succeeded.
    if (st == 0 && hijacked) st = kesto_db_hijack_set(dir.get(), name, vstat);
    trace.print(4, "white out '%s' state 0x%x: %d", name, wanted, static_cast<int>(st));
    return st;
}

// A new hijack starts as a white-out that also carries the hijack mark, with vstat recorded as the
// version it hides. This is why ns_unhijack_by_fh tries to lift a white-out first.
tbs_status_t ns_hijack_by_fh(view_fhandle_t* dir_fh, const char* name, const view_vstat_t* vstat) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_hijack_by_fh");
    return ns_white_out_by_fh(true, dir_fh, name, false, true, vstat);
}

// Removes an entry that has marks but no object. The caller must have located dir and keeps its
// reference. TBS_ST_EEXIST means that a real object is under the name and nothing was changed; the
// unhijack and rename calls take it as the sign to clear the mark instead.
tbs_status_t ns_unwhite_out_obj(obj_entry* dir, const char* name, bool hijacked_only) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_unwhite_out_obj");
    ns_lock_guard hold;
    view_vstat_t dir_vstat{};
    tbs_status_t st = dir_write_check(dir, &dir_vstat, nullptr, nullptr, nullptr);
    if (st != 0) return st;
    uint32_t dbid = 0;
    uint32_t state = 0;
    if ((st = kesto_db_lookup(dir, name, &dbid, &state)) != 0) return st;
    // Tested before the hijack mark, so a name with an object gives TBS_ST_EEXIST whether it is
    // hijacked or not.
    if ((state & VIEW_NAME_STATE_NO_OBJECT) == 0) return TBS_ST_EEXIST;
    // Protects a plain white-out from callers that want to undo hijacks only.
    if (hijacked_only && (state & VIEW_NAME_STATE_HIJACKED) == 0) return TBS_ST_NOT_FOUND;
    // Only the white-out bit is taken away: a state of white-out, hijacked and no-object is passed
    // on as hijacked and no-object.
    const uint32_t kept = state & ~VIEW_NAME_STATE_WHITE_OUT;
    inhibit_guard inhibit;
    return kesto_db_unlink(nullptr, dir, name, kept);
}

// Resolves the handle, refuses history mode and leaves the work to ns_unwhite_out_obj, which takes
// the lock a second time inside this one.
tbs_status_t ns_unwhite_out_by_fh(view_fhandle_t* dir_fh, const char* name, bool hijacked_only) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_unwhite_out_by_fh");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    obj_ref dir = changeable_dir(dir_fh, &st);
    if (!dir) return st;
    return ns_unwhite_out_obj(dir.get(), name, hijacked_only);
}

// Clears the hijack record and leaves the object under its name, so the file becomes an ordinary
// view-private one. As in ns_unwhite_out_obj, the write check comes first and the caller keeps its
// reference to dir.
tbs_status_t ns_unmark_hijack_obj(obj_entry* dir, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_unmark_hijack_obj");
    ns_lock_guard hold;
    view_vstat_t dir_vstat{};
    tbs_status_t st = dir_write_check(dir, &dir_vstat, nullptr, nullptr, nullptr);
    if (st != 0) return st;
    inhibit_guard inhibit;
    return kesto_db_unhijack(dir, name);
}

tbs_status_t ns_unmark_hijack(view_fhandle_t* dir_fh, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_unmark_hijack");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    obj_ref dir = changeable_dir(dir_fh, &st);
    if (!dir) return st;
    return ns_unmark_hijack_obj(dir.get(), name);
}

// A hijack is either a bare marker or a marked copy. The first call handles the marker;
// TBS_ST_EEXIST shows that there is a copy, whose mark is then cleared. Other results, success
// included, are returned as they are.
tbs_status_t ns_unhijack_by_fh(view_fhandle_t* dir_fh, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_unhijack_by_fh");
    const tbs_status_t st = ns_unwhite_out_by_fh(dir_fh, name, true);
    return st == TBS_ST_EEXIST ? ns_unmark_hijack(dir_fh, name) : st;
}

tbs_status_t ns_lookup_white_out(view_fhandle_t* dir_fh, const char* name, bool* hijacked) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_lookup_white_out");
    ns_lock_guard hold;
    // The look-up fills in all of these, but only state is used afterwards.
    view_fhandle_t fh{};
    view_fhandle_t found_dir{};
    view_vstat_t vstat{};
    uint32_t consumed = 0;
    bool_t flag = 0;
    view_name_state_t state = 0;
    tbs_timeval_t time{};
    const tbs_status_t st = ns_lookup_flags(dir_fh, name, 0, "", &fh, &found_dir, &vstat, &consumed, &flag, &state,
                                            &time, nullptr, nullptr, nullptr, nullptr, nullptr);
    // A white-out hides the name, so "not found" still tells its state.
    if (st != 0 && st != TBS_ST_ENOENT) return st;
    uint32_t full = state;
    if (st == TBS_ST_ENOENT) {
        // The look-up reports no state for a name that shows nothing; the
        // name's cached entry still holds the marks of its view-database entry.
        int hm = 0;
        tbs_status_t located = 0;
        obj_ref dir(locate_validate_fhandle(dir_fh, &hm, &located));
        // If the directory cannot be located, or is seen in history mode, full keeps the state
        // that the look-up gave.
        if (dir && hm == 0) {
            if (name_entry* nep = lookup_cm_name(dir.get(), nullptr, name, &located); nep != nullptr) {
                full = nep->state;
                // The cached entry is held by a reference of its own, so its state is copied out
                // before the entry is released.
                lookup_nep_free(nep);
            }
        }
    }
    trace.print(4, "'%s': status %d state 0x%x", name, static_cast<int>(st), full);
    // An object under the name means it is not whited out. *hijacked is then left unwritten, so
    // callers may read it only when the status is 0.
    if ((full & VIEW_NAME_STATE_NO_OBJECT) == 0) return TBS_ST_EEXIST;
    *hijacked = (full & VIEW_NAME_STATE_HIJACKED) != 0;
    return 0;
}

// ---- By VOB and directory dbid ---------------------------------------------------------

tbs_status_t ns_unhijack_by_dbid(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, bool* changed) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_unhijack_by_dbid");
    // Cleared before the first possible return, so each early failure reports that nothing was
    // changed.
    if (changed != nullptr) *changed = false;
    ns_lock_guard hold;
    tbs_status_t st = 0;
    obj_ref dir = located_dir(vob_uuid, dir_dbid, &st);
    if (!dir) return st;
    // Follows the same two steps as ns_unhijack_by_fh, but with the directory located once and the
    // lock held over both.
    st = ns_unwhite_out_obj(dir.get(), name, true);
    if (st == TBS_ST_EEXIST) st = ns_unmark_hijack_obj(dir.get(), name);
    // The driver hears only of a change that was stored; after a failure it has nothing to forget.
    return st == 0 ? tell_driver_of_change(vob_uuid, dir.get(), name, changed) : st;
}

tbs_status_t ns_lookup_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, view_vstat_t* out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_lookup_hijack");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    obj_ref dir = located_dir(vob_uuid, dir_dbid, &st);
    if (!dir) return st;
    st = kesto_db_hijack_get(dir.get(), name, out);
    // The database's TBS_ST_EINVAL is turned into TBS_ST_NOT_FOUND, so callers have one status to
    // test for a name without a hijack record.
    return st == TBS_ST_EINVAL ? TBS_ST_NOT_FOUND : st;
}

tbs_status_t ns_remove_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, bool* changed) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_remove_hijack");
    if (changed != nullptr) *changed = false;
    ns_lock_guard hold;
    tbs_status_t st = 0;
    obj_ref dir = located_dir(vob_uuid, dir_dbid, &st);
    if (!dir) return st;
    {
        inhibit_guard inhibit;
        // Returning here leaves *changed false, since nothing was removed.
        if ((st = kesto_db_remove_hijack(dir.get(), name)) != 0) return st;
    }
    return tell_driver_of_change(vob_uuid, dir.get(), name, changed);
}

// Keeps the user's copy under a new name so that the VOB version shows again. The caller's
// new_name must hold KXA_RENAME_UNIQUE_SIZE bytes. It receives the kept name, a fixed text if
// there was only a marker, or an empty string if the copy was unmarked but could not be renamed;
// on earlier failures it is not touched.
tbs_status_t ns_rename_hijack(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, char* new_name,
                              bool* changed) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_rename_hijack");
    if (changed != nullptr) *changed = false;
    ns_lock_guard hold;
    tbs_status_t st = 0;
    obj_ref dir = located_dir(vob_uuid, dir_dbid, &st);
    if (!dir) return st;
    // Removing a bare marker is tried first, because its result also tells whether there is a copy
    // to rename.
    st = ns_unwhite_out_obj(dir.get(), name, true);
    if (st == 0) {
        // A marker without a copy: nothing to keep.
        std::snprintf(new_name, KXA_RENAME_UNIQUE_SIZE, "%s", KXA_ULOG_WHITEOUT_REMOVED);
        return tell_driver_of_change(vob_uuid, dir.get(), name, changed);
    }
    // Only TBS_ST_EEXIST means that a copy is there; other failures end the call before a write is
    // made.
    if (st != TBS_ST_EEXIST) return st;
    tbs_status_t renamed = 0;
    {
        inhibit_guard inhibit;
        // The mark is cleared before the rename, so the copy arrives under its new name as a plain
        // private file.
        if ((st = kesto_db_unhijack(dir.get(), name)) != 0) return st;
        // Kept apart from st because a failure here comes after a stored change and needs the
        // handling below, not a plain return.
        renamed = kesto_db_rename_unique(dir.get(), name, k_keep_suffix, new_name);
    }
    if (renamed != 0) {
        // The unmark is stored (the copy stays under its name, no longer
        // hijacked): the driver forgets the name all the same.
        new_name[0] = '\0';
        (void)tell_driver_of_change(vob_uuid, dir.get(), name, changed);
        // The rename's own failure is returned, as it matters more to the caller than the driver's
        // answer.
        return renamed;
    }
    if (changed != nullptr) *changed = true;
    trace.print(4, "hijacked '%s' kept as '%s'", name, new_name);
    // Both names changed their meaning: the old one shows the VOB version again and the new one
    // now exists, so the driver must forget both.
    return tell_driver(vob_uuid, dir.get(), KXA_INVAL_MOVE, {name, new_name});
}

// Puts the view-private object with the given oid under a name that exists both in the view
// database and in the VOB. Nothing is written until the directory, the name's state and the object
// have all been checked.
tbs_status_t ns_adopt_cover_dir(const tbs_uuid_t* vob_uuid, uint32_t dir_dbid, const char* name, const tbs_oid_t* oid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_adopt_cover_dir");
    ns_lock_guard hold;
    tbs_status_t st = 0;
    view_vob* vob = vob_find(vob_uuid, &st);
    if (vob == nullptr) return st;
    obj_ref dir(locate_dbid(vob, dir_dbid, 0, &st));
    if (!dir) return st;
    uint32_t state = 0;
    int flag = 0;
    obj_ref named(lookup_name(dir.get(), name, &state, &flag, &st));
    if (!named) return st;
    const uint32_t both = VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_IN_VOB;
    // Both bits must be set together; a name found on one side only has nothing to cover or
    // nothing covering it.
    if ((state & both) != both) return TBS_ST_VIEW_UNKNOWN_ERR;
    // The named object was needed only for its state, so its reference is given back before the
    // adoption.
    named.reset();
    obj_ref obj(obj_get_by_oid(vob, oid, 0));
    if (!obj) return TBS_ST_NOT_FOUND;
    inhibit_guard inhibit;
    return kesto_db_adopt(nullptr, dir.get(), obj.get(), name, &state);
}

// ---- The whole view ---------------------------------------------------------------------

tbs_status_t ns_view_has_hijacks(bool* out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_view_has_hijacks");
    ns_lock_guard hold;
    return kesto_db_has_hijacks(out);
}

tbs_status_t ns_view_has_checkouts(bool* out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_view_has_checkouts");
    ns_lock_guard hold;
    return kesto_db_has_checkouts(out);
}

// Removes or renames the view's hijacked files one by one and logs each result. One failing entry
// does not stop the sweep, and the status returned is that of the last failure, so a nonzero
// result can still mean that many entries were treated.
tbs_status_t ns_view_sweep_hijacks(int treatment, KXAgent_Log_Update* log) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_view_sweep_hijacks");
    ns_lock_guard hold;
    // An unknown treatment is refused before the list is read, because the loop treats everything
    // but overwrite as a rename.
    if (treatment != KXA_HIJACK_OVERWRITE && treatment != KXA_HIJACK_RENAME) {
        log->log_error(KXA_ULOG_SWEEP_BAD_TREATMENT);
        return TBS_ST_EINVAL;
    }
    // The list is filled completely before the first change, so removing or renaming entries does
    // not disturb the loop.
    kxagent_hijack_co_list list;
    tbs_status_t st = kesto_db_find_hijacks(&list);
    std::string text;
    if (st != 0) {
        log->log_error(KXAgent_Util::format(text, KXA_ULOG_SWEEP_LIST_FAILED, tbs_strerror(st)));
        return st;
    }
    KXAgent_Config* config = KXAgent_Config::getInstance();
    tbs_status_t result = 0;
    for (const kxagent_hijack_co_info& entry : list) {
        // Made anew for each entry, as resolve_entry appends to it and an earlier explanation
        // would otherwise be logged again.
        std::string error_text;
        uint32_t dir_dbid = 0;
        std::string dir_path;
        if ((st = resolve_entry(entry, &dir_dbid, &dir_path, &error_text)) != 0) {
            log->log_error(error_text);
            result = st;
            continue;
        }
        // Starts empty for each entry. It stays so for an overwrite, where the log gets no new
        // name, and for a rename that failed before writing to it.
        char new_name[KXA_RENAME_UNIQUE_SIZE] = {};
        // Tells a stored change with a failed driver call apart from a change that never happened;
        // st is nonzero in both cases.
        bool changed = false;
        if (treatment == KXA_HIJACK_OVERWRITE) {
            st = ns_remove_hijack(&entry.vob_uuid, dir_dbid, entry.name.c_str(), &changed);
        } else {
            st = ns_rename_hijack(&entry.vob_uuid, dir_dbid, entry.name.c_str(), new_name, &changed);
        }
        // If a copy was renamed but the driver could not be told, st is nonzero while changed is
        // true and new_name is filled: the error is logged here and the sweep line follows below.
        if (st != 0) {
            log->log_error(KXAgent_Util::format(
                text, treatment == KXA_HIJACK_OVERWRITE ? KXA_ULOG_SWEEP_REMOVE_FAILED : KXA_ULOG_SWEEP_RENAME_FAILED,
                tbs_oid_text(entry.dir_oid).c_str(), entry.name.c_str(), tbs_strerror(st)));
            result = st;
            // A change made that the driver was not told of is logged too
            // (a copy left unrenamed is none to log).
            if (!changed || (treatment == KXA_HIJACK_RENAME && new_name[0] == '\0')) continue;
        }
        std::string tag = config->get_mount_info(entry.vob_uuid).get_vob_tag();
        // The listings skip a VOB without a tag, but here a file has already been changed, so it
        // is logged under a text built from the VOB's uuid.
        if (tag.empty()) tag = KXA_ULOG_UNMOUNTED_VOB + tbs_uuid_text(entry.vob_uuid) + KXA_ULOG_UNMOUNTED_VOB_END;
        log->log_hijack_sweep(treatment, listed_path(tag, dir_path, entry.name), new_name);
    }
    return result;
}

tbs_status_t ns_view_get_hijacks(std::vector<std::string>* paths, std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_view_get_hijacks");
    return view_get_list(listing::hijacks, nullptr, paths, error_text);
}

tbs_status_t ns_view_get_checkouts(std::vector<std::string>* paths, std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_view_get_checkouts");
    return view_get_list(listing::checkouts, nullptr, paths, error_text);
}

tbs_status_t ns_view_get_privates(const tbs_uuid_t* vob_uuid, std::vector<std::string>* paths,
                                  std::string* error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_rpc_hijack_class, "ns_view_get_privates");
    return view_get_list(listing::privates, vob_uuid, paths, error_text);
}
