// Hijack and unhijack of a loaded file.
#include "agent/kxagent_hijack_ops.h"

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
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/ops/ns_rpc.h"
#include "platform/viewfile.h"

namespace {

// Turns a loaded file into a locally writable hijacked one, and back. Both operations look the
// path up, change the mark on the name through the parent directory's handle, and then have the
// caches and the driver forget the name. Hijack gets the cleartext before it sets the mark and
// copies it in after the forget; Unhijack ends with a new look-up instead. Each step reports
// through m_status and appends its text to m_status_message, and the order of the steps decides
// what is left behind when one fails.
std::string hijack_message(int index, const char* arg1 = nullptr, const char* arg2 = nullptr) {
    std::string out;
    return KXAgent_Util::format(out, _kxa_lib_lib_msg_table_adr(), index, arg1, arg2);
}

// The kinds of a version-controlled object that may be hijacked.
bool is_hijackable_kind(vob_mtype_t mtype) {
    // Directory versions and symbolic links pass here although only plain files can be hijacked.
    // The later test of the file type refuses them, so a directory is reported as not a file
    // instead of as not versioned.
    return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_FILE_VERSION || mtype == VOB_MTYPE_SLINK ||
           mtype == VOB_MTYPE_FILE_VERSION_2;
}

}  // namespace

// ---- Hijack ----------------------------------------------------------------------------

KXAgent_Hijack::KXAgent_Hijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_Hijack::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Hijack", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root != nullptr) parse_m_path(root, 1);
}

void KXAgent_Hijack::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Hijack", "process_request");
    parse_request();
    if (m_status != 0) return;

    // The look-up object has to live until the mark is set, because the parent directory's handle
    // is taken from it further down.
    KXAgent_Metadata lookup(m_path, m_path, 0);
    kesto_vstat_t found{};
    m_status = lookup.run();
    if (m_status == 0) m_status = lookup.get_kesto_vstat(&found);
    if (m_status != 0) {
        m_status_message += lookup.get_error_text();
        return;
    }
    const bool hijacked = lookup.is_hijacked();
    int refusal = -1;
    // The first matching reason wins: a checked-out directory is refused as checked out, not as no
    // file. A name that is already hijacked skips the test of the kind but must still be a regular
    // file. The start value -1 means no refusal, so any message index from 0 up can stand for one.
    if (found.checked_out != 0) {
        refusal = KXA_LIB_HIJACK_CHECKED_OUT;
    } else if (!hijacked && !is_hijackable_kind(found.vstat.mtype)) {
        refusal = KXA_LIB_HIJACK_NOT_VERSIONED;
    } else if (found.vstat.fstat.type != TBS_FTYPE_REG) {
        refusal = KXA_LIB_HIJACK_NOT_FILE;
    }
    if (refusal >= 0) {
        m_status = KXA_ST_FAILURE;
        m_status_message += hijack_message(refusal, m_path.c_str());
        return;
    }
    // m_obj_path and m_leaf are used only after this split has succeeded.
    if ((m_status = divide_path()) != 0) return;

    if (hijacked) {
        // Already taken over: only its times move on.
        if (int error = viewfile_utimes(m_obj_path.c_str(), nullptr); error != 0) {
            m_status = KXA_ST_FAILURE;
            m_status_message += hijack_message(KXA_LIB_PRESERVE_TIME, m_obj_path.c_str(), strerror(error));
        }
        // Leaving here keeps the contents of the hijacked file. The steps below would set the mark
        // again and try to copy the version's cleartext to the same path.
        return;
    }

    // The chain stops at the first failure and leaves its status in m_status. The steps below need
    // the object's VOB uuid and vstat.
    if ((m_status = get_parent_metadata()) != 0 || (m_status = get_obj_metadata_tavo()) != 0) return;
    if ((m_status = get_view()) != 0) return;
    KXAgent_Cleartext cleartext(m_obj_vob_uuid, m_obj_vstat.obj_oid, m_view->get_cltxt_cache_dir(), nullptr);
    int in_cache = 0;
    // The cleartext must be at hand before the mark is set. If it cannot be had, the operation
    // ends with the name unmarked and the VOB version still visible.
    if ((m_status = cleartext.getcleartext(&in_cache)) != 0) {
        m_status_message += hijack_message(KXA_LIB_NO_CLEARTEXT, m_path.c_str());
        if (!cleartext.get_cache_path().empty()) {
            if (!KXAgent_Server::is_online()) m_status_message += hijack_message(KXA_LIB_OFFLINE);
            m_status_message += hijack_message(KXA_LIB_FETCH, cleartext.get_cache_path().c_str());
        }
        m_status_message += "\n" + cleartext.get_error_text();
        return;
    }

    view_fhandle_t parent_fh = lookup.get_dir_handle();
    if (tbs_status_t status = ns_hijack_by_fh(&parent_fh, m_leaf.c_str(), &m_obj_vstat); status != 0) {
        // The client gets the mapped status, while the message text is made from the unmapped one.
        m_status = KXAgent_Util::map_status(status);
        m_status_message += hijack_message(KXA_LIB_HIJACK_FAILED, m_path.c_str(), tbs_strerror(status));
        return;
    }
    // The mark is stored: a driver that was not told keeps answering the
    // VOB version, so its failure is the status (the copy is made all the
    // same).
    m_status = flush_leaf_in(KXA_INVAL_NOT_IN_CACHES, KXA_INVAL_NOT_IN_DATABASE);
    // The name has no object now: the copy creates the hijacked file as a
    // view-private file through the driver, replacing nothing.
    const std::string& cache_path = cleartext.get_cache_path();
    if (int error = viewfile_copy_in(cache_path.c_str(), m_obj_path.c_str(), false); error != 0) {
        // A failed forget keeps its status even when the copy fails too; the copy's error then
        // shows only in the message text.
        if (m_status == 0) m_status = KXA_ST_FAILURE;
        std::string text;
        m_status_message += KXAgent_Util::format(text, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_REPLACE,
                                                 m_obj_path.c_str(), cache_path.c_str(), strerror(error));
    }
}

std::string& KXAgent_Hijack::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Hijack", "get_response");
    TvXmlDoc doc;
    // Hijack adds no elements of its own between the start and the end of the response.
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Unhijack --------------------------------------------------------------------------

KXAgent_Unhijack::KXAgent_Unhijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

void KXAgent_Unhijack::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Unhijack", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_m_path(root, 1);
    trace.print(4, "Unhijack request for \"%s\"", m_path.c_str());
}

void KXAgent_Unhijack::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Unhijack", "process_request");
    parse_request();
    if (m_status != 0) return;
    bool is_root = false;
    check_is_vobroot(&is_root);
    // A VOB root is refused before the path is split and before anything is changed.
    if (is_root) {
        m_status = KXA_ST_FAILURE;
        m_status_message += hijack_message(KXA_LIB_UNHIJACK_ROOT, m_path.c_str());
        return;
    }
    if ((m_status = divide_path()) != 0 || (m_status = get_parent_metadata()) != 0) return;

    // Here the parent directory itself is looked up, so its handle is the look-up's object handle.
    // Hijack looks up the file and takes the directory handle instead.
    KXAgent_Metadata parent(m_parent_dir, m_parent_dir, 1);
    if ((m_status = parent.run()) != 0) {
        m_status_message += parent.get_error_text();
        return;
    }
    view_fhandle_t parent_fh = parent.get_obj_handle();
    // Whether the name carries a mark is not tested beforehand; the status of this call decides.
    if (tbs_status_t status = ns_unhijack_by_fh(&parent_fh, m_leaf.c_str()); status != 0) {
        m_status = KXAgent_Util::map_status(status);
        m_status_message += hijack_message(KXA_LIB_UNHIJACK_FAILED, m_path.c_str(), tbs_strerror(status));
        return;
    }
    // The unmark is stored: the driver's forget runs and its failure is
    // the status, after the walk below.
    const tbs_status_t forgot = flush_leaf_in(KXA_INVAL_NOT_IN_CACHES, KXA_INVAL_NOT_IN_DATABASE);
    // The VOB version is visible again: the name space and the view
    // database learn it now.
    KXAgent_Metadata again(m_path, m_path, 0);
    if ((m_status = again.run()) != 0) m_status_message += again.get_error_text();
    // The failed forget outranks the look-up's result: if both fail, m_status holds the forget's
    // status and the look-up's error text stays in the message. If only the forget fails, a
    // successful look-up does not hide it.
    if (forgot != 0) m_status = forgot;
}

std::string& KXAgent_Unhijack::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Unhijack", "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

KXAgent_AbstractOp* kxa_make_hijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Hijack(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_unhijack(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Unhijack(request, std::move(doc));
}
