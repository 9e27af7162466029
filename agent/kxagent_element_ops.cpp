// Elements made, moved and unnamed on the server, and merged directories:
// the view's caches, directories and view-private files follow.
#include "agent/kxagent_element_ops.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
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
#include "lib/ks/file/fileutl.h"
#include "lib/ks/str/pathname.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/metadata/ns_scoreboard.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_obj.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/cache/ns_vob.h"
#include "platform/viewfile.h"

namespace {

// Longest view-relative path.
constexpr size_t k_path_size = 1024;

// The two flag words, make-path and is-checked-out, are attributes of the mkelem-flags element;
// the other names are child elements of the request's root that are read for their text.
constexpr char k_replica_uuid[] = "replica-uuid";
constexpr char k_mkelem_flags[] = "mkelem-flags";
constexpr char k_make_path[] = "make-path";
constexpr char k_is_checked_out[] = "is-checked-out";
constexpr char k_new_ver_oid[] = "new-ver-oid";
constexpr char k_src_path[] = "src-path";
constexpr char k_dst_path[] = "dst-path";
constexpr char k_old_name[] = "old-name";
constexpr char k_new_name[] = "new-name";

// The second insert defaults to an empty string, so one call serves messages with one insert and
// with two.
std::string element_message(int index, const char* a, const char* b = "") {
    std::string text;
    return KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), index, a, b);
}

// Versions of directories and files, symbolic links, and the kind 8 objects:
// what an element's name can select.
bool is_vob_kind(vob_mtype_t mtype) {
    return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_FILE_VERSION || mtype == VOB_MTYPE_SLINK ||
           mtype == VOB_MTYPE_FILE_VERSION_2;
}

// Both separators count because the paths of a move are tested as they stand in the request.
// KXAgent_Move::process_request turns them to forward slashes only after the parse.
bool starts_with_separator(const std::string& text) { return !text.empty() && (text[0] == '/' || text[0] == '\\'); }

// The text of one child element taken out of root; empty when there is none.
std::string take_text(TvXmlElem* root, const char* name) {
    // A missing child and a child without text look the same to the caller. The parse methods rely
    // on this and refuse both with one test for an empty string.
    TvXmlElem* child = root->take_child(name);
    return child != nullptr ? child->get_text() : std::string();
}

// A regular file with a link, as the driver presents it.
bool is_linked_file(const std::string& view_path) {
    // A failed stat counts as no file, not as an error, so the callers then leave the path alone
    // without setting a status.
    viewfile_stat_t st{};
    return viewfile_stat(view_path.c_str(), true, &st) == 0 && st.is_regular && st.nlink != 0;
}

// Copies the bytes of the view-private file the walk found (at view_path)
// from its container in the view storage into a new file beside it (*local):
// 0, or 20001 when it has no container or the copy fails (error text
// appended).
tbs_status_t copy_container(const KXAgent_Metadata& walk, const std::string& storage, const std::string& view_path,
                            std::string* local, std::string* error_text) {
    // Zeroed so that a name nobody filled in can be told from a real one after the look-up.
    char name[PATH_MAX] = {};
    tbs_status_t status = 0;
    {
        // The name-space lock covers only the search for the object and its container name. It is
        // released before the copy, which may take long for a big file and needs nothing but the
        // two paths.
        ns_lock_guard hold;
        const tbs_uuid_t uuid = walk.get_vob_uuid();
        view_vob* vob = vob_find(&uuid, &status);
        // With no VOB the object is null too, and status keeps what vob_find reported. The object
        // is freed while the lock is still held.
        obj_entry* obj = vob != nullptr ? locate_dbid(vob, walk.get_obj_handle().dbid, 0, &status) : nullptr;
        if (obj != nullptr) {
            status = kesto_db_cltxt_name(obj, sizeof name, name);
            obj_free(obj);
        }
    }
    // Covers a look-up that reports no error yet yields no container name. Without it the copy
    // below would be tried on the storage directory itself, as the path would end after the slash.
    if (status == 0 && name[0] == '\0') status = TBS_ST_NOT_FOUND;
    std::string text;
    if (status != 0) {
        *error_text += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_ACCESS, view_path.c_str(),
                                            tbs_strerror(status));
        return KXA_ST_FAILURE;
    }
    // mkstemp writes the chosen name over the six X's in place, so from here on pattern is the
    // real path of the temporary file.
    std::string pattern = storage + "/.mkelem_XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        *error_text += element_message(KXA_LIB_TMP_FILE, storage.c_str(), strerror(errno));
        return KXA_ST_FAILURE;
    }
    // Only the reserved name is needed, as the copy works by path.
    close(fd);
    const std::string container = storage + "/" + name;
    // The message is built before the temporary file is removed, because the removal could change
    // errno. *local is set only on success, so after a failure the caller has no file to remove.
    if (fileutl_cp(container.c_str(), pattern.c_str(), FILEUTL_CP_MERGE) != 0) {
        *error_text += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_COPY, container.c_str(),
                                            pattern.c_str(), strerror(errno));
        KXAgent_Util::remove_or_warn(pattern);
        return KXA_ST_FAILURE;
    }
    *local = pattern;
    return 0;
}

}  // namespace

// ---- Shared steps --------------------------------------------------------------------------

KXAgent_ElementOp::KXAgent_ElementOp(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* class_name)
    : KXAgent_AbstractOp(request, std::move(doc)), m_class_name(class_name) {
    // Not `= "1"`: gcc 12 inlines that into a false -Wrestrict warning here.
    m_op_version.assign(1, '1');
}

// Returns nothing so that a parse method, itself void, can end with "return bad_request(...)". The
// reason goes to the trace alone; the message of the response is the general parse error text,
// which replaces what was there.
void KXAgent_ElementOp::bad_request(const KXAgent_Trace& trace, const char* why) {
    m_status = KXA_ST_BAD_REQUEST;
    trace.print(4, "%s", why);
    m_status_message = parse_error_text();
}

// True means that the caller has to return, with status and message already set. The operations
// ask after the parse and before they forget or change anything, so a refusal leaves the view as
// it was.
bool KXAgent_ElementOp::refused_offline() {
    if (KXAgent_Server::is_online()) return false;
    m_status = KXA_ST_OFFLINE;
    std::string text;
    m_status_message += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_OFFLINE);
    return true;
}

std::string& KXAgent_ElementOp::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, m_class_name, "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Mkelem ---------------------------------------------------------------------------------

KXAgent_Mkelem::KXAgent_Mkelem(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_ElementOp(request, std::move(doc), "KXAgent_Mkelem") {}

// The outcome is in m_status, which the caller has to test. Members are filled as the request is
// read, so after a refusal the earlier ones already hold values.
void KXAgent_Mkelem::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_m_path(root, 1);
    if (m_status != 0) return;
    const std::string uuid = take_text(root, k_replica_uuid);
    if (uuid.empty()) return bad_request(trace, "No replica uuid");
    if (tbs_str_to_uuid(uuid.c_str(), &m_replica_uuid) != 0) return bad_request(trace, "Malformed replica uuid");
    TvXmlElem* flags = root->take_child(k_mkelem_flags);
    if (flags == nullptr) return bad_request(trace, "No mkelem flags");
    m_make_path = KXAgent_Util::string_to_bool(flags->get_attr(k_make_path));
    m_is_checked_out = KXAgent_Util::string_to_bool(flags->get_attr(k_is_checked_out));
    // The text is required, but a null oid is not refused here. take_view_private_file then
    // removes the view-private file without adopting its bytes as cleartext.
    const std::string oid = take_text(root, k_new_ver_oid);
    if (oid.empty()) return bad_request(trace, "No new version oid");
    if (tbs_str_to_oid(oid.c_str(), &m_new_ver_oid) != 0) return bad_request(trace, "Malformed new version oid");
}

// Uses m_view and m_obj_path, so get_view and divide_path must have succeeded before; both uses in
// make_element keep to that order. When no absolute path can be made within the buffer, the
// stripped path is used as it is.
std::string KXAgent_Mkelem::view_relative_path() {
    const std::string stripped = m_view->strip_view_root(m_obj_path);
    char buffer[k_path_size] = {};
    std::string out =
        fileutl_make_abs_pn(buffer, sizeof buffer, stripped.c_str(), "/") != nullptr ? std::string(buffer) : stripped;
    KXAgent_Util::to_forward_slashes(out);
    return out;
}

// False has two meanings: the object is view-private, or the walk failed, in which case m_status
// and the message are set as well.
bool KXAgent_Mkelem::is_version_controlled(const std::string& path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem", "is_version_controlled");
    KXAgent_Metadata walk(path, path, 0);
    const tbs_status_t status = walk.run();
    if (status != 0) {
        m_status_message += walk.get_error_text();
        m_status = status;
        return false;
    }
    kesto_vstat_t attrs{};
    walk.get_kesto_vstat(&attrs);
    // A checked-out or hijacked object counts whatever its mtype says; the kind decides only for
    // the rest.
    const bool controlled = attrs.checked_out != 0 || walk.is_hijacked() || is_vob_kind(attrs.vstat.mtype);
    trace.print(4, "%s is %sversion controlled (mtype %d)", path.c_str(), controlled ? "" : "not ",
                static_cast<int>(attrs.vstat.mtype));
    return controlled;
}

// Looks the leaf up in its parent directory and fills m_obj_vstat. It needs the members that
// divide_path and get_parent_metadata set, and *dir_dbid receives the parent directory's dbid,
// which adopt_path passes on to the adoption. m_obj_vstat is changed only on success.
tbs_status_t KXAgent_Mkelem::get_obj_metadata_vob(uint32_t* dir_dbid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem", "get_obj_metadata_vob");
    if (!KXAgent_View_db::obj_oid_to_dbid(&m_parent_vstat.obj_oid, &m_parent_vob_uuid, dir_dbid)) {
        m_status_message += element_message(KXA_LIB_PARENT_DBID, m_parent_path.c_str());
        return KXA_ST_FAILURE;
    }
    // The object is taken to be in its parent's VOB. That would not hold for a VOB root, which
    // adopt_path turns away before it calls this.
    m_obj_vob_uuid = m_parent_vob_uuid;
    // The look-up gets the address of a copy, so *dir_dbid stays the value found above whatever
    // the look-up writes.
    uint32_t dir = *dir_dbid;
    uint32_t dir_elem = 0;
    uint32_t elem_dbid = 0;
    uint32_t obj_dbid = 0;
    kesto_vstat_t attrs{};
    tbs_status_t status = 0;
    {
        // The look-up may store what the server tells into the view database.
        ns_lock_guard hold;
        status = KXAgent_Metadata::lookup_obj(&m_parent_vob_uuid, &dir, &dir_elem, m_leaf.c_str(), &elem_dbid,
                                              &obj_dbid, &attrs);
    }
    if (status != 0) {
        std::string error;
        KXAgent_Util::format(error, "Error %ld", static_cast<long>(status));
        m_status_message += element_message(KXA_LIB_LOOKUP_PATH, m_obj_path.c_str(), error.c_str());
        return status;
    }
    m_obj_vstat = attrs.vstat;
    return 0;
}

// Makes a view-private directory the cover of the element that now has its name. It overwrites
// m_path and the members derived from it, which is why make_element restores the path afterwards.
// The result is 0 also for an object that is not a directory, and when the adoption is stored but
// the driver could not be told; that second failure waits in m_adopt_forgot.
tbs_status_t KXAgent_Mkelem::adopt_path(const std::string& path) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem", "adopt_path");
    trace.print(3, "Adopting %s", path.c_str());
    m_path = path;
    if (tbs_status_t status = divide_path(); status != 0) return status;
    bool is_root = false;
    check_is_vobroot(&is_root);
    if (is_root) {
        trace.print(4, "cannot adopt VOB root");
        return KXA_ST_INTERNAL;
    }
    if (tbs_status_t status = get_parent_metadata(); status != 0) return status;
    uint32_t dir_dbid = 0;
    if (tbs_status_t status = get_obj_metadata_vob(&dir_dbid); status != 0) return status;
    // Can be met for the requested object itself: make_element puts its path on the list in the
    // make-path case before its type is known. A file needs no cover, so this is success.
    if (m_obj_vstat.fstat.type != TBS_FTYPE_DIR) {
        trace.print(4, "Not adopting non-directory %s", m_obj_path.c_str());
        return 0;
    }
    trace.print(4, "Adopting %s as cover for element %s", m_obj_path.c_str(),
                tbs_oid_text(m_obj_vstat.elem_oid).c_str());
    const tbs_status_t status = ns_adopt_cover_dir(&m_parent_vob_uuid, dir_dbid, m_leaf.c_str(), &m_obj_vstat.elem_oid);
    if (status != 0) {
        m_status_message += element_message(KXA_LIB_ADOPT_DIR, m_obj_path.c_str(), tbs_strerror(status));
        return KXAgent_Util::map_status(status);
    }
    // Recorded as soon as the adoption is stored, so the path is listed even when the forget below
    // fails.
    m_adopted.push_back(path);
    // Stored: the driver, which may hold the name as the view-private
    // directory, is told; a failed forget leaves the adoption standing.
    if (tbs_status_t forgot = flush_leaf_in(KXA_INVAL_IN_CACHES, KXA_INVAL_NOT_IN_DATABASE);
        forgot != 0 && m_adopt_forgot == 0) {
        m_adopt_forgot = forgot;
    }
    return 0;
}

// view_path names the file for the driver, rel the same file for the name-space walk. *done tells
// make_element to stop: it is true after any failure, with m_status set, and after the file's
// bytes became the cached cleartext. It stays false when there is no such file, or when the file
// was removed without being adopted; the caller then goes on to fetch the cleartext.
void KXAgent_Mkelem::take_view_private_file(const std::string& view_path, const std::string& rel, bool* done) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem", "take_view_private_file");
    *done = false;
    if (!is_linked_file(view_path)) return;
    bool adopted = false;
    if (!tbs_oid_eq(&m_new_ver_oid, &TBS_OID_NULL)) {
        trace.print(4, "adopting cleartext from '%s' for ver oid %s", view_path.c_str(),
                    tbs_oid_text(m_new_ver_oid).c_str());
        if (tbs_status_t status = get_view(); status != 0) {
            m_status = status;
            *done = true;
            return;
        }
        // The driver presents the file; its bytes are in the container the
        // view storage keeps for it, which the cache copies from a local
        // file of its own.
        KXAgent_Metadata walk(rel, rel, 0);
        // Filled only when copy_container succeeds, so only the branch below has a temporary file
        // to remove, and it does so whether or not the cache took the bytes.
        std::string local;
        tbs_status_t status = walk.run();
        if (status != 0) m_status_message += walk.get_error_text();
        if (status == 0)
            status = copy_container(walk, m_view->get_storage_location(), view_path, &local, &m_status_message);
        if (status == 0) {
            KXAgent_Cleartext cleartext(m_replica_uuid, m_new_ver_oid, m_view->get_cltxt_cache_dir(), nullptr);
            status = cleartext.adopt(local);
            if (status != 0) m_status_message += cleartext.get_error_text();
            KXAgent_Util::remove_or_warn(local);
        }
        // Returns before the removal below, so bytes that did not reach the cache are still in the
        // view-private file.
        if (status != 0) {
            m_status = status;
            *done = true;
            return;
        }
        adopted = true;
    }
    // Last on purpose: the file may go only once its bytes are in the cache, or when there is no
    // version to keep them for. The call returns the error number itself, so errno is not
    // consulted.
    if (const int error = viewfile_remove(view_path.c_str()); error != 0) {
        std::string text;
        m_status_message += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REMOVE,
                                                 view_path.c_str(), strerror(error));
        m_status = KXA_ST_FAILURE;
        *done = true;
        return;
    }
    *done = adopted;
}

// The lists and the kept failure are reset first, so they describe this run alone.
void KXAgent_Mkelem::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem", "process_request");
    m_flushed.clear();
    m_adopted.clear();
    m_adopt_forgot = 0;
    make_element();
    // The steps after a failed forget still run; it came first.
    if (m_adopt_forgot != 0) m_status = m_adopt_forgot;
}

// Works in two phases: names and directory elements are forgotten first, then covers are adopted
// and the new element is looked up and its text provided. The order matters, as the later look-ups
// should meet what the server has now and not the old cached names. m_path, m_leaf and the parent
// members are working storage that each step sets anew for the path it handles.
void KXAgent_Mkelem::make_element() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkelem", "make_element");
    parse_request();
    if (m_status != 0) return;
    if (refused_offline()) return;

    // 1. The path, kept for after the ancestors have been handled.
    if (tbs_status_t status = divide_path(); status != 0) {
        m_status = status;
        return;
    }
    // The loops below overwrite the members these copies are taken from. The path serves steps 6
    // and 9, the object path step 9 and the parent directory step 7.
    const std::string saved_path = m_path;
    const std::string saved_obj_path = m_obj_path;
    const std::string saved_parent_dir = m_parent_dir;
    std::vector<std::string> flush;
    std::deque<std::string> adopt;
    bool parent_read = false;

    if (m_make_path) {
        // 2. Every view-private ancestor up to the first element, leaf first.
        if (tbs_status_t status = get_view(); status != 0) {
            m_status = status;
            return;
        }
        // Example: for /vobs/p/a/b/f with /vobs/p the first version-controlled ancestor, both
        // lists become /vobs/p/a/b/f, /vobs/p/a/b, /vobs/p/a. The size test ends the climb at "/".
        // If the object itself is already version controlled, both lists stay empty.
        for (std::string path = view_relative_path(); path.size() > 1 && !is_version_controlled(path);
             path = KXAgent_Util::parent_path(path)) {
            flush.push_back(path);
            adopt.push_back(path);
        }
        // A name whose forget fails does not keep the others from theirs.
        tbs_status_t forgot = 0;
        for (const std::string& path : flush) {
            trace.print(4, "Flushing name %s", path.c_str());
            m_path = path;
            bool is_root = false;
            check_is_vobroot(&is_root);
            // The parent members keep the values of the name handled before. In the example above
            // the last name handled is /vobs/p/a, so they describe /vobs/p, the directory element
            // that step 4 forgets.
            if (is_root) break;
            tbs_status_t status = divide_path();
            if (status == 0) status = get_parent_metadata();
            if (status != 0) {
                // The names left and the directory element cannot be known.
                (void)forget_unread(status);
                // An earlier failed forget outranks the failed read, in keeping with the rule that
                // the first failure is reported.
                m_status = forgot != 0 ? forgot : status;
                return;
            }
            if (status = flush_obj_leaf(KXA_INVAL_MKELEM); status != 0) {
                if (forgot == 0) forgot = status;
                // A name that could not be forgotten is left out of m_flushed, which lists only
                // the names that were.
                continue;
            }
            m_flushed.push_back(path);
        }
        m_status = forgot;
    } else {
        // 3. The object alone.
        tbs_status_t status = get_parent_metadata();
        if (status != 0) {
            m_status = forget_unread(status);
            return;
        }
        // The name and its directory need only the parent: a read after it
        // that fails does not skip them, and is the status.
        status = get_obj_metadata_tavo();
        if (status == 0) status = get_parent_readdir_done(&parent_read);
        if (m_status = flush_obj_leaf(KXA_INVAL_MKELEM); m_status == 0) m_flushed.push_back(m_path);
        // The name has been forgotten above, and its directory must follow before the return. The
        // result of that forget is dropped because the failed read is what gets reported, even
        // over a failed forget of the name.
        if (status != 0) {
            (void)flush_parent_elem(KXA_INVAL_MKELEM);
            m_status = status;
            return;
        }
        // Only a directory can be a cover. The view is needed first because view_relative_path
        // strips the view root.
        if (m_obj_vstat.fstat.type == TBS_FTYPE_DIR) {
            if (status = get_view(); status != 0) {
                m_status = status;
                return;
            }
            adopt.push_back(view_relative_path());
        }
    }

    // 4. The directory that holds the new elements, whatever the names'
    // forgets gave.
    trace.print(4, "Flushing element %s", tbs_oid_text(m_parent_vstat.elem_oid).c_str());
    // Set aside because the next line overwrites m_status. The directory is forgotten in any case,
    // but a failure of the names takes precedence over one of the directory, and either ends the
    // operation before anything is adopted.
    const tbs_status_t names = m_status;
    m_status = flush_parent_elem(KXA_INVAL_MKELEM);
    if (names != 0) m_status = names;
    if (m_status != 0) return;

    // 5. Ancestors before their children.
    const bool adopted_any = !adopt.empty();
    // The lists run from leaf to ancestor, so taking from the back gives /vobs/p/a, then
    // /vobs/p/a/b, then the object. Each adoption looks its name up in the parent directory, which
    // has to be the element's directory by then. A failure stops here, and the adoptions already
    // stored remain.
    while (!adopt.empty()) {
        if (tbs_status_t status = adopt_path(adopt.back()); status != 0) {
            m_status = status;
            return;
        }
        adopt.pop_back();
    }

    // 6. The new element's metadata. The adoptions leave the parent's
    // metadata behind, the object's own last; when make path found nothing
    // to adopt, the parent has not been looked up yet.
    m_path = saved_path;
    // Derives the leaf and the parent paths again from the restored path. Without make path the
    // parent was read in step 3, so it is not read again here.
    tbs_status_t status = divide_path();
    if (status == 0 && m_make_path && !adopted_any) status = get_parent_metadata();
    uint32_t dir_dbid = 0;
    if (status == 0) status = get_obj_metadata_vob(&dir_dbid);
    if (status != 0) {
        m_status = status;
        return;
    }

    // 7. The parent directory's entries read again in the background.
    if (m_make_path) {
        // With make path the entries are read again in every case; otherwise only if step 3
        // reported the parent's entries as read.
        KXAgent_Metadata walk(saved_parent_dir, saved_parent_dir, 1);
        if (status = walk.run(); status != 0) {
            m_status_message += walk.get_error_text();
            m_status = status;
            return;
        }
        const tbs_uuid_t uuid = walk.get_vob_uuid();
        KXAgent_Metadata::readdir_in_background(&uuid, walk.get_obj_handle().dbid);
    } else if (parent_read) {
        KXAgent_Metadata::readdir_in_background_oid(m_parent_vob_uuid, m_parent_vstat.obj_oid);
    }

    // 8. A checked-out element keeps its view-private file.
    if (m_is_checked_out) return;

    // 9. The view-private file becomes the version's cleartext, or goes.
    bool done = false;
    take_view_private_file(saved_obj_path, saved_path, &done);
    if (done) return;

    // 10. The version's cleartext fetched in the background.
    if (status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    // The version fetched is the one the look-up in step 6 selected, not the oid from the request.
    // Only regular files have cleartext to fetch.
    if (m_obj_vstat.fstat.type == TBS_FTYPE_REG) {
        KXAgent_Cleartext fetch(m_replica_uuid, m_obj_vstat.obj_oid, m_view->get_cltxt_cache_dir(),
                                new (std::nothrow) KXAgent_Mkelem_BG_Cleartext);
        int in_cache = 0;
        // The result is traced and never put into m_status: the element exists by now, and a fetch
        // that could not be started does not make the operation fail.
        const tbs_status_t fetched = fetch.getcleartext(&in_cache);
        trace.print(4, "Background cleartext of %s: %d (cached %d)", tbs_oid_text(m_obj_vstat.obj_oid).c_str(),
                    static_cast<int>(fetched), in_cache);
    }
}

// ---- Move -----------------------------------------------------------------------------------

KXAgent_Move::KXAgent_Move(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_ElementOp(request, std::move(doc), "KXAgent_Move") {}

// The directories must be absolute and the names single components, because process_request joins
// them with plain string addition. Each value is tested as soon as it is read, so the first fault
// found decides the refusal.
void KXAgent_Move::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Move", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    m_src_path = take_text(root, k_src_path);
    if (m_src_path.empty()) return bad_request(trace, "No source path");
    if (!starts_with_separator(m_src_path)) return bad_request(trace, "Source path not absolute");
    if (refuse_named(m_src_path, kxa_named_t::absolute_path)) return;
    m_dst_path = take_text(root, k_dst_path);
    if (m_dst_path.empty()) return bad_request(trace, "No destination path");
    if (!starts_with_separator(m_dst_path)) return bad_request(trace, "Destination path not absolute");
    if (refuse_named(m_dst_path, kxa_named_t::absolute_path)) return;
    m_old_name = take_text(root, k_old_name);
    if (m_old_name.empty()) return bad_request(trace, "No old name");
    if (KXAgent_Util::has_separator(m_old_name)) return bad_request(trace, "Old name contains path separator");
    if (refuse_named(m_old_name, kxa_named_t::name)) return;
    m_new_name = take_text(root, k_new_name);
    if (m_new_name.empty()) return bad_request(trace, "No new name");
    if (KXAgent_Util::has_separator(m_new_name)) return bad_request(trace, "New name contains path separator");
    if (refuse_named(m_new_name, kxa_named_t::name)) return;
    parse_namespace_items(root, 0, 1, 0, 0, 0);
    if (m_status != 0) return;
    // The request may not bring leaves of its own. process_request adds the one new leaf itself,
    // from the new name.
    if (!m_removed_leaves.empty() || !m_new_leaves.empty()) {
        return bad_request(trace, "Improper new/removed leaves");
    }
}

// Handles the old name's directory completely before the new one's, since both use the same parent
// members. For x in /vobs/p/a moved to y in /vobs/p/b the forgets run x, a, y, b; within one
// directory they run x, y and then the directory once.
void KXAgent_Move::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Move", "process_request");
    parse_request();
    if (m_status != 0) return;
    if (refused_offline()) return;

    // 1. The old name's directory.
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    // Has to come before the two paths are compared, or \vobs\p and /vobs/p would pass for
    // different directories.
    KXAgent_Util::to_forward_slashes(m_src_path);
    KXAgent_Util::to_forward_slashes(m_dst_path);
    const std::string root = m_view->get_view_root();
    // The request gives directory and name apart, so the members are set directly instead of
    // through divide_path.
    m_parent_path = root + m_src_path;
    m_obj_path = m_parent_path + "/" + m_old_name;
    if (tbs_status_t status = get_parent_metadata(); status != 0) {
        m_status = forget_unread(status);
        return;
    }
    // 2-4. The old name, the new one and their directories, each whatever
    // the one before gave. The directories read again below tell the driver
    // of names gone only: a new name whose forget failed could still be
    // answered as absent, so the first failure is the status at the end.
    const bool same_dir = m_src_path == m_dst_path;
    m_leaf = m_old_name;
    tbs_status_t forgot = flush_obj_leaf(KXA_INVAL_MOVE);
    // Keeps the earliest failure while the later forgets still run.
    auto keep_first = [&forgot](tbs_status_t status) {
        if (forgot == 0) forgot = status;
    };
    if (!same_dir) {
        keep_first(flush_parent_elem(KXA_INVAL_MOVE));
        m_parent_path = root + m_dst_path;
        m_obj_path = m_parent_path + "/" + m_new_name;
        // Replaces the parent members with the destination's, so the source directory must have
        // been forgotten before this point.
        if (tbs_status_t status = get_parent_metadata(); status != 0) {
            m_status = forget_unread(status);
            return;
        }
    }
    m_leaf = m_new_name;
    keep_first(flush_obj_leaf(KXA_INVAL_MOVE));
    keep_first(flush_parent_elem(KXA_INVAL_MOVE));

    // 6-7. The directories read again, before the load rules the move took
    // away go (5): a read refused leaves them as they were.
    KXAgent_Metadata source(m_src_path, m_src_path, 1);
    if (tbs_status_t status = source.run(); status != 0) {
        m_status_message += source.get_error_text();
        m_status = status;
        return;
    }
    if (same_dir) {
        namespace_change_dir_update(m_parent_vob_uuid, source.get_obj_handle().dbid,
                                    source.get_vob_pathname() + "/" + m_new_name, 1);
    } else {
        // The entries themselves are not used afterwards; what counts here is that the read
        // succeeds.
        std::vector<kxa_sub_ver_entry> entries;
        if (tbs_status_t status =
                KXAgent_Metadata::readdir_obj(&m_parent_vob_uuid, source.get_obj_handle().dbid, &entries);
            status != 0) {
            m_status_message += element_message(KXA_LIB_READDIR_MOVE, m_src_path.c_str());
            m_status = status;
            return;
        }
        KXAgent_Metadata destination(m_dst_path, m_dst_path, 1);
        if (tbs_status_t status = destination.run(); status != 0) {
            m_status_message += destination.get_error_text();
            m_status = status;
            return;
        }
        namespace_change_dir_update(m_parent_vob_uuid, destination.get_obj_handle().dbid,
                                    destination.get_vob_pathname() + "/" + m_new_name, 1);
    }
    // The directory update leaves its outcome in m_status. The load rules are touched only when
    // that is 0, because the second operand is not evaluated otherwise.
    if (m_status != 0 || clean_removed_load_rules() != 0) return;
    // Recorded before the forgets are judged, so the new name is on the list even when one of them
    // failed.
    m_new_leaves.push_back(m_new_name);
    // After a failed forget the view-private file stays under its old name; it is renamed only
    // when both names and their directories were forgotten.
    if (m_status = forgot; m_status != 0) return;

    // 8. A view-private file under the old name (checked out or hijacked)
    // goes where the element now is.
    const std::string old_path = root + m_src_path + "/" + m_old_name;
    const std::string new_path = root + m_dst_path + "/" + m_new_name;
    // Having no view-private file is the normal case for an element that is neither checked out
    // nor hijacked, and ends the operation with success.
    if (!is_linked_file(old_path)) return;
    if (const int error = viewfile_rename(old_path.c_str(), new_path.c_str(), true); error != 0) {
        std::string text;
        m_status_message += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_RENAME, old_path.c_str(),
                                                 new_path.c_str(), strerror(error));
        m_status = KXA_ST_FAILURE;
    }
}

// ---- Rmname ---------------------------------------------------------------------------------

KXAgent_Rmname::KXAgent_Rmname(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_ElementOp(request, std::move(doc), "KXAgent_Rmname") {}

void KXAgent_Rmname::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Rmname", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_namespace_items(root, 1, 1, 0, 1, 0);
    if (m_status != 0) return;
    // process_request takes the front of this list without a test of its own, so exactly one leaf
    // must be there.
    if (m_removed_leaves.size() != 1) return bad_request(trace, "Invalid list of removed leaves (not 1)");
    if (!m_new_leaves.empty()) return bad_request(trace, "Invalid list of new leaves (not 0)");
}

void KXAgent_Rmname::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Rmname", "process_request");
    parse_request();
    if (m_status != 0) return;
    if (refused_offline()) return;

    // 1. The removed name.
    tbs_status_t status = get_view();
    if (status == 0) {
        // Here m_path is the directory and not the object, so it becomes the parent as it is. With
        // m_path /vobs/p/a and the removed leaf x, the object path is the view root followed by
        // /vobs/p/a/x.
        m_parent_dir = m_path;
        m_leaf = m_removed_leaves.front();
        m_parent_path = m_view->get_view_root() + m_parent_dir;
        m_obj_path = m_parent_path + "/" + m_leaf;
        status = get_parent_metadata();
    }
    if (status != 0) {
        m_status = forget_unread(status);
        return;
    }
    // The server has removed the name: the forgets need only its directory,
    // and run whatever the read of the name's record gives.
    const tbs_status_t read = get_obj_metadata_db(nullptr);
    status = flush_obj_leaf(KXA_INVAL_RMNAME);
    // 2. Its directory, whatever the name's forget gave.
    trace.print(4, "Flushing element %s", tbs_oid_text(m_parent_vstat.elem_oid).c_str());
    const tbs_status_t dir = flush_parent_elem(KXA_INVAL_RMNAME);
    // By now the read and both forgets have run. The status is that of the first of them that
    // failed, in the order they ran.
    if (m_status = read != 0 ? read : status != 0 ? status : dir; m_status != 0) return;
    // 4. The directory read again, then (3) the load rules go: a read
    // refused leaves them as they were.
    KXAgent_Metadata walk(m_path, m_path, 1);
    if (walk.run() == 0) {
        namespace_change_dir_update(walk.get_vob_uuid(), walk.get_obj_handle().dbid, walk.get_vob_pathname(), 0);
    }
    if (m_status == 0) clean_removed_load_rules();
}

// ---- MergeDirectory ---------------------------------------------------------------------------

KXAgent_MergeDirectory::KXAgent_MergeDirectory(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_ElementOp(request, std::move(doc), "KXAgent_MergeDirectory") {}

void KXAgent_MergeDirectory::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_MergeDirectory", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_namespace_items(root, 1, 1, 0, 0, 0);
}

void KXAgent_MergeDirectory::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_MergeDirectory", "process_request");
    parse_request();
    if (m_status != 0) return;
    if (refused_offline()) return;

    // 1-2. The directory's element; a VOB root stands in for its own parent.
    bool is_root = false;
    check_is_vobroot(&is_root);
    tbs_status_t status = 0;
    if (!is_root) {
        status = get_view();
        if (status == 0) {
            // The merged directory itself is put in the parent's place, so that
            // get_parent_metadata and flush_parent_elem work on its element and not on that of the
            // directory above it.
            m_parent_path = m_view->get_view_root() + m_path;
            status = get_parent_metadata();
        }
        if (status == 0) trace.print(4, "Flushing element %s", tbs_oid_text(m_parent_vstat.elem_oid).c_str());
    }
    if (status == 0) status = flush_parent_elem(KXA_INVAL_UNCHECKOUT);
    if (status != 0) {
        m_status = status;
        return;
    }
    // 4. The directory read again, then (3) the load rules go: a read
    // refused leaves them as they were.
    KXAgent_Metadata walk(m_path, m_path, 0);
    if (walk.run() == 0) {
        namespace_change_dir_update(walk.get_vob_uuid(), walk.get_obj_handle().dbid, walk.get_vob_pathname(), 1);
    }
    if (m_status == 0) clean_removed_load_rules();
}

// ---- Makers -----------------------------------------------------------------------------------

KXAgent_AbstractOp* kxa_make_mkelem(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    // Null when there is no memory for the object; the document is then freed with the doc
    // parameter. Otherwise the operation takes over the document, and the caller owns the
    // operation. The unnamed last parameter is not used by any of the four makers.
    return new (std::nothrow) KXAgent_Mkelem(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_move(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Move(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_rmname(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Rmname(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_mergedirectory(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                            const std::string&) {
    return new (std::nothrow) KXAgent_MergeDirectory(request, std::move(doc));
}
