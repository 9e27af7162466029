// Checkout, checkin and uncheckout of an element.
#include "agent/kxagent_checkout_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/metadata/ns_scoreboard.h"
#include "lib/ns/ops/ns_rpc.h"
#include "platform/viewfile.h"

namespace {

// Checkout and checkin both send the replica uuid. The version oid comes in "co-ver-oid" for a
// checkout and in "new-ver-oid" for a checkin.
const char k_co_replica_uuid[] = "replica-uuid";
const char k_co_ver_oid[] = "co-ver-oid";
const char k_co_flags[] = "co-flags";
const char k_co_new_ver_oid[] = "new-ver-oid";

std::string checkout_message(int index) {
    std::string out;
    return KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), index);
}

std::string checkout_message(int index, const char* arg1, const char* arg2) {
    std::string out;
    return KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), index, arg1, arg2);
}

// These texts come from another message table than those of checkout_message, so an index fits
// only one of the two functions. Messages with two arguments leave arg3 null.
std::string tbs_message(int index, const char* arg1, const char* arg2, const char* arg3 = nullptr) {
    std::string out;
    return KXAgent_Util::format(out, _tbs_cmsg_tbs_msg_table_adr(), index, arg1, arg2, arg3);
}

}  // namespace

// One walk of a path for the operations of this file: its status, the error
// text appended to the operation's message on failure.
namespace {

// The lookup stays alive with the walk, so callers can still ask it for the handle, the uuid or
// the VOB path name. vstat means something only when status is 0.
struct Walk {
    KXAgent_Metadata lookup;
    view_vstat_t vstat{};
    tbs_status_t status;

    Walk(const std::string& path, int follow, std::string* status_message) : lookup(path, path, follow) {
        status = lookup.run();
        // The metadata is asked for only after a walk that succeeded; otherwise the status of the
        // walk itself is kept.
        if (status == 0) status = lookup.get_vstat(&vstat);
        if (status != 0) *status_message += lookup.get_error_text();
    }
};

// The common start of the three operations: false when they stop (parse
// failure, or offline with 20033 and message 17).
bool may_go_on(int32_t* status, std::string* status_message) {
    // A parse failure has set its own status and message, and both stand. Because this comes
    // before the online test, a bad request is reported as bad even when the server is offline.
    if (*status != 0) return false;
    if (!KXAgent_Server::is_online()) {
        *status = KXA_ST_OFFLINE;
        *status_message += checkout_message(KXA_LIB_OFFLINE);
        return false;
    }
    return true;
}

// Reads the uuid of "replica-uuid" and the oid of oid_elem: null, or the
// trace text of what is missing or malformed.
const char* read_ids(TvXmlElem* root, tbs_uuid_t* replica, const char* oid_elem, tbs_oid_t* oid,
                     const char* missing_oid, const char* malformed_oid) {
    // The checks run in a fixed order and the first failure gives the text: a request that lacks
    // both elements answers "No replica uuid". *replica may already be filled when the oid turns
    // out wrong, so the outputs count only when null is returned.
    TvXmlElem* uuid = root->take_child(k_co_replica_uuid);
    if (uuid == nullptr) return "No replica uuid";
    if (tbs_str_to_uuid(uuid->get_text().c_str(), replica) != 0) return "Malformed replica uuid";
    TvXmlElem* id = root->take_child(oid_elem);
    if (id == nullptr) return missing_oid;
    if (tbs_str_to_oid(id->get_text().c_str(), oid) != 0) return malformed_oid;
    return nullptr;
}

}  // namespace

// A convenience for later readers of the file: the outcome is traced and not returned, so a
// failure here cannot fail the request. view must not be null.
void kxa_fetch_cleartext_in_background(KXAgent_View* view, const tbs_uuid_t& replica, const tbs_oid_t& version) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkout", "kxa_fetch_cleartext_in_background");
    auto* listener = new (std::nothrow) KXAgent_BG_Cleartext_listener();
    // Without a listener the fetch would not be a background one, so it is left out.
    if (listener == nullptr) return;
    // The fetcher takes the listener over, and the queued copy takes it from
    // the fetcher: the fetch outlives this request.
    KXAgent_Cleartext fetcher(replica, version, view->get_cltxt_cache_dir(), listener);
    int in_cache = 0;
    const tbs_status_t status = fetcher.getcleartext(&in_cache);
    trace.print(4, "Background cleartext of %s: status %d, cached %d", tbs_oid_text(version).c_str(),
                static_cast<int>(status), in_cache);
}

// ---- Checkout --------------------------------------------------------------------------

KXAgent_Checkout::KXAgent_Checkout(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

// Reads the path, the two ids and then the flags, and stops at the first fault. The fault's trace
// text stays in the log; the client gets the general parse error.
void KXAgent_Checkout::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkout", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    auto refuse = [&](const char* why) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "%s", why);
        m_status_message = parse_error_text();
    };
    parse_m_path(root, 1);
    if (m_status != 0) return;
    if (const char* why = read_ids(root, &m_replica_uuid, k_co_ver_oid, &m_co_ver_oid, "No checkout version oid",
                                   "Malformed checkout version oid"))
        return refuse(why);
    // A null oid in an element's record is what checkin and uncheckout store to end a checkout, so
    // it cannot stand for a checked-out version.
    if (tbs_oid_eq(&m_co_ver_oid, &TBS_OID_NULL)) return refuse("Checkout null co-ver-oid");
    TvXmlElem* flags = root->take_child(k_co_flags);
    if (flags == nullptr) return refuse("No checkout flags");
    // ptime keeps the times of the version on the new file, preserve-hijack keeps the contents of
    // a hijacked file, and whiteout means that no contents are copied.
    m_preserve_time = KXAgent_Util::string_to_bool(flags->get_attr("ptime"));
    m_preserve_hijack = KXAgent_Util::string_to_bool(flags->get_attr("preserve-hijack"));
    m_whiteout = KXAgent_Util::string_to_bool(flags->get_attr("whiteout"));
}

// A VOB root goes its own way because it has no parent inside its VOB under which a name could be
// looked up. A failed root test reads as "not a root", and checkout_path then reports the error.
void KXAgent_Checkout::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkout", "process_request");
    parse_request();
    if (!may_go_on(&m_status, &m_status_message)) return;
    bool is_root = false;
    check_is_vobroot(&is_root);
    if (is_root) {
        checkout_vob_root();
    } else {
        checkout_path();
    }
}

// The m_parent members describe the root itself here. The checkout is recorded on its element
// first, and the element is forgotten only when that worked.
void KXAgent_Checkout::checkout_vob_root() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkout", "checkout_vob_root");
    m_status = KXAgent_View_db_element::set_elem_co_ver_oid(m_parent_vob_uuid, &m_parent_vstat.elem_oid, &m_co_ver_oid,
                                                            &m_status_message);
    if (m_status == 0) m_status = flush_parent_elem(KXA_INVAL_CHECKOUT);
}

// A directory is only recorded as checked out, while a file also needs a writable copy in the
// view. That copy is either a hijacked file kept as it is or the cleartext of the checkout
// version.
void KXAgent_Checkout::checkout_path() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkout", "checkout_path");
    // Comes first so that the walks below read fresh data. It also fills the leaf, the parent and
    // the object metadata used further down.
    if ((m_status = flush_after_change(KXA_INVAL_CHECKOUT)) != 0) return;

    if (m_obj_vstat.fstat.type == TBS_FTYPE_DIR) {
        // The element was just forgotten, so its ids are taken from a new walk and not from the
        // earlier read.
        Walk walk(m_path, 0, &m_status_message);
        if ((m_status = walk.status) != 0) return;
        m_status = KXAgent_View_db_element::set_elem_co_ver_oid(walk.lookup.get_vob_uuid(), &walk.vstat.elem_oid,
                                                                &m_co_ver_oid, &m_status_message);
        return;
    }

    // The hijack is undone by the parent's handle and the leaf name, so the parent is walked again
    // after the forget.
    Walk parent(m_parent_dir, 1, &m_status_message);
    if ((m_status = parent.status) != 0) return;
    view_fhandle_t parent_fh = parent.lookup.get_obj_handle();
    const tbs_status_t unhijacked = ns_unhijack_by_fh(&parent_fh, m_leaf.c_str());
    // 0 means that a hijack was there and is undone; TBS_ST_NOT_FOUND means that there was none.
    // Both let the checkout go on.
    if (unhijacked != 0 && unhijacked != TBS_ST_NOT_FOUND) {
        m_status = KXAgent_Util::map_status(unhijacked);
        m_status_message += checkout_message(KXA_LIB_UNHIJACK_FAILED, m_path.c_str(), tbs_strerror(unhijacked));
        return;
    }
    // A white-out ends here with or without a hijack. preserve-hijack alone ends here only if a
    // hijack was found: with preserve-hijack set and TBS_ST_NOT_FOUND there is nothing to keep,
    // and the version is copied below.
    if (m_whiteout || (unhijacked == 0 && m_preserve_hijack)) {
        // The kept hijacked contents (or nothing, for a white-out) become
        // the checked-out file: the driver is told, nothing is copied.
        m_status =
            flush_leaf_in(m_preserve_hijack ? KXA_INVAL_IN_CACHES : KXA_INVAL_NOT_IN_CACHES, KXA_INVAL_NOT_IN_DATABASE);
        return;
    }
    // The hijack is stored gone, a marker without a copy with it: the driver
    // may hold the name as absent, and a copy that then fails would not
    // tell it. The forget's failure comes first; the copy is made anyway.
    const tbs_status_t forgot =
        unhijacked == 0 ? flush_leaf_in(KXA_INVAL_IN_CACHES, KXA_INVAL_NOT_IN_DATABASE) : tbs_status_t(0);
    copy_viewpvt_file();
    // Set after the copy because copy_viewpvt_file writes m_status itself, and a copy that worked
    // would otherwise hide the failed forget.
    if (forgot != 0) m_status = forgot;
}

// Brings the cleartext of the checkout version into the cache and copies it from there to the
// object's path in the view. Needs m_obj_path and the object metadata from flush_after_change.
void KXAgent_Checkout::copy_viewpvt_file() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkout", "copy_viewpvt_file");
    if ((m_status = get_view()) != 0) return;
    // No listener is given, unlike in the background fetch: the file must be in the cache when the
    // call returns, because it is copied next.
    KXAgent_Cleartext cleartext(m_obj_vob_uuid, m_co_ver_oid, m_view->get_cltxt_cache_dir(), nullptr);
    int in_cache = 0;
    if ((m_status = cleartext.getcleartext(&in_cache)) != 0) {
        char id[KXA_ID_TEXT_SIZE];
        KXAgent_Util::oid_to_text(&m_obj_vob_uuid, &m_co_ver_oid, id);
        // The failure is printed as well as answered, with the version's id in both texts.
        imsg_print(IMSG_KIND_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FETCH, id);
        std::string text;
        m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_FETCH, id);
        m_status_message += cleartext.get_error_text();
        return;
    }
    const std::string& cache_path = cleartext.get_cache_path();
    // Creates the view-private file through the driver; a file already at
    // the path (a former hijacked copy) makes it fail.
    if (int error = viewfile_copy_in(cache_path.c_str(), m_obj_path.c_str(), false); error != 0) {
        m_status = KXA_ST_FAILURE;
        m_status_message += tbs_message(TBS_CMSG_REPLACE, m_obj_path.c_str(), cache_path.c_str(), strerror(error));
        return;
    }
    // The request or the view's own setting can ask for this; without either the file keeps the
    // times the copy gave it. The times are whole seconds, access before modification, so a stored
    // 12.7 s becomes 12.
    if (m_preserve_time || m_view->get_preserve_vob_mtime()) {
        const int64_t times[2] = {m_obj_vstat.fstat.atime.tv_sec, m_obj_vstat.fstat.mtime.tv_sec};
        if (int error = viewfile_utimes(m_obj_path.c_str(), times); error != 0) {
            // The copy is already in place here and stays, though the request is answered as
            // failed.
            m_status = KXA_ST_FAILURE;
            m_status_message += checkout_message(KXA_LIB_PRESERVE_TIME, m_obj_path.c_str(), strerror(error));
        }
    }
}

std::string& KXAgent_Checkout::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkout", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Checkin ---------------------------------------------------------------------------

KXAgent_Checkin::KXAgent_Checkin(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

// Unlike checkout, this accepts a null version oid. It means that no new version was made from the
// file, and checkin_path then adopts nothing.
void KXAgent_Checkin::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkin", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    auto refuse = [&](const char* why) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(4, "%s", why);
        m_status_message = parse_error_text();
    };
    parse_m_path(root, 1);
    if (m_status != 0) return;
    if (const char* why = read_ids(root, &m_replica_uuid, k_co_new_ver_oid, &m_new_ver_oid, "No new version oid",
                                   "Malformed new version oid"))
        refuse(why);
}

void KXAgent_Checkin::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkin", "process_request");
    parse_request();
    if (!may_go_on(&m_status, &m_status_message)) return;
    bool is_root = false;
    check_is_vobroot(&is_root);
    if (is_root) {
        checkin_vob_root();
    } else {
        checkin_path();
    }
}

// Ends the root's checkout in its element record, forgets the element and then has the root read
// again.
void KXAgent_Checkin::checkin_vob_root() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkin", "checkin_vob_root");
    bool done = false;
    // Only the call's status matters, not its answer: a root the view database does not know stops
    // the checkin before its record is changed.
    if ((m_status = get_parent_readdir_done(&done)) != 0) return;
    // A null oid ends the checkout recorded on the element.
    m_status = KXAgent_View_db_element::set_elem_co_ver_oid(m_parent_vob_uuid, &m_parent_vstat.elem_oid, &TBS_OID_NULL,
                                                            &m_status_message);
    if (m_status == 0) m_status = flush_parent_elem(KXA_INVAL_FLUSH);
    if (m_status != 0) return;
    // The root is read again whether or not it had been read completely.
    Walk walk(m_path, 0, &m_status_message);
    if ((m_status = walk.status) != 0) return;
    // The walk after the forget gives the database number of the version now selected. Its listing
    // is read in the background, so the answer does not wait for it.
    KXAgent_Metadata::readdir_in_background(&m_parent_vob_uuid, walk.lookup.get_obj_handle().dbid);
}

// Puts the bytes of the checked-in file into the cleartext cache under the new version, so that
// they need not be fetched again. It must run before checkin_path removes the view-private file,
// which is their source.
tbs_status_t KXAgent_Checkin::adopt_cleartext() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkin", "adopt_cleartext");
    if (tbs_status_t status = get_view(); status != 0) return status;
    KXAgent_Cleartext cleartext(m_replica_uuid, m_new_ver_oid, m_view->get_cltxt_cache_dir(), nullptr);
    // The checked-in file is presented by the driver only: its bytes are
    // taken out through it into a local file, which the cache adopts.
    std::string local = m_view->get_cltxt_cache_dir() + "/.checkin-XXXXXX";
    // mkstemp replaces the X's inside local's own buffer, so local then names the file it created.
    // Only that name is needed, as the copy works by path, and the descriptor is closed at once.
    const int fd = mkstemp(local.data());
    // errno is saved before close or another call can change it.
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    if (error == 0) error = viewfile_copy_out(m_obj_path.c_str(), local.c_str());
    if (error != 0) {
        m_status_message += tbs_message(TBS_CMSG_OP_FAILED_ARG, "fileutl_cp", m_obj_path.c_str(), strerror(error));
        // Without a descriptor no file was made, and there is nothing to remove.
        if (fd >= 0) KXAgent_Util::remove_or_warn(local);
        return KXA_ST_FAILURE;
    }
    const tbs_status_t status = cleartext.adopt(local);
    KXAgent_Util::remove_or_warn(local);  // copied into the cache, or already gone
    if (status != 0) m_status_message += cleartext.get_error_text();
    return status;
}

// Before the forget it takes what would be lost by it, the file's bytes or the answer whether the
// directory was read completely. After it the path is walked anew; a directory then has its
// checkout record cleared, and a file loses its view-private copy.
void KXAgent_Checkin::checkin_path() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkin", "checkin_path");
    tbs_status_t status = divide_path();
    if (status == 0) status = get_parent_metadata();
    if (status != 0) {
        m_status = forget_unread(status);
        return;
    }
    // The server has checked in: what fails before the forgets does not
    // skip them, and is the status.
    status = get_obj_metadata_db(nullptr);
    // A failed read leaves no element to forget, so just the name is. is_dir is then false, and
    // the non-zero status skips both steps that depend on it.
    if (status != 0) m_obj_vstat = view_vstat_t{};
    const bool is_dir = m_obj_vstat.fstat.type == TBS_FTYPE_DIR;
    if (status == 0 && !is_dir && !tbs_oid_eq(&m_new_ver_oid, &TBS_OID_NULL)) status = adopt_cleartext();
    bool done = false;
    // Asked before the forget, which also clears the database that holds the answer.
    if (status == 0 && is_dir) status = get_obj_readdir_done(&done);
    const tbs_status_t forgot = flush_metadata(KXA_INVAL_FLUSH);
    // The earlier failure comes before that of the forget, and either one ends the checkin with
    // the view-private file still in place.
    if ((m_status = status != 0 ? status : forgot) != 0) return;

    Walk walk(m_path, 0, &m_status_message);
    if ((m_status = walk.status) != 0) return;
    // The type is taken from the new walk, as the object was forgotten since the first read.
    if (walk.vstat.fstat.type == TBS_FTYPE_DIR) {
        m_status = KXAgent_View_db_element::set_elem_co_ver_oid(m_obj_vob_uuid, &walk.vstat.elem_oid, &TBS_OID_NULL,
                                                                &m_status_message);
        // A directory is read again only if its listing had been complete before; otherwise it is
        // left until someone reads it.
        if (m_status == 0 && done)
            KXAgent_Metadata::readdir_in_background(&m_obj_vob_uuid, walk.lookup.get_obj_handle().dbid);
        return;
    }
    // While the view-private copy exists, it hides the version that the view selects, so it has to
    // go once the checkin is done.
    if (int error = viewfile_remove(m_obj_path.c_str()); error != 0) {
        m_status = KXA_ST_FAILURE;
        m_status_message += tbs_message(TBS_CMSG_UNLINK_FILE, m_obj_path.c_str(), strerror(error));
        return;
    }
    // No version was adopted in this case, so the cache may lack the contents that the name now
    // shows.
    if (tbs_oid_eq(&m_new_ver_oid, &TBS_OID_NULL)) {
        if ((m_status = get_view()) != 0) return;
        // The walk above found the view-private copy; with it gone the name
        // shows the version the view selects, whose cleartext is wanted.
        std::string ignored;
        // The failure text goes to a string that is dropped: the checkin itself is done, and a
        // version that cannot be found for the early fetch is no error.
        Walk selected(m_path, 0, &ignored);
        if (selected.status == 0 && selected.vstat.fstat.type == TBS_FTYPE_REG)
            kxa_fetch_cleartext_in_background(m_view, m_obj_vob_uuid, selected.vstat.obj_oid);
        else
            trace.print(4, "No selected version to fetch: %d", static_cast<int>(selected.status));
    }
}

std::string& KXAgent_Checkin::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Checkin", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Uncheckout ------------------------------------------------------------------------

KXAgent_Uncheckout::KXAgent_Uncheckout(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "2";
}

void KXAgent_Uncheckout::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Uncheckout", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_m_path(root, 1);
    // The name-space element may be absent, and so may each list in it. When it is present, its
    // path must equal the m_path just parsed.
    if (m_status == 0) parse_namespace_items(root, 0, 0, 0, 0, 0);
}

void KXAgent_Uncheckout::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Uncheckout", "process_request");
    parse_request();
    if (!may_go_on(&m_status, &m_status_message)) return;
    bool is_root = false;
    check_is_vobroot(&is_root);
    if (is_root) {
        // A null oid ends the checkout on the root's own element, which the root test has put in
        // the m_parent members.
        m_status = KXAgent_View_db_element::set_elem_co_ver_oid(m_parent_vob_uuid, &m_parent_vstat.elem_oid,
                                                                &TBS_OID_NULL, &m_status_message);
        if (m_status == 0) m_status = flush_parent_elem(KXA_INVAL_UNCHECKOUT);
    } else {
        uncheckout_path();
    }
}

// The order is forget, walk, refresh, and the removed load rules last. Each step runs only after
// the one before it succeeded.
void KXAgent_Uncheckout::uncheckout_path() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Uncheckout", "uncheckout_path");
    if ((m_status = flush_after_change(KXA_INVAL_UNCHECKOUT)) != 0) return;
    if (tbs_status_t status = get_view(); status != 0) {
        trace.print(4, "get_view error");
        m_status = status;
        return;
    }

    // The path read again before the load rules the server took away go: a
    // read refused leaves them as they were.
    Walk walk(m_path, 0, &m_status_message);
    if ((m_status = walk.status) != 0) return;
    if (walk.vstat.fstat.type == TBS_FTYPE_DIR) {
        // Without its checkout the directory shows the version that the view selects, and its
        // entries can differ from those of the checked-out one. The listing is therefore read
        // again and the loaded files updated along with it.
        m_status = KXAgent_View_db_element::set_elem_co_ver_oid(m_obj_vob_uuid, &walk.vstat.elem_oid, &TBS_OID_NULL,
                                                                &m_status_message);
        if (m_status != 0) return;
        namespace_change_dir_update(m_obj_vob_uuid, walk.lookup.get_obj_handle().dbid, walk.lookup.get_vob_pathname(),
                                    1);
        if (m_status != 0) return;
    } else if (walk.vstat.fstat.type == TBS_FTYPE_REG && m_view != nullptr) {
        // The name now shows the selected version. Its cleartext is fetched ahead in the
        // background, and a failure there does not stop the uncheckout.
        kxa_fetch_cleartext_in_background(m_view, m_obj_vob_uuid, walk.vstat.obj_oid);
    }
    // Sets m_status itself. With no removed rules in the request it changes nothing, and the
    // status stays 0.
    clean_removed_load_rules();
}

std::string& KXAgent_Uncheckout::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Uncheckout", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Makers ----------------------------------------------------------------------------

KXAgent_AbstractOp* kxa_make_checkout(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    // Null when memory is short. Otherwise the new operation has taken over the parsed document,
    // and the caller gets a plain pointer that it has to own.
    return new (std::nothrow) KXAgent_Checkout(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_checkin(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Checkin(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_uncheckout(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Uncheckout(request, std::move(doc));
}
