// What the operations share beyond root validation: the request elements
// that name a path and the name-space change lists, the split of the path,
// the view and driver command object, metadata from the driver and the view
// database, completeness of directory reads, and the refresh of a directory
// after a name-space change.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "agent/kxagent_abstract_op.h"
#include "agent/kxagent_config_spec.h"
#include "agent/kxagent_surgical_update.h"
#include "lib/ks/str/pathname.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_metadata.h"

namespace {

const char k_abstract_op_path_class[] = "KXAgent_AbstractOp";

// Longest directory part and last component of a split path.
constexpr size_t k_split_size = 1024;

// Callers append the result to m_status_message. The text comes from the library's own message
// table, so callers pass an index and arguments, not wording.
std::string path_message(int index, const char* arg) {
    std::string out;
    return KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), index, arg);
}

// In this form the callers give the path first and the text of a status second.
std::string path_message(int index, const char* arg1, const char* arg2) {
    std::string out;
    return KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), index, arg1, arg2);
}

// get_obj_metadata_db asks this before it reads a child as a version: another kind of object found
// under the name is reported with its type number and not read.
bool is_version_type(vob_mtype_t mtype) {
    return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_FILE_VERSION || mtype == VOB_MTYPE_FILE_VERSION_2;
}

// Message 35 about path appended; the mapped status.
tbs_status_t flush_failed(std::string& status_message, const std::string& path, tbs_status_t status) {
    // The text is made from the status as the driver or database gave it, while the caller gets
    // the mapped one; the message can therefore name a cause that the returned status no longer
    // shows.
    status_message += path_message(KXA_LIB_FLUSH, path.c_str(), tbs_strerror(status));
    return KXAgent_Util::map_status(status);
}

}  // namespace

// ---- Request elements ---------------------------------------------------------------------

bool KXAgent_AbstractOp::refuse_named(std::string_view text, kxa_named_t what, std::optional<std::string_view> shown) {
    // Returns true for a refusal, with m_status and the message already set, so that a caller has
    // just to stop. Accepted text leaves both untouched.
    const tbs_status_t status = KXAgent_Util::check_named(text, what);
    if (status == 0) return false;
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "refuse_named");
    trace.print(4, "refused a field of %zu bytes: %s", text.size(), tbs_strerror(status));
    // The path message is the default; a name and the two kinds of tag replace it with their own.
    // The long-name message is handed over beside it, together with the status.
    int bad = KXA_LIB_REQUEST_BAD_PATH;
    if (what == kxa_named_t::name) bad = KXA_LIB_REQUEST_BAD_NAME;
    if (what == kxa_named_t::vob_tag || what == kxa_named_t::sought_tag) bad = KXA_LIB_REQUEST_BAD_TAG;
    m_status = status;
    // shown is what the client sent when text is a converted form of it; without it the checked
    // text itself is quoted.
    m_status_message += KXAgent_Util::refusal(status, shown.value_or(text), bad, KXA_LIB_REQUEST_LONG_NAME);
    return true;
}

// The check runs on a converted copy, so what is checked is what is later used, while a refusal
// quotes the text as it came. *slashed is written last and on acceptance only, which lets a caller
// pass the same string as source and target, as parse_path and parse_sub_list do.
bool KXAgent_AbstractOp::refuse_slashed(std::string_view text, kxa_named_t what, std::string* slashed) {
    std::string made(text);
    KXAgent_Util::to_forward_slashes(made);
    if (refuse_named(made, what, text)) return true;
    if (slashed != nullptr) *slashed = std::move(made);
    return false;
}

// A missing element and an empty one are treated alike. After a refusal out still holds the
// unconverted text from the request, so callers must look at m_status before they use it.
void KXAgent_AbstractOp::parse_path(TvXmlElem* elem, std::string& out, int required) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "parse_path");
    TvXmlElem* child = elem != nullptr ? elem->take_child(KXA_XML_PATH) : nullptr;
    out = child != nullptr ? child->get_text() : std::string();
    if (!out.empty()) {
        refuse_slashed(out, kxa_named_t::path, &out);
        return;
    }
    // An optional path that is absent leaves out empty and m_status as it was, which is no
    // failure.
    if (required != 0) {
        m_status_message += path_message(KXA_LIB_NOT_IN_REQUEST, KXA_XML_PATH);
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "No pathname");
        m_status_message += parse_error_text();
    }
}

void KXAgent_AbstractOp::parse_m_path(TvXmlElem* elem, int required) { parse_path(elem, m_path, required); }

// Items are appended to out in document order, and a failure does not take back those before it:
// of the items "a", "" and "b", out keeps "a" and m_status is KXA_ST_BAD_REQUEST. With named set,
// each item is checked and its slashes converted; without it the text is kept as received.
void KXAgent_AbstractOp::parse_sub_list(TvXmlElem* elem, std::string_view list, std::string_view item,
                                        std::vector<std::string>& out, std::optional<kxa_named_t> named, int required) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "parse_sub_list");
    const std::string list_name(list);
    const std::string item_name(item);
    TvXmlElem* list_elem = elem != nullptr ? elem->take_child(list) : nullptr;
    // required asks for the list element, not for items in it: a list that is present but empty
    // passes, with out unchanged.
    if (list_elem == nullptr) {
        if (required != 0) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "No child list %s", list_name.c_str());
            m_status_message = parse_error_text();
        }
        return;
    }
    for (TvXmlElem* child : list_elem->get_children()) {
        const std::string name = child->get_name();
        if (name != item) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "Wrong child tag %s (should be %s)", name.c_str(), item_name.c_str());
            m_status_message = parse_error_text();
            return;
        }
        std::string text = child->get_text();
        if (text.empty()) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "Empty child item");
            m_status_message = parse_error_text();
            return;
        }
        // refuse_slashed has already set the status and the message here, so the loop just ends.
        if (named && refuse_slashed(text, *named, &text)) return;
        out.push_back(std::move(text));
    }
}

void KXAgent_AbstractOp::parse_removed_load_rules(TvXmlElem* elem, int required) {
    // A removed rule is found by its scope's name: "Automatic", the default
    // scope's, would empty the default scope. Another spelling of a place
    // ("/proj/src/") names no scope, and nothing is removed for it.
    parse_sub_list(elem, KXA_XML_REMOVED_LOAD_RULES, KXA_XML_PATH, m_removed_load_rules, kxa_named_t::sought_scope,
                   required);
}

void KXAgent_AbstractOp::parse_removed_leaves(TvXmlElem* elem, int required) {
    // No kind is given, so the names stay as sent and check_leaves later sees a separator in the
    // form the client wrote it.
    parse_sub_list(elem, KXA_XML_REMOVED_LEAVES, KXA_XML_LEAF, m_removed_leaves, std::nullopt, required);
}

void KXAgent_AbstractOp::parse_new_leaves(TvXmlElem* elem, int required) {
    parse_sub_list(elem, KXA_XML_NEW_LEAVES, KXA_XML_LEAF, m_new_leaves, std::nullopt, required);
}

// A leaf names one entry of a directory, so a separator in it would lead to another place. The
// first bad name ends the check and gives the status; empty names were already refused by
// parse_sub_list.
void KXAgent_AbstractOp::check_leaves(const std::vector<std::string>& names) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "check_leaves");
    for (const std::string& name : names) {
        if (KXAgent_Util::has_separator(name)) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "invalid item name \"%s\" contains pathname separator", name.c_str());
            m_status_message = parse_error_text();
            return;
        }
        if (refuse_named(name, kxa_named_t::name)) return;
    }
}

// path_here decides whose path counts. When it is non-zero, the path inside the element becomes
// m_path; otherwise m_path must have been parsed before, and the inner path has to repeat it. The
// last three arguments say which of the lists must be present.
void KXAgent_AbstractOp::parse_namespace_items(TvXmlElem* elem, int required, int path_here, int rlr_required,
                                               int rl_required, int nl_required) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "parse_namespace_items");
    TvXmlElem* modified = elem != nullptr ? elem->take_child(KXA_XML_NAMESPACE_MODIFIED) : nullptr;
    if (modified == nullptr) {
        if (required != 0) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "No modified XML element %s", KXA_XML_NAMESPACE_MODIFIED);
            m_status_message = parse_error_text();
        }
        return;
    }
    if (path_here != 0) {
        parse_path(modified, m_path, 1);
        if (m_status != 0) return;
    } else {
        std::string path;
        parse_path(modified, path, 1);
        if (m_status != 0) return;
        // Exact comparison after slash conversion: with m_path "/proj/a", an inner path "/proj/b"
        // is refused, so the lists cannot be applied to another directory than the request names.
        if (path != m_path) {
            m_status = KXA_ST_BAD_REQUEST;
            trace.print(4, "path mismatch: %s vs %s", path.c_str(), m_path.c_str());
            m_status_message = parse_error_text();
            return;
        }
    }
    // Each step runs only while m_status is 0. The list parsers replace the message when they
    // fail, so going on after an error would lose the first cause.
    if (m_status == 0) parse_removed_load_rules(modified, rlr_required);
    if (m_status == 0) parse_removed_leaves(modified, rl_required);
    if (m_status == 0) parse_new_leaves(modified, nl_required);
    if (m_status == 0) check_leaves(m_removed_leaves);
    if (m_status == 0) check_leaves(m_new_leaves);
}

// ---- View, driver, paths ------------------------------------------------------------------

tbs_status_t KXAgent_AbstractOp::get_view() {
    // The view found is kept in m_view, so later calls cost a pointer test. A failure is not
    // remembered: the next call searches again and appends the message again. The status is
    // returned and not stored in m_status, which is left to the caller.
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "get_view");
    if (m_view != nullptr) return 0;
    m_view = KXAgent_View_Handler::find_view();
    if (m_view != nullptr) return 0;
    std::string text;
    m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NO_VIEW);
    trace.print(4, "No view object available");
    return KXA_ST_NO_VIEW;
}

// The command object is built on first use and owned by the operation. It needs the view, so a
// missing view is reported as such; a failed allocation gives KXA_ST_NO_OBJECT without any
// message.
tbs_status_t KXAgent_AbstractOp::get_ioctl() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "get_ioctl");
    if (m_ioctl) return 0;
    if (tbs_status_t status = get_view(); status != 0) return status;
    m_ioctl.reset(new (std::nothrow) KXAgent_TAVO_Ioctl(m_view));
    return m_ioctl ? 0 : KXA_ST_NO_OBJECT;
}

// Must come before get_parent_metadata, get_obj_metadata_db and the forgets by name, which read
// the members set here. For a view root "/view/v1" and m_path "/proj/src/a.c", m_obj_path becomes
// "/view/v1/proj/src/a.c". m_parent_dir stays without the view root, m_parent_path has it in
// front.
tbs_status_t KXAgent_AbstractOp::divide_path() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "divide_path");
    if (tbs_status_t status = get_view(); status != 0) return status;
    std::vector<char> dir(k_split_size);
    std::vector<char> leaf(k_split_size);
    // Either part not fitting its buffer has to surface as a failure of the split, since a cut
    // name would address another object. The members keep their former values then.
    if (fileutl_strip_leaf(m_path.c_str(), dir.size(), dir.data(), leaf.size(), leaf.data()) != 0) {
        m_status_message += path_message(KXA_LIB_SPLIT_PATH, m_path.c_str());
        return KXA_ST_FAILURE;
    }
    // Root and path are joined without a separator between them, so the path has to bring its own
    // leading slash.
    const std::string root = m_view->get_view_root();
    m_leaf = leaf.data();
    m_parent_dir = dir.data();
    m_parent_path = root + m_parent_dir;
    m_obj_path = root + m_path;
    return 0;
}

// ---- Metadata ---------------------------------------------------------------------------

tbs_status_t KXAgent_AbstractOp::check_is_vobroot(bool* out) {
    // The result is 0 on every way out. A lookup that fails answers false without a message, and
    // the caller goes on along its ordinary path, whose own lookups then report the error.
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "check_is_vobroot");
    *out = false;
    KXAgent_Metadata lookup(m_path, m_path, 0);
    if (lookup.run() != 0) return 0;
    *out = lookup.is_vob_root();
    if (*out) {
        // A VOB root has no parent inside its VOB: it stands in for one.
        lookup.get_vstat(&m_parent_vstat);
        // From here m_parent_vstat and m_parent_vob_uuid describe the root itself.
        // flush_parent_elem and get_parent_readdir_done therefore act on the root, though
        // divide_path has not run.
        m_parent_vob_uuid = lookup.get_vob_uuid();
    }
    return 0;
}

// Needs m_parent_path from divide_path. The version oid and VOB uuid stored here are the key under
// which the database lookup and the forgets by name later find m_leaf.
tbs_status_t KXAgent_AbstractOp::get_parent_metadata() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "get_parent_metadata");
    if (tbs_status_t status = get_view(); status != 0) return status;
    // The lookup takes the path twice, without the view root and with it.
    KXAgent_Metadata lookup(m_view->strip_view_root(m_parent_path), m_parent_path, 1);
    tbs_status_t status = lookup.run();
    if (status == 0) status = lookup.get_vstat(&m_parent_vstat);
    if (status != 0) {
        m_status_message += lookup.get_error_text();
        return status;
    }
    m_parent_vob_uuid = lookup.get_vob_uuid();
    trace.print(4, "Parent %s veroid %s", m_parent_path.c_str(), tbs_oid_text(m_parent_vstat.obj_oid).c_str());
    return 0;
}

// Asks the driver by full path, where get_obj_metadata_db reads the view database by parent and
// leaf. It needs no parent metadata, and a name that does not exist is a failure here, while the
// database form returns 0 for it.
tbs_status_t KXAgent_AbstractOp::get_obj_metadata_tavo() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "get_obj_metadata_tavo");
    if (tbs_status_t status = get_ioctl(); status != 0) return status;
    const tbs_status_t status = m_ioctl->get_xstat(m_obj_path.c_str(), &m_obj_vstat, &m_obj_vob_uuid);
    if (status != 0) {
        m_status_message += path_message(KXA_LIB_LOOKUP_PATH, m_obj_path.c_str(), tbs_strerror(status));
        return KXAgent_Util::map_status(status);
    }
    trace.print(4, "Object %s veroid %s eloid %s", m_obj_path.c_str(), tbs_oid_text(m_obj_vstat.obj_oid).c_str(),
                tbs_oid_text(m_obj_vstat.elem_oid).c_str());
    return 0;
}

// Needs divide_path and get_parent_metadata first. A name that is found fills m_obj_vstat and the
// buffer. One that is absent returns 0, leaves m_obj_vstat as it was and clears the buffer. The
// return value alone therefore does not tell the two apart.
tbs_status_t KXAgent_AbstractOp::get_obj_metadata_db(kesto_vstat_t* buffer) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "get_obj_metadata_db");
    uint32_t parent_dbid = 0;
    // The database is keyed by its own number for a version, so the parent's oid has to be
    // translated first; a parent the database does not know ends the lookup.
    if (!KXAgent_View_db::obj_oid_to_dbid(&m_parent_vstat.obj_oid, &m_parent_vob_uuid, &parent_dbid)) {
        m_status_message += path_message(KXA_LIB_PARENT_DBID, m_parent_path.c_str());
        return KXA_ST_FAILURE;
    }
    // The child is looked up inside the parent's VOB, so the parent's uuid is its own. It is set
    // before the lookup and holds also for a name that is not found.
    m_obj_vob_uuid = m_parent_vob_uuid;
    KXAgent_View_db_version parent(m_parent_vob_uuid, parent_dbid);
    uint32_t child_dbid = 0;
    vob_mtype_t mtype = 0;
    const tbs_status_t status = parent.lookup(m_leaf.c_str(), &child_dbid, &mtype);
    // TBS_ST_OK_WITH_EXCEPTION counts as found: child_dbid and mtype are used as after a plain
    // success.
    if (status == 0 || status == TBS_ST_OK_WITH_EXCEPTION) {
        if (!is_version_type(mtype)) {
            std::string text;
            m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NOT_VERSION,
                                                     m_obj_path.c_str(), static_cast<int>(mtype));
            return KXA_ST_FAILURE;
        }
        KXAgent_View_db_version child(m_parent_vob_uuid, child_dbid);
        kesto_vstat_t kxstat{};
        const tbs_status_t got = child.get_kxstat(&kxstat);
        if (got != 0) return KXAgent_Util::map_status(got);
        // Stored only after the read succeeded; until then m_obj_vstat keeps what it held, which
        // is why callers clear it themselves when this method fails.
        m_obj_vstat = kxstat.vstat;
        if (buffer != nullptr) *buffer = kxstat;
    } else if (status != TBS_ST_NOT_FOUND) {
        // A read that failed says nothing of the name: a client told that it
        // is not found would take the file for gone.
        m_status_message += path_message(KXA_LIB_LOOKUP_PATH, m_obj_path.c_str(), tbs_strerror(status));
        return KXA_ST_FAILURE;
    } else if (buffer != nullptr) {
        // Not in the view database: nothing known, and no failure.
        std::memset(buffer, 0, sizeof *buffer);
    }
    trace.print(4, "Object %s eloid %s", m_obj_path.c_str(), tbs_oid_text(m_obj_vstat.elem_oid).c_str());
    return 0;
}

// Tells whether the view database holds the complete listing of a directory version. *out is
// written on success only, so callers start it at false. path serves the message and plays no part
// in the lookup.
tbs_status_t KXAgent_AbstractOp::get_readdir_done(const tbs_uuid_t& uuid, const tbs_oid_t& oid, const std::string& path,
                                                  bool* out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "get_readdir_done");
    uint32_t dbid = 0;
    if (!KXAgent_View_db::obj_oid_to_dbid(&oid, &uuid, &dbid)) {
        trace.print(4, "Unknown ver oid for readdir-done check, vob %s ver %s", tbs_uuid_text(uuid).c_str(),
                    tbs_oid_text(oid).c_str());
        m_status_message += path_message(KXA_LIB_PATH_DBID, path.c_str());
        return KXA_ST_FAILURE;
    }
    KXAgent_View_db_version dir(uuid, dbid);
    *out = dir.is_readdir_done();
    return 0;
}

// Uses the ids that the object metadata calls stored. Ask before the object is forgotten, as
// checkin_path does, because the answer comes from the database.
tbs_status_t KXAgent_AbstractOp::get_obj_readdir_done(bool* out) {
    return get_readdir_done(m_obj_vob_uuid, m_obj_vstat.obj_oid, m_obj_path, out);
}

tbs_status_t KXAgent_AbstractOp::get_parent_readdir_done(bool* out) {
    return get_readdir_done(m_parent_vob_uuid, m_parent_vstat.obj_oid, m_parent_path, out);
}

// ---- Invalidations ------------------------------------------------------------------------

// Without a driver command object (get_ioctl failed) the caches and the view
// database still forget; the status is then the driver's failure.

tbs_status_t KXAgent_AbstractOp::flush_obj_leaf(int kind) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "flush_obj_leaf");
    (void)kind;
    // kind has no effect on a name: the forget by name takes none. Caches and database both forget
    // here, in addition to the driver.
    return flush_leaf_in(KXA_INVAL_IN_CACHES, KXA_INVAL_IN_DATABASE);
}

// Drops what is known of m_leaf under the parent's version. The driver is told in every case;
// callers choose whether the caches and the view database forget too. Checkout leaves the database
// out after it has removed a hijack.
tbs_status_t KXAgent_AbstractOp::flush_leaf_in(int caches, int database) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "flush_leaf_in");
    (void)get_ioctl();
    const tbs_status_t status =
        KXAgent_Metadata::view_inval_name(m_ioctl.get(), &m_parent_vob_uuid, &m_parent_vstat.obj_oid, m_leaf.c_str(),
                                          caches, KXA_INVAL_IN_DRIVER, database);
    if (status != 0) return flush_failed(m_status_message, m_obj_path, status);
    return 0;
}

// Works by the parent's element, where the forget by name uses the parent's version. A null
// element oid means that there is nothing to forget, and counts as success.
tbs_status_t KXAgent_AbstractOp::flush_parent_elem(int kind) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "flush_parent_elem");
    if (tbs_oid_eq(&m_parent_vstat.elem_oid, &TBS_OID_NULL)) return 0;
    (void)get_ioctl();
    const tbs_status_t status =
        KXAgent_Metadata::view_inval_obj(m_ioctl.get(), &m_parent_vob_uuid, &m_parent_vstat.elem_oid, kind,
                                         KXA_INVAL_IN_CACHES, KXA_INVAL_IN_DRIVER, KXA_INVAL_IN_DATABASE);
    if (status != 0) return flush_failed(m_status_message, m_parent_path, status);
    return 0;
}

// Forgets the object by its element and then by its name. When the object was not read, its
// element oid is null and the name alone is forgotten.
tbs_status_t KXAgent_AbstractOp::flush_metadata(int kind) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "flush_metadata");
    if (tbs_oid_eq(&m_obj_vstat.elem_oid, &TBS_OID_NULL)) return flush_obj_leaf(kind);
    (void)get_ioctl();
    const tbs_status_t status =
        KXAgent_Metadata::view_inval_obj(m_ioctl.get(), &m_obj_vob_uuid, &m_obj_vstat.elem_oid, kind,
                                         KXA_INVAL_IN_CACHES, KXA_INVAL_IN_DRIVER, KXA_INVAL_IN_DATABASE);
    // The name too, whatever the object's forget gave.
    const tbs_status_t leaf = flush_obj_leaf(kind);
    // The object's failure wins over the name's. When both fail, the message holds both texts, the
    // name's first, because flush_obj_leaf has already appended its own.
    if (status != 0) return flush_failed(m_status_message, m_obj_path, status);
    return leaf;
}

// The coarse way out when the elements concerned cannot be told: the caches and the driver forget
// the whole view, but the view database keeps its contents. Any failure becomes KXA_ST_FAILURE,
// and the message carries the cause.
tbs_status_t KXAgent_AbstractOp::flush_view() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "flush_view");
    (void)get_ioctl();
    const tbs_status_t status = KXAgent_Metadata::view_inval_view(m_ioctl.get(), KXA_INVAL_IN_CACHES,
                                                                  KXA_INVAL_IN_DRIVER, KXA_INVAL_NOT_IN_DATABASE);
    if (status == 0) return 0;
    trace.print(4, "Unable to flush view cache: %s", tbs_strerror(status));
    m_status_message += path_message(KXA_LIB_FLUSH_VIEW, tbs_strerror(status));
    return KXA_ST_FAILURE;
}

// For a change already made whose path could not be read: nothing says what to forget, so the
// whole view is. why is returned whatever the flush gives, so the first failure stays the status.
// Without a view there is nothing to flush.
tbs_status_t KXAgent_AbstractOp::forget_unread(tbs_status_t why) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "forget_unread");
    if (why != KXA_ST_NO_VIEW && m_view != nullptr) (void)flush_view();
    return why;
}

// Splits the path, reads parent and object, then forgets the object. On success m_leaf, the paths
// and the metadata are set for the caller's next steps. The order matters, since each step uses
// what the one before it stored and the forget also clears the database.
tbs_status_t KXAgent_AbstractOp::flush_after_change(int kind) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "flush_after_change");
    tbs_status_t status = divide_path();
    if (status == 0) status = get_parent_metadata();
    if (status != 0) return forget_unread(status);
    const tbs_status_t read = get_obj_metadata_db(nullptr);
    // With the metadata cleared, flush_metadata takes its branch for the name alone and does not
    // forget an element left from an earlier read.
    if (read != 0) m_obj_vstat = view_vstat_t{};
    const tbs_status_t forgot = flush_metadata(kind);
    // A failed read is returned even when the forget worked: with read KXA_ST_FAILURE and forgot 0
    // the result is KXA_ST_FAILURE, but the name is forgotten all the same.
    return read != 0 ? read : forgot;
}

// ---- Removed load rules ---------------------------------------------------------------------

tbs_status_t KXAgent_AbstractOp::clean_removed_load_rules() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "clean_removed_load_rules");
    // Nothing to remove: the status is passed through and neither the configuration nor the caches
    // are touched.
    if (m_removed_load_rules.empty()) return m_status;
    std::string text;
    bool whole_view = false;
    std::vector<kxa_scope_element> elements;
    // The elements of the scopes are collected before the rules are deleted, while the scopes can
    // still be found by the rules' names. They tell later what to forget.
    if (get_ioctl() != 0) {
        m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NO_IOCTL);
        m_status = KXA_ST_INTERNAL;
    } else {
        for (const std::string& path : m_removed_load_rules) {
            kesto_scope_t scope{};
            tbs_status_t status = kesto_db_get_scope_by_name(path.c_str(), &scope);
            if (status != 0) {
                trace.print(4, "can't find scope %s by name: %s\n", path.c_str(), tbs_strerror(status));
                // One scope that cannot be read makes the element list incomplete, so the whole
                // view will be flushed and the remaining scopes need no reading. The rules are
                // deleted nevertheless.
                whole_view = true;
                break;
            }
            tbs_oid_t scope_oid{};
            // The scope's id is stored as a uuid, but the element query takes an oid.
            tbs_uuid_to_oid(&scope.scope_oid, &scope_oid);
            status = kesto_db_scope_get_elements(&scope_oid, &elements);
            if (status != 0) {
                trace.print(4, "can't get scope elements for scope %s: %s", path.c_str(), tbs_strerror(status));
                whole_view = true;
                break;
            }
        }
    }

    KXAgent_ConfigSpec config_spec(m_view != nullptr ? m_view->get_storage_location() : std::string());
    // A failed deletion does not end the method: the forgets below still run, and this status is
    // returned unless a flush of the whole view fails too.
    m_status = config_spec.delete_load_rules(m_removed_load_rules, false, false);
    if (m_status != 0) {
        m_status_message += config_spec.get_error_text();
        trace.print(4, "remove load rules failed");
    }

    // Without a driver command object the caches still forget, the whole
    // view's (the elements could not be asked for).
    if (m_ioctl == nullptr) whole_view = true;
    // Forgetting element by element spares the rest of the view. The first failure gives up on
    // this and falls back to the whole view, which covers the elements already done as well.
    if (!whole_view) {
        for (const kxa_scope_element& element : elements) {
            const tbs_status_t status =
                KXAgent_Metadata::view_inval_obj(m_ioctl.get(), &element.vob_uuid, &element.elem_oid, KXA_INVAL_FLUSH,
                                                 KXA_INVAL_IN_CACHES, KXA_INVAL_IN_DRIVER, KXA_INVAL_NOT_IN_DATABASE);
            if (status != 0) {
                trace.print(4, "Unable to flush vobuuid %s elem %s: %s", tbs_uuid_text(element.vob_uuid).c_str(),
                            tbs_oid_text(element.elem_oid).c_str(), tbs_strerror(status));
                whole_view = true;
                break;
            }
        }
    }
    // A fallback that works leaves the status of the deletion in place; one that fails replaces
    // it.
    if (whole_view && flush_view() != 0) m_status = KXA_ST_FAILURE;
    return m_status;
}

// ---- Refresh after a name-space change -------------------------------------------------------

void KXAgent_AbstractOp::namespace_change_dir_update(const tbs_uuid_t& uuid, uint32_t dbid, const std::string& path,
                                                     int surgical) {
    // The directory is read anew, and with surgical set the files loaded from it are then brought
    // in line. The result goes to m_status, which the caller has to check.
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_abstract_op_path_class, "namespace_change_dir_update");
    std::vector<kxa_sub_ver_entry> entries;
    m_status = KXAgent_Metadata::readdir_obj(&uuid, dbid, &entries);
    if (m_status != 0) {
        m_status_message += path_message(KXA_LIB_READDIR_NS_CHANGE, path.c_str());
        return;
    }
    // With surgical 0 the fresh read is all that is wanted.
    if (surgical == 0) return;
    KXAgent_View_db_version dir(uuid, dbid);
    tbs_oid_t scope = TBS_OID_NULL;
    uint32_t gn = 0;
    m_status = dir.get_scope(&scope, &gn);
    if (m_status != 0) {
        m_status_message += "Can't get scope after update";
        return;
    }
    // A directory without a scope is not loaded by any rule, so there is nothing to update and
    // m_status stays 0.
    if (tbs_oid_eq(&scope, &TBS_OID_NULL)) return;
    trace.print(4, "need to do surgical update of path: %s", path.c_str());
    // The update gets m_status_message by reference and can add its own text to it.
    m_status = kxa_run_surgical_update(path, scope, m_status_message);
}
