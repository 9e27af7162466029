// The "Update" operation: whole-view updates on the update thread, surgical
// updates on the caller's, the count of their background cleartext fetches,
// and the update log's header and trailer.
#include "agent/kxagent_update.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "agent/kxagent_update_listeners.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ks/msg/date.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ns/metadata/ns_cleartext.h"
#include "lib/qclient/qclient_update.h"

namespace {

// Class name handed to the trace object at the top of most KXAgent_Update methods.
const char k_update_class[] = "KXAgent_Update";

// The process-wide count of live fetch listeners of updates, and the
// background statuses they report.
struct Blocking_Requests {
    // Guards count and the flag, and also the m_background_status of every update, since fetch
    // listeners write that field from outside the update's own thread.
    std::mutex mutex;
    // Signalled by the listener destructor that brings count to 0. Waiters test count again under
    // the mutex after waking.
    std::condition_variable cond;
    // Raised when a listener is constructed and lowered when it is destroyed, so a fetch counts
    // from before it is queued until its listener is gone. It covers the listeners of all updates
    // in the process, not of one.
    int count = 0;
    bool waiting = false;
};

// The object is built on the first call, which C++ makes safe against concurrent first calls, and
// is then shared by every update and listener.
Blocking_Requests& blocking() {
    static Blocking_Requests instance;
    return instance;
}

const char* bool_text(bool value) { return value ? KXA_ULOG_TRUE : KXA_ULOG_FALSE; }

// A null token becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string date_token_now() {
    const char* token = date_fmt_token_date_time_pname(time(nullptr));
    return token != nullptr ? token : "";
}

std::string update_message(int index) {
    std::string text;
    return KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), index);
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------

KXAgent_Update::KXAgent_Update(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_Update(request, std::move(doc), "1") {}

// The public request constructor delegates here with version "1"; a derived operation passes its
// own version instead.
KXAgent_Update::KXAgent_Update(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const char* op_version)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = op_version;
}

// There is no request document, so parse_request plays no part: the caller runs do_surgical_update
// directly. No log is created either, which makes log_start_update and log_end_update return at
// once.
KXAgent_Update::KXAgent_Update(const kesto_scope_t& scope, const std::string& path) {
    m_op_version = "1";
    m_surgical = 1;
    m_paths.push_back(path);
    m_load_scope = scope;
}

KXAgent_Update::KXAgent_Update(const std::vector<std::string>& paths) {
    m_op_version = "1";
    m_surgical = 1;
    m_paths = paths;
}

// Used by queue_view_update to give the update thread an object of its own. The base class is
// default-constructed, so m_status and m_status_message are not carried over: what goes wrong
// later in the copy does not show in the original, and the reverse. A new member that the update
// thread needs must be added here by hand.
KXAgent_Update::KXAgent_Update(const KXAgent_Update& other) : KXAgent_AbstractOp() {
    m_op_version = other.m_op_version;
    m_request_name = other.m_request_name;
    m_tx_id = other.m_tx_id;
    m_hijack_treatment = other.m_hijack_treatment;
    m_preserve_vob_times = other.m_preserve_vob_times;
    m_force = other.m_force;
    m_resume = other.m_resume;
    m_ondemand_scope = other.m_ondemand_scope;
    m_surgical = other.m_surgical;
    m_paths = other.m_paths;
    m_load_scope = other.m_load_scope;
    // Read through the getter so that the source's value is taken under the mutex. The new object
    // needs no lock because no other thread knows it yet.
    m_background_status = other.get_background_status();
    // Each object owns a separate log object, so the request's operation can report the log path
    // and be destroyed while the copy is still writing. If the allocation fails the copy has a
    // null log and its header and trailer are skipped.
    if (other.m_update_log) m_update_log.reset(new (std::nothrow) KXAgent_Log_Update(*other.m_update_log));
}

KXAgent_Update::~KXAgent_Update() = default;

// ---- Parsing -----------------------------------------------------------------------------

void KXAgent_Update::parse_update_flags(TvXmlElem* root) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "parse_update_flags");
    TvXmlElem* flags = root->take_child(KXA_XML_UPDATE_FLAGS);
    if (flags == nullptr) {
        trace.print(4, "No update flags");
        return;
    }
    // An absent or empty attribute keeps the current treatment. A value the parser does not know
    // fails the request here, before any other flag is read.
    const std::string treatment = flags->get_attr(KXA_XML_HIJACK_TREATMENT);
    if (!treatment.empty() && !KXAgent_Util::parse_hijack_treatment(treatment, &m_hijack_treatment)) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(2, "Illegal hijack treatment flag: %s", treatment.c_str());
        m_status_message = parse_error_text();
        return;
    }
    // For this flag and the next two, empty text means "not given" and leaves the member alone,
    // which is different from a false value: without "force" m_force keeps what it had, with a
    // false one it becomes 0.
    if (std::string text = flags->get_attr(KXA_XML_PTIME); !text.empty()) {
        m_preserve_vob_times = KXAgent_Util::string_to_bool(text) ? 1 : 0;
    }
    if (std::string text = flags->get_attr(KXA_XML_FORCE); !text.empty()) {
        m_force = KXAgent_Util::string_to_bool(text) ? 1 : 0;
    }
    if (std::string text = flags->get_attr(KXA_XML_RESUME); !text.empty()) {
        m_resume = KXAgent_Util::string_to_bool(text) ? 1 : 0;
    }
    // Not read from the request: whenever the flags element is present this is 1.
    m_ondemand_scope = 1;
    const std::string surgical = flags->get_attr(KXA_XML_SURGICAL);
    trace.print(4, "Surgical update string = %s", surgical.c_str());
    if (!surgical.empty()) m_surgical = KXAgent_Util::string_to_bool(surgical) ? 1 : 0;
    // A whole-view update ends here, so any path list in its request is not looked at.
    if (m_surgical == 0) return;
    trace.print(4, "Surgical update");
    TvXmlElem* paths = root->take_child(KXA_XML_UPDATE_PATHS);
    if (paths == nullptr) {
        m_status = KXA_ST_BAD_REQUEST;
        trace.print(2, "No update paths");
        m_status_message = parse_error_text();
        return;
    }
    trace.print(4, "Number paths = %d", static_cast<int>(paths->get_children().size()));
    // Empty entries are skipped. The first refused path ends the parse; the paths accepted before
    // it stay in m_paths, and it is the status check in process_request that keeps them from being
    // used.
    for (TvXmlElem* child : paths->get_children()) {
        std::string path = child->get_text();
        if (path.empty()) continue;
        trace.print(4, "Path = %s", path.c_str());
        if (refuse_named(path, kxa_named_t::path)) return;
        m_paths.push_back(std::move(path));
    }
}

// Has no return value: the outcome is in m_status, which the caller must test before using any
// flag.
void KXAgent_Update::parse_request() {
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    parse_update_flags(root);
}

// ---- The operation -----------------------------------------------------------------------

void KXAgent_Update::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "process_request");
    parse_request();
    if (m_status != 0) return;
    // Tested after parsing, so a malformed request is reported as such even while offline.
    if (!KXAgent_Server::is_online()) {
        m_status_message += update_message(KXA_LIB_OFFLINE);
        m_status = KXA_ST_OFFLINE;
        return;
    }
    // The surgical form runs to its end on this thread, so the reply carries its final status. The
    // whole-view form below replies while the copy may still be working.
    if (m_surgical != 0) {
        do_surgical_update();
        return;
    }
    uint32_t gn = 0;
    // False has two meanings, told apart by m_status: nonzero is a real failure already recorded,
    // 0 means that another update owns the view. Only the second is turned into the "in progress"
    // answer.
    if (!queue_view_update(&gn)) {
        if (m_status == 0) {
            m_status = KXA_ST_IN_PROGRESS;
            m_status_message = update_message(KXA_LIB_UPDATE_IN_PROGRESS);
        }
        return;
    }
    m_view->wait_for_running_update();
    if (get_ioctl() == 0) {
        // The driver forgets every name of the view; a failure only leaves
        // stale names until they time out.
        (void)m_ioctl->inval_view();
    }
}

// The path comes from this object's own log, not from the copy's. do_surgical_update opens no log,
// so a plain surgical update answers with an empty element.
std::string& KXAgent_Update::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "get_response");
    TvXmlDoc doc;
    begin_response(doc);
    doc.add_text_elem(KXA_XML_LOG_FILE, m_update_log ? m_update_log->get_log_path() : std::string());
    return finish_response(doc, out);
}

// Returns m_status rather than a fresh 0, so an error recorded earlier also makes the caller stop.
tbs_status_t KXAgent_Update::init_log() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "init_log");
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return status;
    }
    m_update_log.reset(new (std::nothrow) KXAgent_Log_Update(m_view->get_storage_location()));
    if (!m_update_log) m_status = KXA_ST_UPDATE_LOG;
    return m_status;
}

// The order matters. The log comes first so that the copy is made with one; the copy then gets the
// view, the thread takes over the copy, and only then is the view claimed in the copy's name. The
// owner token is therefore the copy's address, not this object's, and the copy must be the one to
// release it.
bool KXAgent_Update::queue_view_update(uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "queue_view_update");
    if (init_log() != 0) return false;
    KXAgent_Update* copy = new (std::nothrow) KXAgent_Update(*this);
    if (copy == nullptr) {
        m_status = KXA_ST_NO_OBJECT;
        return false;
    }
    // The copy constructor leaves the view out. Without this line the thread's destructor would
    // find no view and could not release the ownership.
    copy->m_view = m_view;
    auto* thread = new (std::nothrow) KXAgent_Async_Update(copy);
    if (thread == nullptr) {
        // The thread object was not created, so nothing owns the copy yet and it has to be deleted
        // here. Further down, deleting the thread deletes the copy with it.
        delete copy;
        m_status = KXA_ST_NO_OBJECT;
        return false;
    }
    // The last argument is false here and true in do_surgical_update: this caller wants a refusal
    // at once, the surgical one waits its turn.
    if (!m_view->update_start(copy, gn, false)) {
        trace.print(4, "Another update owns the view");
        // The thread's destructor calls update_end for a copy that never got the view, so
        // update_end must leave another owner's claim alone. m_status stays 0, which
        // process_request reads as "in progress".
        delete thread;
        return false;
    }
    // A thread that does not start is deleted, which releases the view.
    KXAgent_Thread_Manager_Base::get_instance()->start_op(thread);
    // Neither the thread nor the copy may be touched after the start: a short update can already
    // have finished and deleted both.
    return true;
}

// Shared by both forms, and a null scopes selects the surgical one. m_view must be set, and the
// listener must outlive the call. The result is left in m_status and m_status_message.
void KXAgent_Update::run_view_update(uint32_t view_gn, const std::vector<kesto_scope_t>* scopes,
                                     QClient_Update_Listener* listener) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "run_view_update");
    std::unique_ptr<View_Update> command;
    if (scopes != nullptr) {
        // The whole-view form sends the force, on-demand and resume flags with the cached scopes.
        // The surgical form below sends m_paths and none of these flags.
        command = std::make_unique<View_Update>(m_view->get_view_uuid_s(), view_gn, m_force, m_ondemand_scope, m_resume,
                                                *scopes, listener);
    } else {
        command = std::make_unique<View_Update>(m_view->get_view_uuid_s(), view_gn, m_paths, listener);
    }
    trace.print(5, "Calling View_Update.run");
    command->run();
    // Called whether or not the call succeeded, and before the listener's status is read, so that
    // the status includes what the listener finds when its stream ends.
    listener->stream_over();
    tbs_status_t server_status = 0;
    tbs_status_t status = command->check_rpc_status(KXAgent_Log::get_instance(m_view->get_storage_location()),
                                                    m_status_message, &server_status);
    trace.print(4, "Status from view update rpc = %d (%d)", status, server_status);
    // The general "server failed" code is replaced by the server's own. If the check returns
    // KXA_ST_SERVER_FAILURE with a server_status of 5, m_status becomes 5 and the listener is not
    // asked.
    if (status == KXA_ST_SERVER_FAILURE) status = server_status;
    if (status != 0) m_status = status;
    // The listener's error counts only when the call itself went well, so a transport or server
    // error is not overwritten by its consequences on the client side.
    if (m_status == 0) {
        m_status = listener->get_status();
        m_status_message += listener->get_error_text();
    }
}

// Each step runs only while m_status is 0, but a failed step does not return: control falls
// through to the end, so that the trailer is written and the ownership released. The one early
// return is for a missing view. A caller passing part_of_restore must do the closing work itself.
void KXAgent_Update::do_view_update(bool part_of_restore) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "do_view_update");
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    // The header is written before the view database is read, so a failure in the steps below
    // lands in a log that already says which view and flags it concerns.
    if (!part_of_restore) log_start_update();
    KXAgent_View_db db(m_view->get_storage_location());
    std::vector<kesto_scope_t> scopes;
    trace.print(5, "Getting cached scopes");
    if (tbs_status_t status = db.get_scopes(0, &scopes); status != 0) {
        m_status_message += update_message(KXA_LIB_SCOPES_CACHE);
        m_status = status;
    }
    trace.print(5, "Number of scopes %d", static_cast<int>(scopes.size()));
    // The generation held in the view database, sent to the server with the scopes. If it cannot
    // be read no stream is started, rather than one with generation 0.
    uint32_t view_gn = 0;
    if (m_status == 0) {
        tbs_status_t status = db.get_vns_view_gn(&view_gn);
        if (status != 0) {
            m_status_message += update_message(KXA_LIB_VIEW_DB);
            m_status = status;
        }
        trace.print(5, "view_gn (status = %d) = %d", status, view_gn);
    }
    KXAgent_Update_Cltxt_listener::clear_waiting();
    if (m_status == 0) {
        KXAgent_Cltxt_Plus_DB_Listener listener(m_view, this, m_hijack_treatment);
        // If the listener cannot prepare, its status and text become the update's and the server
        // is not called.
        if (!listener.prepare_operation()) {
            m_status = listener.get_status();
            m_status_message += listener.get_error_text();
        }
        if (m_status == 0) {
            trace.print(2, "Calling update with view gen# = %d, force = %d, upd_auto = %d, resume = %d, # scopes = %d",
                        view_gn, m_force, m_ondemand_scope, m_resume, static_cast<int>(scopes.size()));
            run_view_update(view_gn, &scopes, &listener);
            // A good reply whose stream stops short of its end part was not
            // applied whole: the scopes were not closed nor the generation kept.
            if (m_status == 0 && !listener.stream_complete()) {
                m_status = KXA_ST_TRANSPORT;
                m_status_message += update_message(KXA_LIB_STREAM_NO_END);
            }
        }
    }
    trace.print(2, "Status = %d, msg = [%s]", m_status, m_status_message.c_str());
    // Reached after failures too. Leaving it out on some path would cost the log its trailer and
    // skip the wait for the fetches that still point to this object.
    if (!part_of_restore) end_view_update();
}

// Once update_start has been called, every path must reach end_view_update, which releases the
// view under the same pointer. The return for a missing view comes before the claim and has
// nothing to release.
void KXAgent_Update::do_surgical_update() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "do_surgical_update");
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    uint32_t gn = 0;
    m_view->update_start(this, &gn, true);
    uint32_t view_gn = 0;
    KXAgent_View_db db(m_view->get_storage_location());
    // Read after the claim on purpose: the update waited for may have changed the generation, and
    // a value read earlier could be out of date.
    if (tbs_status_t status = db.get_vns_view_gn(&view_gn); status != 0) {
        m_status_message += update_message(KXA_LIB_VIEW_DB);
        m_status = status;
    } else {
        KXAgent_Surgical_Listener listener(m_view, this, m_load_scope);
        run_view_update(view_gn, nullptr, &listener);
    }
    end_view_update();
}

// The wait comes first for two reasons: the listeners hold plain pointers to their updates, and a
// late fetch failure must be recorded before log_end_update looks at the background status. Since
// the count is process-wide, an update with two fetches open waits for a third one that belongs to
// another update.
void KXAgent_Update::end_view_update() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "end_view_update");
    KXAgent_Update_Cltxt_listener::wait_for_blocking_requests();
    // A client that has read the trailer may ask for the next update at
    // once: it must find the view free.
    if (m_view != nullptr) {
        m_view->update_end(this, [this] { log_end_update(); });
    } else {
        log_end_update();
    }
}

// Takes the fetch-count mutex, which is not recursive: calling this or the setter while holding it
// would deadlock.
int KXAgent_Update::get_background_status() const {
    std::lock_guard<std::mutex> lock(blocking().mutex);
    return m_background_status;
}

// A later failure replaces an earlier one: fetches failing with 7 and then 9 leave 9.
void KXAgent_Update::set_background_status(int status) {
    std::lock_guard<std::mutex> lock(blocking().mutex);
    m_background_status = status;
}

// ---- The update log's header and trailer --------------------------------------------------

std::string KXAgent_Update::log_common_header() const {
    std::string block;
    block += KXAgent_Log_Update::key_line(KXA_ULOG_FORMAT_VERSION, KXA_ULOG_VERSION);
    block +=
        KXAgent_Log_Update::key_line(KXA_ULOG_AUTOMATIC_VIEW, m_view != nullptr ? m_view->get_storage_location() : "");
    block += KXAgent_Log_Update::key_line(KXA_ULOG_START_TIME, date_token_now());
    // The host name may be null, in which case the line reads "user@" with nothing after it.
    const char* host = sysutl_myhostname();
    block += KXAgent_Log_Update::key_line(KXA_ULOG_CLIENT_USER_ID,
                                          KXAgent_Util::get_user_name() + "@" + (host != nullptr ? host : ""));
    const std::string domain = KXAgent_Server::get_domain();
    const std::string user = KXAgent_Server::get_username();
    block += KXAgent_Log_Update::key_line(KXA_ULOG_SERVER_USER_ID, domain.empty() ? user : domain + "\\" + user);
    block +=
        KXAgent_Log_Update::key_line(KXA_ULOG_SERVER, KXAgent_Util::server_from_url(KXAgent_Server::get_server_url()));
    block += KXAgent_Log_Update::key_line(KXA_ULOG_PROCESS_ID, static_cast<int>(getpid()));
    return block;
}

// Reads m_status as it stands, so any promotion of the background status has to come before the
// call. Message lines are written whatever the status, while the error status line appears only on
// failure.
std::string KXAgent_Update::log_common_trailer(bool short_form) const {
    std::string block;
    block += KXAgent_Log_Update::key_line(KXA_ULOG_END_TIME, date_token_now());
    block += KXAgent_Log_Update::key_line(KXA_ULOG_STATUS, m_status == 0 ? KXA_ULOG_SUCCEEDED : KXA_ULOG_FAILED);
    if (m_status != 0) block += KXAgent_Log_Update::key_line(KXA_ULOG_ERROR_STATUS, m_status);
    std::vector<std::string> lines;
    // Messages are appended one after another during the update, so the text can hold several
    // lines. For "\nA\nB" the empty line is skipped: the full form writes one line for A and one
    // for B, the short form only A.
    KXAgent_Util::tokenize(m_status_message, lines, "\n");
    for (std::string& line : lines) {
        if (line.empty()) continue;
        if (short_form) {
            // Shortens the string in place, which is why the loop takes its lines by non-const
            // reference.
            kxa_log_cut_outcome_line(line);
            block += KXAgent_Log_Update::key_line(KXA_ULOG_ERROR_MESSAGE, line);
            break;
        }
        block += KXAgent_Log_Update::key_line(KXA_ULOG_ERROR_MESSAGE, line);
    }
    return block;
}

// Both forms are built before the write, so the log can fall back to the short one without coming
// back here. Uses m_update_log unchecked: the caller must have made sure there is a log.
void KXAgent_Update::write_log_trailer(const std::string& heading, const std::string& last) {
    m_update_log->write_outcome(heading + log_common_trailer(false) + last, heading + log_common_trailer(true) + last);
}

void KXAgent_Update::log_start_update() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "log_start_update");
    if (!m_update_log) return;
    const imsg_msg_table_t* view_lib = _view_lib_msg_table_adr();
    std::string block;
    block += KXAgent_Log_Update::comment_line("");
    block += KXAgent_Log_Update::comment_line(_kxa_lib_lib_msg_table_adr(), KXA_LIB_UPDATE_TITLE);
    block += KXAgent_Log_Update::comment_line(view_lib, VIEW_LIB_UPDATE_PARAMETERS);
    block += KXAgent_Log_Update::comment_line("");
    block += log_common_header();
    block += KXAgent_Log_Update::key_line(KXA_ULOG_PREVIEW_ONLY, KXA_ULOG_FALSE);
    // The flags are ints and are compared with 1, so a value other than 1 is logged as false.
    block += KXAgent_Log_Update::key_line(KXA_ULOG_PRESERVE_VOB_TIMES, bool_text(m_preserve_vob_times == 1));
    // Two lines together describe the treatment: keep gives false and false, rename gives true and
    // true, and a value that is neither gives true here and false for the rename line.
    block +=
        KXAgent_Log_Update::key_line(KXA_ULOG_UPDATE_HIJACKED_FILES, bool_text(m_hijack_treatment != KXA_HIJACK_KEEP));
    block += KXAgent_Log_Update::key_line(KXA_ULOG_RENAME_HIJACKED_FILES,
                                          bool_text(m_hijack_treatment == KXA_HIJACK_RENAME));
    block += KXAgent_Log_Update::key_line(KXA_ULOG_FORCE_UPDATE_ALL_LOAD_RULES, bool_text(m_force == 1));
    block += KXAgent_Log_Update::key_line(KXA_ULOG_RESUME, bool_text(m_resume == 1));
    block += KXAgent_Log_Update::key_line(KXA_ULOG_UPDATE_ON_DEMAND_SCOPE, bool_text(m_ondemand_scope == 1));
    block += KXAgent_Log_Update::comment_line("");
    block += KXAgent_Log_Update::comment_line(view_lib, VIEW_LIB_UPDATE_ACTIONS);
    block += KXAgent_Log_Update::comment_line("");
    trace.print(5, "Log msg = %s", block.c_str());
    m_update_log->write_log(0, block);
}

// May change m_status, so the update's final result is known only after this has run.
void KXAgent_Update::log_end_update() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_update_class, "log_end_update");
    // Without a log everything below is skipped, including the promotion of the background status
    // and the view log record.
    if (!m_update_log) return;
    // Only a successful update takes over the background status; an error of its own is kept. With
    // m_status 0 and background status 5, the trailer reports a failure with error status 5. This
    // must precede the trailer, which reads m_status.
    if (m_status == 0) {
        const int background = get_background_status();
        if (background != 0) {
            trace.print(3, "Promoting background status %d", background);
            m_status = background;
        }
    }
    std::string heading;
    heading += KXAgent_Log_Update::comment_line("");
    heading += KXAgent_Log_Update::comment_line(_view_lib_msg_table_adr(), VIEW_LIB_UPDATE_STATUS);
    heading += KXAgent_Log_Update::comment_line("");
    write_log_trailer(heading, KXAgent_Log_Update::key_line(KXA_ULOG_CANCELLED, bool_text(m_cancelled == 1)));
    if (m_status == 0) return;
    // The client was answered before the update ended: the view log keeps
    // the failure too, in one short record that goes in the room the log
    // keeps, so that a full disk takes it.
    std::vector<std::string> lines;
    KXAgent_Util::tokenize(m_status_message, lines, "\n");
    // The first line with text goes into the record. There may be none: cltxt_failed puts its text
    // in the update log and not in m_status_message, so a promoted fetch failure can arrive with
    // an empty message. The status's standard text is used then.
    const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return !line.empty(); });
    std::string record;
    KXAgent_Util::format(record, _kxa_lib_lib_msg_table_adr(), KXA_LIB_UPDATE_FAILED, m_status,
                         said != lines.end() ? said->c_str() : tbs_strerror(m_status));
    KXAgent_Log::get_instance(m_view != nullptr ? m_view->get_storage_location() : "")
        ->write_outcome(KXA_LOG_ERROR, std::move(record));
}

// ---- The update thread ---------------------------------------------------------------------

KXAgent_Async_Update::KXAgent_Async_Update(KXAgent_Update* update) : update_(update) {}

// Covers a thread that never ran and an update that returned before end_view_update. After a
// normal run this is a second update_end for the same owner, which has to be harmless. The
// destructor body runs before update_ is destroyed, so the owner pointer is still valid during the
// call.
KXAgent_Async_Update::~KXAgent_Async_Update() {
    if (update_ && update_->get_view_object() != nullptr) update_->get_view_object()->update_end(update_.get());
}

// The 0 says only that the thread ran. The update's result stays in the copy, which is deleted
// with the thread, so the logs are where it can be read.
int32_t KXAgent_Async_Update::execute() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Async_Update", "execute");
    update_->do_view_update(false);
    return 0;
}

// ---- Background cleartext fetches of updates -----------------------------------------------

KXAgent_Update_Cltxt_listener::KXAgent_Update_Cltxt_listener(KXAgent_Update* update) : update_(update) {
    // Counting at construction leaves no gap in which a fetch is queued but not yet seen by
    // wait_for_blocking_requests.
    std::lock_guard<std::mutex> lock(blocking().mutex);
    ++blocking().count;
}

// The count drops under the mutex that waiters hold while testing it, so a wake-up cannot be
// missed. Once it reaches 0 a waiting update may go on and be deleted, so update_ must not be used
// from here on.
KXAgent_Update_Cltxt_listener::~KXAgent_Update_Cltxt_listener() {
    Blocking_Requests& b = blocking();
    std::lock_guard<std::mutex> lock(b.mutex);
    --b.count;
    // Every waiter is woken, whatever the flag says: a restore's keeper may
    // be waiting while an update that began since has cleared it.
    if (b.count == 0) b.cond.notify_all();
}

// Success needs no record: the listener's destruction is what tells the waiting update that the
// fetch is over.
void KXAgent_Update_Cltxt_listener::cltxt_done() {}

// Runs while the listener is still counted, so the update it points to is still waiting and the
// status is in place before that wait can end.
void KXAgent_Update_Cltxt_listener::cltxt_failed(int status, std::string error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Update_Cltxt_listener", "cltxt_failed");
    // queue_cleartext_fetch passes its update on unchecked, so a listener can exist without one.
    // It is counted all the same but has nowhere to report.
    if (update_ == nullptr) return;
    update_->set_background_status(status);
    if (KXAgent_Log_Update* log = update_->get_update_log(); log != nullptr) log->log_error(error_text);
}

tbs_status_t KXAgent_Update_Cltxt_listener::queue_cleartext_fetch(const tbs_uuid_t& replica_uuid,
                                                                  const kesto_vstat_t& version, KXAgent_View* view,
                                                                  KXAgent_Update* update, const std::string& path,
                                                                  std::string& error_text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Update_Cltxt_listener", "queue_cleartext_fetch");
    // This return and the next leave error_text untouched, so the caller has only the status to go
    // by.
    if (view == nullptr) return KXA_ST_NO_VIEW;
    // The process-wide count includes this fetch from here on.
    auto* listener = new (std::nothrow) KXAgent_Update_Cltxt_listener(update);
    if (listener == nullptr) return KXA_ST_NO_OBJECT;
    const tbs_oid_t& oid = version.vstat.obj_oid;
    // Declared outside the block so that it outlives the fetcher. If the fetch was not queued, the
    // listener ends with the fetcher when the block closes, and the count is back down before this
    // method returns.
    tbs_status_t status;
    {
        // The fetcher owns the listener; a queued fetch's copy takes it over.
        KXAgent_Cleartext fetcher(replica_uuid, oid, view->get_cltxt_cache_dir(), listener);
        int in_cache = 0;
        status = fetcher.getcleartext(&in_cache);
    }
    if (status != 0) {
        std::string text;
        error_text += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), KXA_LIB_QUEUE_CLTXT, path.c_str(),
                                           tbs_oid_text(oid).c_str(), tbs_uuid_text(replica_uuid).c_str(), status);
    }
    return status;
}

// The value can be out of date as soon as the lock is released, so it is no substitute for
// wait_for_blocking_requests.
int KXAgent_Update_Cltxt_listener::get_blocking_count() {
    std::lock_guard<std::mutex> lock(blocking().mutex);
    return blocking().count;
}

void KXAgent_Update_Cltxt_listener::clear_waiting() {
    std::lock_guard<std::mutex> lock(blocking().mutex);
    blocking().waiting = false;
}

// The calling thread must not itself keep a listener alive, or the count could not reach 0 and the
// wait would not end.
void KXAgent_Update_Cltxt_listener::wait_for_blocking_requests() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Update", "end_view_update");
    Blocking_Requests& b = blocking();
    std::unique_lock<std::mutex> lock(b.mutex);
    b.waiting = true;
    // A loop, because a condition variable may wake without a signal and because a new listener
    // may be counted between the signal and this thread getting the mutex back. The wait releases
    // the mutex, which lets the listeners' destructors lower the count.
    while (b.count > 0) {
        trace.print(4, "Waiting for blocking requests to complete (current = %d)", b.count);
        b.cond.wait(lock);
    }
}

// Returns null when the allocation fails; otherwise the caller owns the new operation. The third
// argument is not used.
KXAgent_AbstractOp* kxa_make_update(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Update(request, std::move(doc));
}
