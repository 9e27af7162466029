// MkView, StartView, Connect, Disconnect and EndView, and the start-up
// requests that the view handler runs through them.
#include "agent/kxagent_view_ops.h"

#include <unistd.h>

#include <mutex>
#include <new>
#include <utility>

#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "agent/kxagent_config_spec.h"
#include "agent/kxagent_get_config_spec.h"
#include "agent/kxagent_startup.h"
#include "lib/ks/file/fileutl.h"
#include "lib/ks/msg/imsg.h"
#include "lib/kxadb/kxa_db.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/qclient/qclient_login.h"
#include "lib/qclient/qclient_session.h"

// The library's link options name this symbol, so every program that links
// the agent holds this file and the view handler runs its start-up request
// through these operations from the start.
extern "C" const int orvel_agent_startup_install = 1;

namespace {

// Compared with the driver's own status, not with the status umount_vob returns: unmount_vobs
// retries when the call failed and the driver gave this value.
constexpr tbs_status_t k_driver_busy = 1088;
// Each busy VOB gets one pause and one more attempt, so five busy VOBs add about 10 seconds to
// EndView.
constexpr unsigned k_busy_retry_seconds = 2;

// Connect and Disconnect never overlap.
std::mutex g_online_mutex;

// Appends a message of the library table to out.
template <typename... Args>
std::string& append(std::string& out, int index, Args... args) {
    // The message is formatted into a string of its own and then added, so earlier text in out
    // stays. A caller that wants this message alone clears out first, as
    // KXAgent_Mkview::parse_request does.
    std::string text;
    return out += KXAgent_Util::format(text, _kxa_lib_lib_msg_table_adr(), index, args...);
}

// Gives an empty string until set_view has been called, so a message that names the storage can
// still be built without a view.
std::string storage_of_view() {
    KXAgent_View* view = KXAgent_View_Handler::find_view();
    return view != nullptr ? view->get_storage_location() : std::string();
}

// A start during which a write of the view database did not reach the disk
// fails with the record of that write, whatever else came of it: the agent
// would only refuse writes, and the next start repairs the database. True
// when it did.
bool failed_by_lost_writes(int32_t& status, std::string& message) {
    // Must run after the operation's other work, as it replaces both the status and the message,
    // even those of a success. With no lost write it returns false and leaves both as they were.
    const tbs_status_t lost = kxa_lost_writes_status();
    if (lost == 0) return false;
    status = lost;
    message = kxa_db_lost_writes_record();
    // The client gets a reason even when no record was kept: the text of the status, ended with a
    // newline.
    if (message.empty()) message = std::string(tbs_strerror(lost)) + "\n";
    return true;
}

// Going offline is always both: the flag, then the pooled HTTP handles.
void go_offline() {
    // Besides Disconnect, a failed login comes through here, which takes back the online flag that
    // MkView's parse_request sets before it logs in.
    KXAgent_Server::set_online(false);
    QClient_Session::get_session()->flush_curl_handles();
}

// The start-up request as the view handler runs it.
class Startup_Op : public KXAgent_Startup_Op {
public:
    // The wrapper owns the operation, which therefore lives until the view handler's object is
    // destroyed.
    explicit Startup_Op(std::unique_ptr<KXAgent_AbstractOp> op) : op_(std::move(op)) {}
    std::string get_request_name() override {
        std::string name;
        op_->get_request_name(name);
        return name;
    }
    // The status is read after the response has been built. EndView's get_response changes
    // m_status for a moment and puts it back, so the handler gets KXA_ST_SHUTTING_DOWN while the
    // response text reports success.
    tbs_status_t process_request(std::string& response) override {
        op_->process_request();
        op_->get_response(response);
        return op_->get_status();
    }

private:
    std::unique_ptr<KXAgent_AbstractOp> op_;
};

class Startup_Requests : public KXAgent_Startup_Requests {
public:
    std::unique_ptr<KXAgent_Startup_Op> create(const std::string& text, const std::string& storage,
                                               tbs_status_t* status) override {
        // The factory hands over a raw pointer, owned from here on. On null the status argument,
        // passed straight through, is what tells the caller why.
        std::unique_ptr<KXAgent_AbstractOp> op(KXAgent_AbstractOp::create_xml_request_handler(text, storage, status));
        if (!op) return nullptr;
        return std::make_unique<Startup_Op>(std::move(op));
    }
    std::string error_response(tbs_status_t status, const std::string& message) override {
        std::string out;
        return get_error_response(out, status, message);
    }
};

// A transfer on a stalled server would hold its thread (the update's, a
// fetch's), and so the end of the agent, until the low-speed limit: every
// end of the agent cuts the transfers under way.
void cut_transfers() { QClient_Session::get_session()->cancel_transfers(); }

// The initializer runs during static initialization, before any request is handled. The value
// itself is not read; it exists to make the two calls happen.
[[maybe_unused]] const bool g_view_ops_installed = [] {
    kxa_install_startup_requests();
    KXAgent_Thread_Manager_Base::set_end_proc(cut_transfers);
    return true;
}();

}  // namespace

void kxa_install_startup_requests() {
    // A function-local static is constructed on the first call, so it is ready even when that call
    // comes from another static initializer. Further calls install the same object again, and the
    // pointer stays valid until the program exits.
    static Startup_Requests requests;
    KXAgent_View_Handler::set_startup_requests(&requests);
}

// ---- Login ---------------------------------------------------------------------------------

tbs_status_t KXAgent_Connect::connect_to_server(std::string& message) {
    // Logs in with what KXAgent_Server holds, so the server information must have been parsed
    // before. It does not set the online flag on success: MkView sets it beforehand, Connect
    // afterwards, and StartView calls this when the flag is already set. Messages are added to the
    // caller's text.
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Connect", "connect_to_server");
    if (!KXAgent_Server::is_valid()) {
        append(message, KXA_LIB_BAD_SERVER_INFO, storage_of_view().c_str());
        return KXA_ST_BAD_SERVER_INFO;
    }
    const std::string url = KXAgent_Server::get_server_url();
    const std::string user = KXAgent_Server::get_username();
    const std::string password = KXAgent_Server::get_password();
    const std::string domain = KXAgent_Server::get_domain();
    // The trace tells whether a password is present and leaves its value out; keep it so when
    // adding fields.
    trace.print(2, "Login with url %s, user %s, pass %s, domain %s", url.c_str(), user.c_str(),
                password.empty() ? "<empty>" : "<not empty>", domain.c_str());
    Login login(user, password, domain, KXAgent_Server::get_primary_group(), KXAgent_Server::get_groups(), url,
                KXAgent_Server::get_proxy_username(), KXAgent_Server::get_proxy_password(),
                KXAgent_Server::get_proxy_host(), KXAgent_Server::get_proxy_port());
    login.run();
    tbs_status_t server_status = 0;
    // The log belongs to the view's storage. Without a registered view it is null, and message is
    // then what carries the reason of a failed login.
    KXAgent_View* view = KXAgent_View_Handler::find_view();
    KXAgent_Log_Base* log = view != nullptr ? KXAgent_Log::get_instance(view->get_storage_location()) : nullptr;
    // Callers see one status for a login that was refused or did not get through, and the details
    // are in message. The agent is taken offline before they learn of it.
    if (login.check_rpc_status(log, message, &server_status) != 0) {
        go_offline();
        return KXA_ST_LOGIN_FAILED;
    }
    QClient_Session::get_session()->print_session();
    return 0;
}

// ---- MkView --------------------------------------------------------------------------------

KXAgent_Mkview::KXAgent_Mkview(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string& storage)
    : KXAgent_AbstractOp(request, std::move(doc)), m_storage(storage) {
    m_op_version = "1";
}

KXAgent_Mkview::~KXAgent_Mkview() = default;

void KXAgent_Mkview::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkview", "parse_request");
    TvXmlElem* root = parse_validate_request(0);
    // make_view looks at m_status alone, so this return relies on parse_validate_request having
    // recorded the failure.
    if (root == nullptr) return;
    struct Field {
        const char* element;
        std::string* out;
        const char* trace_text;
        int message;
    };
    // The order of the table is the order of the checks, and the first missing element ends the
    // parse. A request without view-type and text-mode is answered with KXA_LIB_NO_VIEW_TYPE
    // alone.
    const Field fields[] = {
        {"view-uuid", &m_view_uuid, "View uuid not found", KXA_LIB_NO_UUID},
        {"view-type", &m_view_type, "View type not found", KXA_LIB_NO_VIEW_TYPE},
        {"cltxt-cache-dir", &m_cache_dir, "No cache directory", KXA_LIB_NO_CACHE_DIR},
        {"server-tag", &m_server_tag, "No server tag", KXA_LIB_NO_SERVER_TAG},
        {"text-mode", &m_text_mode, "No text mode", KXA_LIB_NO_TEXT_MODE},
    };
    for (const Field& field : fields) {
        // The optional flag is read between the cache directory and the tag.
        if (field.out == &m_server_tag) {
            // A missing flag is not reported as an error, which is why it has no row in the table.
            m_preserve_vob_mtime =
                KXAgent_Util::string_to_bool(tv_xml_get_child_text(root, "preserve-vob-modified-time")) ? 1 : 0;
        }
        *field.out = tv_xml_get_child_text(root, field.element);
        if (field.out->empty()) {
            trace.print(4, "%s", field.trace_text);
            m_status = KXA_ST_BAD_REQUEST;
            m_status_message.clear();
            append(m_status_message, field.message, m_storage.c_str());
            return;
        }
    }
    // The cache is a directory of the host, and the tag names the view's
    // root in the driver's directory of views: neither may name another place.
    if (refuse_named(m_cache_dir, kxa_named_t::absolute_path)) return;
    if (refuse_named(m_server_tag, kxa_named_t::name)) return;
    // The view's metadata holds each on a line of its own, which every start
    // reads back trimmed: a value it would give back changed (a tag the
    // driver would then know under another name, a cache elsewhere) is
    // refused before anything of the view is made.
    const std::pair<const std::string*, int> recorded[] = {
        {&m_view_type, KXA_LIB_REQUEST_BAD_NAME},
        {&m_cache_dir, KXA_LIB_REQUEST_BAD_PATH},
        {&m_server_tag, KXA_LIB_REQUEST_BAD_NAME},
        {&m_text_mode, KXA_LIB_REQUEST_BAD_NAME},
    };
    // Text mode "unix " with its trailing blank would be read back as "unix", so it is refused
    // here. The first such value ends the parse, with its own kind of message taken from the pair.
    for (const auto& [value, bad] : recorded) {
        if (KXAgent_Util::keeps_in_line(*value)) continue;
        trace.print(4, "refused a field of %zu bytes that the metadata cannot keep", value->size());
        m_status = TBS_ST_EINVAL;
        m_status_message += KXAgent_Util::refusal(TBS_ST_EINVAL, *value, bad, KXA_LIB_REQUEST_LONG_NAME);
        return;
    }
    trace.print(4, "Looking for server information");
    if (tbs_status_t status = KXAgent_Server::parse_server_info(root, true, false); status != 0) {
        m_status = status;
        return;
    }
    // The flag goes up before the view exists and before the login, since connect_to_server leaves
    // it alone on success. If that login is refused, go_offline clears it again.
    if (KXAgent_Server::is_valid()) {
        KXAgent_Server::set_online(true);
    } else {
        m_status = KXA_ST_BAD_SERVER_INFO;
        m_status_message.clear();
        append(m_status_message, KXA_LIB_BAD_SERVER_INFO, m_storage.c_str());
    }
}

void KXAgent_Mkview::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkview", "process_request");
    // make_view returns early on each failure, and the check for lost writes follows whichever way
    // it ended. A view made without any other error is therefore still removed when one of its
    // writes was lost. m_view is null if the making stopped before create succeeded, and make_view
    // has then done whatever removal was needed.
    make_view(trace);
    // As every failure of the making, this one removes the storage.
    if (failed_by_lost_writes(m_status, m_status_message) && m_view != nullptr)
        m_status_message += m_view->cleanup_storage();
}

void KXAgent_Mkview::make_view(KXAgent_Trace& trace) {
    trace.print(4, "Checking if storage exists - %s", m_storage.c_str());
    // This check has to stay first. Later failures call cleanup_storage, and without it they would
    // remove the storage of a view that was there before this request.
    if (fileutl_exists(m_storage.c_str())) {
        m_status = KXA_ST_VIEW_EXISTS;
        m_status_message.clear();
        append(m_status_message, KXA_LIB_VIEW_EXISTS, m_storage.c_str());
        return;
    }
    trace.print(4, "Parsing request");
    parse_request();
    if (m_status != 0) {
        trace.print(4, "Parse failed with %d", m_status);
        return;
    }
    trace.print(4, "uuid = %s", m_view_uuid.c_str());
    trace.print(4, "servertag = %s", m_server_tag.c_str());
    trace.print(4, "textmode = %s", m_text_mode.c_str());
    trace.print(4, "viewtype = %s", m_view_type.c_str());
    trace.print(4, "cachedir = %s", m_cache_dir.c_str());
    // The unique_ptr frees the view object on each return up to a successful create; only then is
    // it released to the view handler.
    std::unique_ptr<KXAgent_View> view(KXAgent_View::new_from_fields(
        m_storage, m_cache_dir, m_view_uuid, m_server_tag, m_text_mode, m_view_type, m_preserve_vob_mtime != 0));
    if (!view) {
        m_status = KXA_ST_NO_OBJECT;
        m_status_message = tbs_strerror(1062);
        return;
    }
    trace.print(4, "Creating view");
    m_status = view->create();
    trace.print(4, "Status from create view = %d", m_status);
    if (m_status != 0) {
        // The view's error text is taken before cleanup_storage runs, and the text that the
        // removal returns is added behind it, so the client reads the cause first.
        m_status_message = view->get_error_text();
        trace.print(4, "Status message from create view = %s", m_status_message.c_str());
        m_status_message += view->cleanup_storage();
        return;
    }
    // The handler must know the view before the login, because connect_to_server finds the log and
    // the storage path through find_view. From here on the object is shared as a raw pointer, and
    // a failure removes the storage without deleting the object.
    m_view = view.release();
    KXAgent_View_Handler::set_view(m_view);
    m_status = KXAgent_Connect::connect_to_server(m_status_message);
    trace.print(2, "Status from Login run = %d", m_status);
    if (m_status != 0) {
        m_status_message += m_view->cleanup_storage();
        return;
    }
    // Fetching the config spec comes last, as it needs both the new storage to keep it in and the
    // login just made. A view without one is not left behind: its storage is removed as after a
    // failed login.
    KXAgent_GetConfigSpec cspec_op(m_view);
    KXAgent_ConfigSpec cache(m_view->get_storage_location());
    m_status = cspec_op.get_server_cspec(cache);
    if (m_status != 0) {
        m_status_message += cspec_op.get_status_message();
        m_status_message += m_view->cleanup_storage();
    }
}

std::string& KXAgent_Mkview::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Mkview", "get_response");
    TvXmlDoc doc;
    begin_response(doc, false);
    return finish_response(doc, out);
}

// ---- StartView -----------------------------------------------------------------------------

KXAgent_Startview::KXAgent_Startview(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                     const std::string& storage)
    : KXAgent_AbstractOp(request, std::move(doc)), m_storage(storage) {
    m_op_version = "1";
}

KXAgent_Startview::~KXAgent_Startview() = default;

void KXAgent_Startview::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Startview", "parse_request");
    TvXmlElem* root = parse_validate_request(0);
    if (root == nullptr) return;
    trace.print(4, "Looking for server information");
    // Unlike MkView's parse, this one does not call set_online; start_view later acts on whatever
    // is_online says.
    m_status = KXAgent_Server::parse_server_info(root, true, true);
}

void KXAgent_Startview::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Startview", "process_request");
    start_view(trace);
    // The storage stays in place here, where MkView would remove it: it holds an existing view,
    // which the next start can repair.
    failed_by_lost_writes(m_status, m_status_message);
}

void KXAgent_Startview::start_view(KXAgent_Trace& trace) {
    trace.print(4, "Checking if storage exists - %s", m_storage.c_str());
    // The reverse of MkView's first check: the storage must be there already, and nothing is
    // parsed or registered when it is not.
    if (!fileutl_exists(m_storage.c_str())) {
        m_status = KXA_ST_NO_VIEW_STORAGE;
        return;
    }
    trace.print(4, "Parsing request");
    parse_request();
    if (m_status != 0) {
        trace.print(4, "Parse failed with %d", m_status);
        m_status_message = parse_error_text();
        return;
    }
    KXAgent_View* view = KXAgent_View::new_from_storage(m_storage);
    if (view == nullptr) {
        m_status = KXA_ST_NO_OBJECT;
        return;
    }
    trace.print(4, "Starting view");
    // Registered before start, so that code run by the start can reach the view through find_view.
    // It stays registered when the start fails.
    m_view = view;
    KXAgent_View_Handler::set_view(view);
    m_status = view->start();
    trace.print(4, "Status from start view = %d", m_status);
    if (m_status != 0) {
        m_status_message = view->get_error_text();
        trace.print(4, "Status message from start view = %s", m_status_message.c_str());
    }
    KXAgent_Log* log = KXAgent_Log::get_instance(m_storage);
    // A failed remount is written to the log and the view still starts with status 0. A failed
    // login below is logged too, but it becomes the status of the request.
    if (m_status == 0 && KXAgent_Config::getInstance()->remount_vobs() != 0) {
        log->write_log(KXA_LOG_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_REMOUNT_FAILED);
    }
    // A view that is offline at this point starts without a login; a later Connect can bring it
    // online.
    if (m_status == 0 && KXAgent_Server::is_online()) {
        m_status = KXAgent_Connect::connect_to_server(m_status_message);
        trace.print(2, "Status from connect_to_server = %d", m_status);
        if (m_status != 0) {
            log->write_log(KXA_LOG_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_CONNECT_FAILED,
                           m_status_message.c_str());
        }
    }
}

std::string& KXAgent_Startview::generate_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Startview", "generate_response");
    TvXmlDoc doc;
    begin_response(doc, false);
    return finish_response(doc, out);
}

// ---- Connect -------------------------------------------------------------------------------

KXAgent_Connect::KXAgent_Connect(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

KXAgent_Connect::~KXAgent_Connect() = default;

void KXAgent_Connect::parse_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Connect", "parse_request");
    TvXmlElem* root = parse_validate_request(1);
    if (root == nullptr) return;
    trace.print(4, "Looking for server information");
    m_status = KXAgent_Server::parse_server_info(root, false, false);
}

void KXAgent_Connect::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Connect", "process_request");
    parse_request();
    // Held until the function returns, so login, flag and flush are one step for other requests.
    // Of two Connects at once, the second waits, finds the agent online and returns with status 0
    // without a second login.
    std::lock_guard<std::mutex> hold(g_online_mutex);
    if (m_status != 0) return;
    if (KXAgent_Server::is_online()) {
        trace.print(4, "Server is already online!");
        return;
    }
    m_status = connect_to_server(m_status_message);
    if (m_status != 0) return;
    // The driver connection is fetched while the agent is still offline: if that fails, the flag
    // has not been set and readers keep working offline.
    m_status = get_ioctl();
    if (m_status != 0) return;
    // Online before the caches and the driver forget what was read offline:
    // a reader between the two would cache an offline answer (a directory
    // listed from what the view database holds) again, and nothing would
    // drop it.
    KXAgent_Server::set_online(true);
    // A forget that fails leaves readers the offline answers: the status.
    m_status = flush_view();
}

std::string& KXAgent_Connect::get_response(std::string& out) {
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- Disconnect ----------------------------------------------------------------------------

KXAgent_Disconnect::KXAgent_Disconnect(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

KXAgent_Disconnect::~KXAgent_Disconnect() = default;

void KXAgent_Disconnect::parse_request() { parse_validate_request(1); }

void KXAgent_Disconnect::perform_disconnect() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Disconnect", "perform_disconnect");
    // The outcome of the logout is not looked at, so a server that no longer answers cannot keep
    // the agent online. The caller holds g_online_mutex; taking it again here would deadlock, as
    // it is not recursive.
    m_status = 0;
    Logout logout;
    logout.run();
    go_offline();
}

void KXAgent_Disconnect::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Disconnect", "process_request");
    parse_request();
    std::lock_guard<std::mutex> hold(g_online_mutex);
    if (m_status != 0) return;
    if (!KXAgent_Server::is_online()) {
        trace.print(4, "Server is already offline!");
        return;
    }
    // Background reads and fetches finish before the logout cuts them off.
    if (KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::peek_instance()) {
        // The wait happens with g_online_mutex held, so a Connect that arrives meanwhile is held
        // up until the background work and the logout are done. Without a thread manager there is
        // nothing to wait for.
        manager->wait_for_background();
    }
    perform_disconnect();
}

std::string& KXAgent_Disconnect::get_response(std::string& out) {
    TvXmlDoc doc;
    begin_response(doc);
    return finish_response(doc, out);
}

// ---- EndView -------------------------------------------------------------------------------

KXAgent_Endview::KXAgent_Endview(const std::string& request, std::unique_ptr<TvXmlDoc> doc)
    : KXAgent_AbstractOp(request, std::move(doc)) {
    m_op_version = "1";
}

KXAgent_Endview::~KXAgent_Endview() = default;

void KXAgent_Endview::process_request() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Endview", "process_request");
    if (parse_validate_request(1) == nullptr) return;
    perform_endview();
}

void KXAgent_Endview::perform_endview() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Endview", "perform_endview");
    // The steps that can fail come first and are undone on failure: the VOBs are unmounted, then
    // the view is cleaned up. After end_agent there is no way back, so a new step that may fail
    // belongs before it.
    if (tbs_status_t status = get_view(); status != 0) {
        m_status = status;
        return;
    }
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::peek_instance();
    // Checked before the first unmount, so that this failure leaves the VOBs as they were.
    if (manager == nullptr) {
        trace.print(3, "Cannot find thread manager to shut down?");
        m_status = KXA_ST_INTERNAL;
        return;
    }
    m_status = unmount_vobs();
    // No remount is needed here, since unmount_vobs has already mounted again what it had
    // unmounted.
    if (m_status != 0) return;
    if (tbs_status_t status = m_view->cleanup(); status != 0) {
        append(m_status_message, KXA_LIB_UNREGISTER_FAILED, tbs_strerror(status));
        // The remount's own status is not used: the request fails with that of the cleanup, and
        // VOBs that could not be mounted again are named in the message.
        remount_vobs();
        m_status = KXAgent_Util::map_status(status);
        return;
    }
    // The agent's one end (transfers under way cut, what is queued answered
    // with 20026); then, as only EndView does, the wait for background work
    // and the logout.
    manager->end_agent(KXA_ST_SHUTTING_DOWN);
    manager->drain_incomplete();
    if (KXAgent_Server::is_online()) {
        trace.print(4, "Logout from server.");
        Logout logout;
        logout.run();
    }
    manager->wait_for_terminate();
    // For EndView this status means that all went well; get_response turns it into 0 for the
    // client.
    m_status = KXA_ST_SHUTTING_DOWN;
}

tbs_status_t KXAgent_Endview::unmount_vobs() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Endview", "unmount_vobs");
    if (tbs_status_t status = get_ioctl(); status != 0) return status;
    // Keeps the last failure while the loop goes on, so one request reports each VOB that is
    // stuck. With A and C unmounted and B still busy after its retry, the result is B's status and
    // A and C are mounted again.
    tbs_status_t result = 0;
    for (const auto& [tag, record] : KXAgent_Config::getInstance()->get_mount_map()) {
        if (!record.get_mounted()) continue;
        tbs_status_t driver_status = 0;
        tbs_status_t status = m_ioctl->umount_vob(tag.c_str(), record.get_replica_oid(), &driver_status);
        if (status != 0 && driver_status == k_driver_busy) {
            trace.print(4, "EBUSY, sleeping");
            sleep(k_busy_retry_seconds);
            status = m_ioctl->umount_vob(tag.c_str(), record.get_replica_oid(), &driver_status);
            trace.print(4, "after EBUSY: %d (%d)", status, driver_status);
        }
        // A VOB that the driver no longer has mounted counts as unmounted. It gets the same
        // message and joins the list, so a remount would mount it too.
        if (status != 0 && status != KXA_ST_NOT_MOUNTED) {
            std::string text;
            append(text, KXA_LIB_UNMOUNT_FAILED, tag.c_str(), tbs_strerror(driver_status));
            m_status_message += text;
            trace.print(4, "Unmount failed for %s: %s", tag.c_str(), tbs_strerror(driver_status));
            result = status;
            imsg_print(IMSG_KIND_WARNING, _kxa_lib_lib_msg_table_adr(), KXA_LIB_UNMOUNT_FAILED, tag.c_str(),
                       tbs_strerror(driver_status));
            continue;
        }
        append(m_status_message, KXA_LIB_UNMOUNTED, tag.c_str());
        trace.print(4, "Unmounted %s", tag.c_str());
        // The list holds copies of the records and is what remount_vobs works from; VOBs that
        // failed above are not in it, as they are still mounted.
        m_unmounted_vobs.push_back(record);
    }
    if (result != 0) {
        append(m_status_message, KXA_LIB_SOME_NOT_UNMOUNTED);
        // A VOB that cannot be mounted again is the worse news.
        if (tbs_status_t remounted = remount_vobs(); remounted != 0) result = remounted;
    }
    return result;
}

tbs_status_t KXAgent_Endview::remount_vobs() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Endview", "remount_vobs");
    if (tbs_status_t status = get_ioctl(); status != 0) return status;
    tbs_status_t result = 0;
    // Each VOB is tried even after one has failed, and the last failure is returned. An empty list
    // gives 0.
    for (const VOB_mount_info& record : m_unmounted_vobs) {
        const std::string tag = record.get_vob_tag();
        tbs_status_t status = m_ioctl->mount_vob(tag.c_str(), record.get_storage().c_str(), record.get_replica_oid(),
                                                 record.get_family_oid());
        // The aim is a mounted VOB, so finding it mounted already is a success.
        if (status == KXA_ST_ALREADY_MOUNTED) status = 0;
        trace.print(4, "Remount %s: %d", tag.c_str(), status);
        if (status != 0) {
            append(m_status_message, KXA_LIB_VOB_REMOUNT_FAILED, tag.c_str(), status);
            result = status;
        } else {
            append(m_status_message, KXA_LIB_VOB_REMOUNTED, tag.c_str());
        }
    }
    return result;
}

std::string& KXAgent_Endview::get_response(std::string& out) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Endview", "get_response");
    // The normal end of the view is the shutdown status; the client sees success.
    const int32_t status = m_status;
    // begin_response builds the reply from m_status, so the value is swapped just for that call.
    // Any other status, such as that of a failed unmount, reaches the client unchanged.
    if (m_status == KXA_ST_SHUTTING_DOWN) m_status = 0;
    TvXmlDoc doc;
    begin_response(doc);
    // Put back so that callers who ask for the status after the response, as Startup_Op does,
    // still learn that the agent is ending.
    m_status = status;
    return finish_response(doc, out);
}

// ---- Makers --------------------------------------------------------------------------------

KXAgent_AbstractOp* kxa_make_mkview(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                    const std::string& storage) {
    // Gives null instead of throwing when there is no memory for the object; the caller owns the
    // result. The document is freed in either case, by the operation or with this function's
    // parameter.
    return new (std::nothrow) KXAgent_Mkview(request, std::move(doc), storage);
}

KXAgent_AbstractOp* kxa_make_startview(const std::string& request, std::unique_ptr<TvXmlDoc> doc,
                                       const std::string& storage) {
    return new (std::nothrow) KXAgent_Startview(request, std::move(doc), storage);
}

// The storage is left unnamed because Connect, Disconnect and EndView act on the view already
// running; it is there to give the five makers one signature.
KXAgent_AbstractOp* kxa_make_connect(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Connect(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_disconnect(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Disconnect(request, std::move(doc));
}

KXAgent_AbstractOp* kxa_make_endview(const std::string& request, std::unique_ptr<TvXmlDoc> doc, const std::string&) {
    return new (std::nothrow) KXAgent_Endview(request, std::move(doc));
}
