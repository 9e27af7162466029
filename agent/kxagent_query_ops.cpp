// The query operations: aggregated state, cache statistics and size, the
// metadata of a path, the update in progress, and the children of a
// directory.
#include "agent/kxagent_query_ops.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/xdr_view.h"

namespace {

constexpr char k_state[] = "state";
constexpr char k_get_paths[] = "get-paths";
// The three values accepted in the state element. They are compared exactly, so "hijacks" in lower
// case is refused.
constexpr char k_hijacks[] = "HIJACKS";
constexpr char k_checkouts[] = "CHECKOUTS";
constexpr char k_others[] = "OTHERS";
constexpr char k_has_state[] = "has-state";
constexpr char k_cache[] = "cache";
constexpr char k_cache_value[] = "cache-value";
constexpr char k_cache_size[] = "cache-size";
constexpr char k_follow[] = "follow";
constexpr char k_query_view_type_tesk[] = "tesk";
constexpr char k_child[] = "child";

// Bytes asked of each directory read.
constexpr uint32_t k_readdir_size = 8192;
// Offsets in a view_dirent_ext record.
constexpr uint32_t k_ext_flags = 8;
// add_entries reads raw record bytes through these offsets, so they must follow the layout that
// ns_readdir_ext writes. The name itself starts after the VIEW_DIRENT_EXT_FIXED leading bytes.
constexpr uint32_t k_ext_mtype = 32;
constexpr uint32_t k_ext_namlen = 56;

// The names of the statistics ids, in id order.
constexpr const char* k_stat_names[] = {
    "VIEW_STATS_TYPE_LUP_COUNT",      "VIEW_STATS_TYPE_LUP_SIZE",         "VIEW_STATS_TYPE_LUP_CAPACITY",
    "VIEW_STATS_TYPE_LUP_REQS",       "VIEW_STATS_TYPE_LUP_HITS",         "VIEW_STATS_TYPE_LUP_REQS_ALL",
    "VIEW_STATS_TYPE_LUP_HITS_ALL",   "VIEW_STATS_TYPE_LUP_MISSBH",       "VIEW_STATS_TYPE_LUP_MISSBH_ALL",
    "VIEW_STATS_TYPE_RDDIR_COUNT",    "VIEW_STATS_TYPE_RDDIR_SIZE",       "VIEW_STATS_TYPE_RDDIR_CAPACITY",
    "VIEW_STATS_TYPE_RDDIR_REQS",     "VIEW_STATS_TYPE_RDDIR_HITS",       "VIEW_STATS_TYPE_RDDIR_REQS_ALL",
    "VIEW_STATS_TYPE_RDDIR_HITS_ALL", "VIEW_STATS_TYPE_FSTAT_COUNT",      "VIEW_STATS_TYPE_FSTAT_SIZE",
    "VIEW_STATS_TYPE_FSTAT_CAPACITY", "VIEW_STATS_TYPE_FSTAT_REQS",       "VIEW_STATS_TYPE_FSTAT_HITS",
    "VIEW_STATS_TYPE_FSTAT_REQS_ALL", "VIEW_STATS_TYPE_FSTAT_HITS_ALL",   "VIEW_STATS_TYPE_OBJ_COUNT",
    "VIEW_STATS_TYPE_OBJ_SIZE",       "VIEW_STATS_TYPE_OBJ_CAPACITY",     "VIEW_STATS_TYPE_OBJ_REQS",
    "VIEW_STATS_TYPE_OBJ_HITS",       "VIEW_STATS_TYPE_OBJ_REQS_ALL",     "VIEW_STATS_TYPE_OBJ_HITS_ALL",
    "VIEW_STATS_TYPE_OBJ_RECLAIMS",   "VIEW_STATS_TYPE_OBJ_RECLAIMS_ALL", "VIEW_STATS_TYPE_LUP_FLUSH",
    "VIEW_STATS_TYPE_LUP_EJECT",      "VIEW_STATS_TYPE_RDDIR_FLUSH",      "VIEW_STATS_TYPE_RDDIR_EJECT",
    "VIEW_STATS_TYPE_FSTAT_FLUSH",    "VIEW_STATS_TYPE_FSTAT_EJECT",      "VIEW_STATS_TYPE_OBJ_FLUSH",
    "VIEW_STATS_TYPE_OBJ_EJECT",      "VIEW_STATS_TYPE_TOTAL_SIZE",
};
// stat_name checks an id against VIEW_STATS_TYPE_COUNT and then indexes the table, so a table that
// is too short would be read past its end. The assertion guards the number of names, not their
// order: a new id needs its name at the same position.
static_assert(sizeof k_stat_names / sizeof k_stat_names[0] == VIEW_STATS_TYPE_COUNT, "one name per statistics id");

// A message of the agent's library table with its text arguments.
template <class... Args>
std::string query_message(int index, Args... args) {
    std::string out;
    return KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), index, args...);
}

// Milliseconds since the epoch: the seconds, then the milliseconds as three
// digits.
std::string millis_text(const tbs_timeval_t& time) {
    std::string out;
    // The padding keeps the value a true number of milliseconds: 12 seconds and 45678 microseconds
    // give 45 milliseconds and the text "12045", where an unpadded 45 would give "1245".
    // Microseconds below a full millisecond are cut, not rounded.
    return KXAgent_Util::format(out, "%ld%03d", static_cast<long>(time.tv_sec), static_cast<int>(time.tv_usec / 1000));
}

uint32_t get_u32(const char* at) { return tavo_wire_get_u32(reinterpret_cast<const uint8_t*>(at)); }

// A path of the view without the view root, with forward slashes.
std::string stripped_path(KXAgent_View* view, const std::string& path, KXAgent_Trace& trace) {
    // The view root is taken off the path as it was sent, and the slashes are converted
    // afterwards. The trace therefore shows the path before conversion.
    std::string stripped = view->strip_view_root(path);
    trace.print(4, "stripped path %s", stripped.c_str());
    KXAgent_Util::to_forward_slashes(stripped);
    return stripped;
}

// Traces the serialised response; returns it.
std::string& returned(std::string& out, KXAgent_Trace& trace) {
    trace.print(2, "Returning response [%s]", out.c_str());
    return out;
}

}  // namespace

// ---- GetAggregatedState -----------------------------------------------------------------

KXAgent_GetAggregatedState::KXAgent_GetAggregatedState(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_GetAggregatedState::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetAggregatedState", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    const std::string state = tv_xml_get_child_text(root, k_state);
    if (state.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        m_status_message += query_message(KXA_LIB_NOT_IN_REQUEST, k_state);
        trace.print(4, "%s not found", k_state);
        return;
    }
    // Exactly one of the three flags is set when this succeeds. process_request depends on that:
    // it treats a request with neither checkouts nor hijacks as OTHERS.
    if (state == k_hijacks) {
        m_hijacks = 1;
    } else if (state == k_checkouts) {
        m_checkouts = 1;
    } else if (state == k_others) {
        m_others = 1;
    } else {
        m_status = KXA_ST_BAD_REQUEST;
        m_status_message += query_message(KXA_LIB_BAD_STATE, state.c_str());
        trace.print(4, "%s not valid: %s", k_state, state.c_str());
        return;
    }
    // Required for all three states, so a missing element is refused and not read as "false".
    const std::string get_paths = tv_xml_get_child_text(root, k_get_paths);
    if (get_paths.empty()) {
        m_status = KXA_ST_BAD_REQUEST;
        m_status_message += query_message(KXA_LIB_NOT_IN_REQUEST, k_get_paths);
        trace.print(4, "%s not found", k_get_paths);
        return;
    }
    m_get_paths = KXAgent_Util::string_to_bool(get_paths) ? 1 : 0;
    // Checkouts and hijacks are listed for the whole view, so a path in such a request is not even
    // parsed.
    if (m_others == 0) return;
    // The private files are available as a list only; there is no yes-or-no call for them in
    // process_request, so the combination is refused here.
    if (m_get_paths == 0) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "OTHERS requires get-paths");
        m_status_message += parse_error_text();
        return;
    }
    // The 0 makes the path optional, unlike the 1 in the operations that cannot work without one.
    // An absent path leaves m_path empty, which process_request takes as no particular VOB.
    parse_m_path(root, 0);
}

void KXAgent_GetAggregatedState::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetAggregatedState", "process_request");
    m_status = 0;
    parse_request();
    if (m_status != 0) return;

    tbs_status_t status = 0;
    // Chosen together with the call that is made, so that the one failure block at the end can
    // report any of the five queries with its own message.
    int failure_message = 0;
    if (m_checkouts != 0 || m_hijacks != 0) {
        const bool checkouts = m_checkouts != 0;
        if (m_get_paths != 0) {
            status = checkouts ? ns_view_get_checkouts(&m_paths, &m_status_message)
                               : ns_view_get_hijacks(&m_paths, &m_status_message);
            failure_message = checkouts ? KXA_LIB_CHECKOUT_PATHS : KXA_LIB_HIJACK_PATHS;
        } else {
            bool has_state = false;
            status = checkouts ? ns_view_has_checkouts(&has_state) : ns_view_has_hijacks(&has_state);
            m_has_state = has_state ? 1 : 0;
            failure_message = checkouts ? KXA_LIB_HAS_CHECKOUTS : KXA_LIB_HAS_HIJACKS;
        }
    } else {
        // Stays null when the request names no path, and is then passed on as it is; otherwise it
        // is replaced by the uuid of the VOB at that path.
        tbs_uuid_t vob_uuid = TBS_UUID_NULL;
        if (!m_path.empty()) {
            KXAgent_Metadata lookup(m_path, m_path, 0);
            if (tbs_status_t found = lookup.run(); found != 0) {
                m_status = found;
                m_status_message += lookup.get_error_text();
                return;
            }
            // A path below a VOB's root is refused, not widened to the VOB that holds it; the
            // client would otherwise get files from outside the directory it named.
            if (!lookup.is_vob_root()) {
                m_status = KXA_ST_BAD_REQUEST;
                m_status_message += query_message(KXA_LIB_NOT_VOB_ROOT, m_path.c_str());
                return;
            }
            vob_uuid = lookup.get_vob_uuid();
        }
        status = ns_view_get_privates(&vob_uuid, &m_paths, &m_status_message);
        failure_message = KXA_LIB_PRIVATE_PATHS;
    }
    if (status != 0) {
        trace.print(4, "listing failed: %s", tbs_strerror(status));
        // The text is made from the original status before map_status turns it into the status for
        // the client, so the message keeps the precise reason.
        m_status_message += query_message(failure_message, tbs_strerror(status));
        m_status = KXAgent_Util::map_status(status);
    }
}

std::string& KXAgent_GetAggregatedState::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetAggregatedState", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    if (m_get_paths != 0) {
        for (const std::string& path : m_paths) doc.add_text_elem(KXA_XML_PATH, path);
    } else {
        // Written without a look at m_status, so a failed request also carries this element; its
        // value means something only when the status is 0.
        doc.add_text_elem(k_has_state, KXAgent_Util::bool_text(m_has_state != 0));
    }
    return returned(finish_response(doc, out), trace);
}

// ---- GetCache ---------------------------------------------------------------------------

KXAgent_GetCache::KXAgent_GetCache(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

const char* KXAgent_GetCache::stat_name(uint32_t id) {
    // The id is unsigned, so this one comparison covers the whole range. An id outside the table
    // is reported and named as unknown, which lets the rest of the statistics still be answered.
    if (id < VIEW_STATS_TYPE_COUNT) return k_stat_names[id];
    imsg_print(6, "Unknown cache value %d\n", -1, static_cast<int>(id));
    return KXA_XML_UNKNOWN;
}

void KXAgent_GetCache::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetCache", "process_request");
    // A null root means that the request was refused and m_status is already set; the statistics
    // are then not fetched and the list stays as it was.
    if (parse_validate_request(1) == nullptr) return;
    m_status = KXAgent_Util::map_status(ns_cache_get_stats(&m_stats));
}

std::string& KXAgent_GetCache::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetCache", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    if (doc.begin_elem(k_cache) == 0) {
        // Values above 2147483647 appear negative in the answer: 4294967295 is written as -1.
        for (const auto& [id, value] : m_stats) {
            // An element that could not be opened must not be closed: the end_elem below would
            // close the enclosing cache element instead. The entry is therefore skipped.
            if (doc.begin_elem(k_cache_value) != 0) continue;
            doc.set_attr("name", stat_name(id));
            // Written signed, as the statistics always were.
            doc.set_attr("value", static_cast<int>(static_cast<int32_t>(value)));
            doc.end_elem();
        }
        doc.end_elem();
    }
    return finish_response(doc, out);
}

// ---- SetCache ---------------------------------------------------------------------------

KXAgent_SetCache::KXAgent_SetCache(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_SetCache::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_SetCache", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    TvXmlElem* size = root->take_child(k_cache_size);
    if (size == nullptr) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "No cache_size");
        m_status_message = parse_error_text();
        return;
    }
    const std::string value = size->get_attr("value");
    long number = 0;
    // Within 32 bits, or a larger number would be cut to a different size;
    // read signed, as an unsigned read wraps a negative text round to a
    // small size.
    if (strutl_strtol_range(value.c_str(), 10, 0, UINT32_MAX, &number, nullptr) != 0) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "missing/bad cache_size");
        m_status_message = parse_error_text();
        return;
    }
    // The cast loses nothing because the range was checked above: 4294967295 passes unchanged,
    // while 4294967296 was refused and not cut to 0.
    m_cache_size = static_cast<uint32_t>(number);
}

void KXAgent_SetCache::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_SetCache", "process_request");
    parse_request();
    if (m_status != 0) return;
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    // parse_request only made sure that the number fits. Whether the view takes this size is
    // decided by set_cache_size, whose status and message become the client's answer.
    m_status = m_view->set_cache_size(m_cache_size, m_status_message, true);
}

std::string& KXAgent_SetCache::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_SetCache", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- GetMetadata ------------------------------------------------------------------------

KXAgent_Getmetadata::KXAgent_Getmetadata(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_Getmetadata::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Getmetadata", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_m_path(root, 1);
    if (m_status != 0) return;
    // An attribute of the root element, not a child. When it is absent, m_follow keeps its
    // default; only a value that is present overrides it.
    const std::string follow = root->get_attr(k_follow);
    if (follow.empty()) return;
    m_follow = KXAgent_Util::string_to_bool(follow) ? 1 : 0;
    trace.print(4, m_follow != 0 ? "following" : "not following");
}

void KXAgent_Getmetadata::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Getmetadata", "process_request");
    m_status = 0;
    parse_request();
    if (m_status != 0) return;
    // Kept in the member and not in a local, because get_response reads the view's properties
    // through it when the path is the view root.
    m_view = KXAgent_View_Handler::find_view();
    if (m_view == nullptr) {
        m_status = KXA_ST_NO_VIEW;
        return;
    }
    // The view root lies above all VOBs, so it has no element or version to look up. m_is_view
    // makes get_response describe the view itself instead of an object.
    if (m_view->is_view_root(m_path)) {
        m_is_view = 1;
        return;
    }
    const std::string stripped = stripped_path(m_view, m_path, trace);
    KXAgent_Metadata lookup(stripped, m_path, m_follow);
    const tbs_status_t status = lookup.run();
    if (status == 0) {
        // A successful walk does not yet give the attributes; this second step can fail on its
        // own, and the flags below that read m_attrs must come after it.
        if (tbs_status_t got = lookup.get_kesto_vstat(&m_attrs); got != 0) {
            m_status = got;
            m_status_message += lookup.get_error_text();
            return;
        }
        m_vob_tag = lookup.get_vob_tag();
        m_is_hijacked = lookup.is_hijacked() ? 1 : 0;
        m_is_vob_root = lookup.is_vob_root() ? 1 : 0;
        m_is_eclipsed = lookup.is_plain_cover() ? 1 : 0;
        m_is_checked_out = m_attrs.checked_out != 0 ? 1 : 0;
        // Kept only for a checkout. It stays null otherwise, and get_response uses that null to
        // choose the oid it reports as object-oid.
        if (m_is_checked_out != 0) m_checked_out_oid = lookup.get_version_oid();
        m_canonical_path = lookup.get_vob_pathname();
        const vob_mtype_t kind = m_attrs.vstat.mtype;
        const bool vob_kind = kind == VOB_MTYPE_DIR_VERSION || kind == VOB_MTYPE_FILE_VERSION ||
                              kind == VOB_MTYPE_SLINK || kind == VOB_MTYPE_FILE_VERSION_2;
        // A checked-out or hijacked object counts as version controlled whatever kind its
        // attributes show. The kind decides alone for the others: directory versions, both file
        // version kinds and symbolic links.
        m_is_version_controlled = m_is_checked_out != 0 || m_is_hijacked != 0 || vob_kind ? 1 : 0;
        return;
    }
    // The second test limits this to a missing last name. For "/proj/src/a.c" a missing a.c may
    // still be an element that the view hides and goes to hidden_metadata; a missing src leaves
    // components unwalked and is an ordinary error.
    if ((status == KXA_ST_NOT_FOUND || lookup.get_tbs_status() == TBS_ST_ENOENT) && !lookup.more_components()) {
        hidden_metadata(lookup, stripped);
        return;
    }
    m_status = status;
    m_status_message += lookup.get_error_text();
}

void KXAgent_Getmetadata::hidden_metadata(const KXAgent_Metadata& lookup, const std::string& stripped) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Getmetadata", "hidden_metadata");
    // divide_path takes no argument and works on m_path, so the stripped form has to replace the
    // requested path first. It yields the m_parent_dir and m_leaf used below.
    m_path = stripped;
    if (tbs_status_t status = divide_path(); status != 0) {
        m_status = status;
        return;
    }
    // The parent is looked up with following on, since the name has to be sought in the real
    // directory even when the parent path ends in a link.
    KXAgent_Metadata parent(m_parent_dir, m_path, 1);
    tbs_status_t status = parent.run();
    // Each step needs the result of the one before, and the first failure skips the rest. The last
    // test turns a database answer with a null element oid into "not found", as no element stands
    // behind the name.
    if (status == 0) status = get_parent_metadata();
    if (status == 0) status = get_obj_metadata_db(&m_attrs);
    if (status == 0 && tbs_oid_eq(&m_attrs.vstat.elem_oid, &TBS_OID_NULL)) status = KXA_ST_NOT_FOUND;
    if (status != 0) {
        m_status = status;
        // Both walks add their text, the failed one for the full path first and then the parent's,
        // so the client can see which part went wrong.
        m_status_message += lookup.get_error_text();
        m_status_message += parent.get_error_text();
        return;
    }
    // Taken from the parent because the walk to the name itself failed. The same reason makes the
    // name no VOB root: it was found as an entry inside its parent directory.
    m_vob_tag = parent.get_vob_tag();
    m_is_vob_root = 0;
    m_is_checked_out = m_attrs.checked_out != 0 ? 1 : 0;
    m_is_version_controlled = 1;
    // The walk stopped after the parent's separator: joined plainly, the
    // canonical path would hold "//" before the leaf.
    m_canonical_path = KXAgent_Util::sanitize_path(lookup.get_vob_pathname() + "/" + m_leaf);
    // A checked-out element without a visible file is fully described by the flag; the hijacked
    // and eclipsed question below is for names that are not checked out.
    if (m_is_checked_out != 0) return;
    // Shown neither as a VOB name nor as a view-private one: a name without
    // object in its directory, which marks it hijacked or eclipsed.
    view_fhandle_t dir = parent.get_obj_handle();
    bool hijacked = false;
    status = ns_lookup_white_out(&dir, m_leaf.c_str(), &hijacked);
    if (status != 0) {
        m_status_message += query_message(KXA_LIB_HIDDEN, m_path.c_str(), tbs_strerror(status));
        m_status = KXAgent_Util::map_status(status);
        return;
    }
    // From here exactly one of the two flags is set: the white-out lookup says hijacked, or the
    // name counts as eclipsed.
    m_is_hijacked = hijacked ? 1 : 0;
    if (!hijacked) m_is_eclipsed = 1;
}

std::string& KXAgent_Getmetadata::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Getmetadata", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    auto add = [&](const char* name, const std::string& value) {
        if (m_is_view != 0) trace.print(4, "Adding %s", name);
        doc.add_text_elem(name, value);
    };
    if (m_is_view != 0) {
        add("type", "view");
        // m_view can be used without a test because process_request sets m_is_view only after it
        // has found the view.
        add("is-tesk", KXAgent_Util::bool_text(m_view->get_view_type() == k_query_view_type_tesk));
        trace.print(4, "Adding view uuid %s", m_view->get_view_uuid().c_str());
        add("view-uuid", m_view->get_view_uuid());
        add("shared-cltxt-path", m_view->get_cltxt_cache_dir());
        add("preserve-vob-modified-time", KXAgent_Util::bool_text(m_view->get_preserve_vob_mtime()));
    } else if (m_status == 0) {
        const tbs_fstat_db_t& fstat = m_attrs.vstat.fstat;
        add("is-version-controlled", KXAgent_Util::bool_text(m_is_version_controlled != 0));
        add("is-checked-out", KXAgent_Util::bool_text(m_is_checked_out != 0));
        add("is-hijacked", KXAgent_Util::bool_text(m_is_hijacked != 0));
        add("is-eclipsed", KXAgent_Util::bool_text(m_is_eclipsed != 0));
        add("last-modified-time", millis_text(fstat.mtime));
        add("access-time", millis_text(fstat.atime));
        add("creation-time", millis_text(fstat.ctime));
        add("element-oid", tbs_oid_text(m_attrs.vstat.elem_oid));
        // For a checkout the version oid saved by process_request is reported in place of the
        // object oid of the attributes; a null saved oid means that none was taken.
        const tbs_oid_t& object =
            tbs_oid_eq(&m_checked_out_oid, &TBS_OID_NULL) ? m_attrs.vstat.obj_oid : m_checked_out_oid;
        add("object-oid", tbs_oid_text(object));
        add("is-directory", KXAgent_Util::bool_text(fstat.type == TBS_FTYPE_DIR));
        add("is-symlink", KXAgent_Util::bool_text(fstat.type == TBS_FTYPE_LNK));
        if (fstat.type == TBS_FTYPE_LNK) {
            // The length is bounded by the array, so a target that fills it without a terminating
            // zero is still read within its bounds.
            add("symlink-target", std::string(m_attrs.path, strnlen(m_attrs.path, sizeof m_attrs.path)));
        }
        std::string size;
        add("size", KXAgent_Util::format(size, "%" PRId64, fstat.size));
        add("vob-tag", m_vob_tag);
        add("is-vob-root", KXAgent_Util::bool_text(m_is_vob_root != 0));
        // Left out when unknown, so that a client does not mistake an empty element for a path.
        if (!m_canonical_path.empty()) add("canonical-path", m_canonical_path);
    }
    return returned(finish_response(doc, out), trace);
}

// ---- IsUpdateInProgress -----------------------------------------------------------------

KXAgent_IsUpdateInProgress::KXAgent_IsUpdateInProgress(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_IsUpdateInProgress::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_IsUpdateInProgress", "process_request");
    // Answered whatever the request looks like; a malformed one leaves only
    // its message.
    parse_validate_request(1);
    m_status = 0;
}

std::string& KXAgent_IsUpdateInProgress::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_IsUpdateInProgress", "get_response");
    KXAgent_View* view = KXAgent_View_Handler::find_view();
    // Asked while the response is built and not in process_request, so the answer is as fresh as
    // it can be. Without a view no update can be running, and the answer is "false".
    const bool running = view != nullptr && view->update_in_progress();
    TvXmlDoc doc;
    begin_response(doc);
    doc.add_text_elem("is-update-in-progress", KXAgent_Util::bool_text(running));
    return finish_response(doc, out);
}

// ---- GetChildren ------------------------------------------------------------------------

KXAgent_GetChildren::KXAgent_GetChildren(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_GetChildren::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetChildren", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_m_path(root, 1);
}

void KXAgent_GetChildren::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetChildren", "process_request");
    m_status = 0;
    parse_request();
    if (m_status != 0) return;
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    // The entries directly below the view root are the recorded VOBs, so they come from the mount
    // records without a directory read. All are reported as directories.
    if (m_view->is_view_root(m_path)) {
        const std::map<std::string, VOB_mount_info> records = KXAgent_Config::getInstance()->get_mount_map();
        for (const auto& [tag, record] : records) {
            // The map's key is const, so the separators are stripped from a copy: the tag "/proj"
            // becomes the child "proj".
            std::string name = tag;
            KXAgent_Util::strip_leading_separators(name);
            m_children.emplace_back(TBS_FTYPE_DIR, std::move(name));
        }
        return;
    }
    const std::string stripped = stripped_path(m_view, m_path, trace);
    // The last argument turns following off, as in the metadata request, so the path is judged by
    // what it is itself and not by what a link points to.
    KXAgent_Metadata lookup(stripped, m_path, 0);
    if (tbs_status_t status = lookup.run(); status != 0) {
        m_status = status;
        m_status_message += lookup.get_error_text();
        return;
    }
    view_vstat_t vstat{};
    lookup.get_vstat(&vstat);
    if (vstat.fstat.type != TBS_FTYPE_DIR) {
        m_status = KXA_ST_FAILURE;
        m_status_message += tbs_strerror(TBS_ST_ENOTDIR);
        return;
    }

    view_fhandle_t dir = lookup.get_obj_handle();
    // One buffer serves all reads. add_entries copies the names out of it, so the next read may
    // overwrite it.
    std::vector<char> buffer(k_readdir_size);
    uint32_t cookie = 0;
    // Reads the directory one buffer at a time until its end, an empty buffer or a failure.
    // Children collected before a failure stay in m_children and are still written into the
    // response beside the error status.
    for (;;) {
        uint32_t next_cookie = cookie;
        uint32_t bytes = 0;
        int eof = 0;
        // A nonzero want fills each entry's kind, which decides its type.
        const tbs_status_t status =
            ns_readdir_ext(&dir, cookie, "", 1, k_readdir_size, &next_cookie, &bytes, &eof, buffer.data());
        if (status != 0) {
            if (m_status == 0) {
                std::string text;
                m_status_message += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED,
                                                         "ns_readdir_ext", tbs_strerror(status));
                m_status = KXAgent_Util::map_status(status);
            }
            break;
        }
        // The reported length is capped at the buffer's size, because add_entries trusts this
        // number as the limit for all its reads.
        add_entries(&dir, buffer.data(), bytes < k_readdir_size ? bytes : k_readdir_size);
        // An empty buffer short of the end would be asked for again forever.
        if (eof != 0 || m_status != 0 || bytes == 0) break;
        // The next read continues where this one stopped; keeping the old cookie would list the
        // same entries again.
        cookie = next_cookie;
    }
}

void KXAgent_GetChildren::add_entries(view_fhandle_t* dir, const char* buffer, uint32_t bytes) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetChildren", "add_entries");
    // Runs while a complete fixed part remains. A shorter rest at the end of the buffer is
    // ignored, and so is a record whose name would run past the end.
    for (uint32_t offset = 0; offset + VIEW_DIRENT_EXT_FIXED <= bytes;) {
        uint16_t namlen = 0;
        // Copied bytewise because the record may start at an address not aligned for a 16-bit
        // read. The length is taken in the machine's own byte order, while the flags and the kind
        // go through the wire reader.
        std::memcpy(&namlen, buffer + offset + k_ext_namlen, sizeof namlen);
        if (offset + VIEW_DIRENT_EXT_FIXED + namlen > bytes) break;
        const std::string name(buffer + offset + VIEW_DIRENT_EXT_FIXED, namlen);
        const uint32_t flags = get_u32(buffer + offset + k_ext_flags);
        const uint32_t kind = get_u32(buffer + offset + k_ext_mtype);
        // Advanced before any of the continue statements below; a skipped entry would otherwise be
        // read again without end.
        offset += view_dirent_ext_reclen(namlen);
        trace.print(4, "evaluating %s", name.c_str());
        if (name == "." || name == "..") continue;
        // Names the view does not show and names without an object kind are not children for the
        // client.
        if ((flags & VIEW_NAME_STATE_NOT_VISIBLE) != 0 || kind == VOB_MTYPE_NONE) continue;
        int32_t type = 0;
        // Elements and symbolic links carry their type in the kind, which saves a lookup per name.
        // Any other kind is looked up below to learn the type from its attributes.
        if (kind == VOB_MTYPE_DIR_ELEM) {
            type = TBS_FTYPE_DIR;
        } else if (kind == VOB_MTYPE_FILE_ELEM) {
            type = TBS_FTYPE_REG;
        } else if (kind == VOB_MTYPE_SLINK) {
            type = TBS_FTYPE_LNK;
        } else {
            view_fhandle_t fh{};
            view_fhandle_t dir_fh{};
            view_vstat_t vstat{};
            uint32_t consumed = 0;
            bool_t flag = 0;
            view_name_state_t state = 0;
            tbs_timeval_t time{};
            const tbs_status_t status =
                ns_lookup(dir, name.c_str(), 0, nullptr, &fh, &dir_fh, &vstat, &consumed, &flag, &state, &time);
            if (status != 0) {
                std::string text;
                // A name that cannot be looked up is left out, but the rest of this buffer is
                // still evaluated. The messages add up while m_status keeps the last failure, and
                // that status stops the caller from reading a further buffer.
                m_status_message += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED_ARG,
                                                         "ns_lookup", name.c_str(), tbs_strerror(status));
                m_status = KXAgent_Util::map_status(status);
                continue;
            }
            type = static_cast<int32_t>(vstat.fstat.type);
        }
        trace.print(4, "saving %s type %d", name.c_str(), type);
        m_children.emplace_back(type, name);
    }
}

std::string& KXAgent_GetChildren::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_GetChildren", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    for (const auto& [type, name] : m_children) {
        trace.print(4, "Adding entry '%s' ftype %d", name.c_str(), type);
        if (doc.begin_elem(k_child) != 0) continue;
        doc.add_text(name);
        // Types other than these three, such as those a lookup may return for special files, are
        // answered as "unknown" and not dropped.
        const char* kind = type == TBS_FTYPE_REG   ? "file"
                           : type == TBS_FTYPE_DIR ? "directory"
                           : type == TBS_FTYPE_LNK ? "symlink"
                                                   : "unknown";
        doc.set_attr("type", kind);
        doc.end_elem();
    }
    return returned(finish_response(doc, out), trace);
}

// ---- The makers ---------------------------------------------------------------------------

KXAgent_AbstractOp* kxa_make_getaggregatedstate(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                                const std::string&) {
    // As with the other makers here, a failed allocation of the object comes back as null, which
    // the caller must test. The operation takes over the parsed document.
    return new (std::nothrow) KXAgent_GetAggregatedState(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_getcache(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_GetCache(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_setcache(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_SetCache(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_getmetadata(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                         const std::string&) {
    return new (std::nothrow) KXAgent_Getmetadata(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_isupdateinprogress(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                                const std::string&) {
    return new (std::nothrow) KXAgent_IsUpdateInProgress(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_getchildren(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                         const std::string&) {
    return new (std::nothrow) KXAgent_GetChildren(request, std::move(doc));
}
