// The connection handler and its client pipes.
#include "lib/agentcore/kxagent_conn_handler.h"

#include <algorithm>
#include <new>
#include <utility>

#include "lib/agentcore/kxagent_hook.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_request_handler.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/nt/ntsysutl.h"
#include "lib/nt/nttoken.h"
#include "platform/event.h"
#include "platform/namedpipe.h"

namespace {

const char k_conn_handler_class[] = "KXAgent_Conn_Handler_Win";

// Overlapped mode lets the connect and the read of the client id wait on an event with a time
// limit. The first-instance flag makes creation fail when a pipe of this name already exists, so
// two agents cannot share one listener name.
constexpr DWORD k_listener_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;

// In message mode one write by the client arrives as one message, so a single read takes a whole
// client id without any length or end mark. Clients on other machines are refused.
constexpr DWORD k_pipe_mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD k_pipe_buffer = 4096;
constexpr char k_listener_leaf[] = "rlistener";
constexpr char k_request_prefix[] = "request_";
constexpr char k_response_prefix[] = "response_";

constinit kxa_hook<kxa_view_uuid_proc_t> g_uuid_proc;

// An installed source takes precedence and is called even when the view is null. Without one, a
// null view gives an empty uuid.
std::string view_uuid_of(KXAgent_View* view) {
    const kxa_view_uuid_proc_t proc = g_uuid_proc.get();
    if (proc) return proc(view);
    return view != nullptr ? view->get_view_uuid() : std::string();
}

}  // namespace

std::string kxa_pipe_name(std::string_view view_uuid, std::string_view leaf) {
    std::string name = "\\\\.\\pipe";
    name += "\\";
    name += view_uuid;
    name += "\\";
    name += leaf;
    return name;
}

// The id comes from the client and becomes part of two pipe names, so it must pass here before
// create_client_connections uses it. The permitted characters leave out both slashes, so an id
// cannot add a path component.
bool kxa_client_id_valid(std::string_view view_uuid, std::string_view client_id) {
    if (client_id.empty() || client_id == "." || client_id == "..") return false;
    bool plain = std::all_of(client_id.begin(), client_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    if (!plain) return false;
    // The response pipe has the longer name of the two.
    std::string path;
    // For the id "42" the leaves are "response_42" with 11 characters and "request_42" with 10, so
    // a response name that fits means the request name fits too.
    std::string name = kxa_pipe_name(view_uuid, std::string(k_response_prefix) + std::string(client_id));
    return platform_pipe_path(name.c_str(), &path) == 0;
}

// ---- Client --------------------------------------------------------------------------

KXAgent_Client::KXAgent_Client() : request_pipe_(INVALID_HANDLE_VALUE), response_pipe_(INVALID_HANDLE_VALUE) {}

// Closes neither pipe. Code that deletes a client still holding its pipes has to close them first,
// as handle_connection does when no request handler can be made.
KXAgent_Client::~KXAgent_Client() = default;

void KXAgent_Client::set_connections(const std::string& client_id, HANDLE request_pipe, HANDLE response_pipe) {
    client_id_ = client_id;
    request_pipe_ = request_pipe;
    response_pipe_ = response_pipe;
}

// ---- Base ------------------------------------------------------------------------------

KXAgent_Conn_Handler_Base::KXAgent_Conn_Handler_Base(KXAgent_View* view)
    : listener_name_(kxa_pipe_name(view_uuid_of(view), k_listener_leaf)), view_(view) {}

KXAgent_Conn_Handler_Base::~KXAgent_Conn_Handler_Base() = default;

void KXAgent_Conn_Handler_Base::set_view_uuid_proc(kxa_view_uuid_proc_t proc) { g_uuid_proc.set(std::move(proc)); }

// Gives null both when memory is short and when the handler has no event, so a handler that is
// returned can always wait on its pipes.
KXAgent_Conn_Handler_Base* KXAgent_Conn_Handler_Base::create_conn_handler(KXAgent_View* view) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Conn_Handler_Base", "create_conn_handler");
    auto* handler = new (std::nothrow) KXAgent_Conn_Handler_Win(view);
    if (handler != nullptr && !handler->has_event()) {
        delete handler;
        return nullptr;
    }
    return handler;
}

// Serves one client per round: setup_listener makes a new listener and waits for a client, then
// handle_connection reads its id, starts its handler and closes the listener. A bad id or a failed
// pipe costs only that round, as its status is merely traced. A failed setup_listener instead asks
// the manager to end the agent.
int32_t KXAgent_Conn_Handler_Base::run() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Conn_Handler", "run");
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::get_instance();
    tbs_status_t status;
    do {
        status = setup_listener();
        if (status != 0) {
            // The agent ends for want of a way in: the view log says why.
            std::string why;
            // The reason is found by trying to create the pipe once more, so it is looked for only
            // after a creation failure, and nothing is logged if the second try succeeds. The view
            // is needed because its storage location selects the log.
            if (auto* win = dynamic_cast<KXAgent_Conn_Handler_Win*>(this);
                status == KXA_ST_PIPE_CREATE && view_ != nullptr && win != nullptr && win->check_listener(&why) != 0)
                KXAgent_Log::get_instance(view_->get_storage_location())->write_log(KXA_LOG_ERROR, "%s", why.c_str());
            manager->end_agent(KXA_ST_SHUTTING_DOWN);
        } else {
            status = handle_connection();
            trace.print(4, "Status from handle_connection = %d", status);
        }
    } while (status != KXA_ST_EXIT_REQUESTED && !manager->should_exit());
    manager->terminate();
    return 0;
}

// ---- Windows variant ---------------------------------------------------------------

KXAgent_Conn_Handler_Win::KXAgent_Conn_Handler_Win(KXAgent_View* view)
    : KXAgent_Conn_Handler_Base(view),
      listener_(INVALID_HANDLE_VALUE),
      event_(CreateEventA(nullptr, 1, 0, nullptr)),
      view_uuid_(view_uuid_of(view)) {}

// The listener goes before the event, because overlapped operations on the listener signal that
// event.
KXAgent_Conn_Handler_Win::~KXAgent_Conn_Handler_Win() {
    close_listener();
    if (event_ != nullptr) CloseHandle(event_);
}

// Resetting the handle makes a repeated call harmless: handle_connection closes the listener after
// each client, and the destructor calls this again.
void KXAgent_Conn_Handler_Win::close_listener() {
    if (listener_ != INVALID_HANDLE_VALUE) CloseHandle(listener_);
    listener_ = INVALID_HANDLE_VALUE;
}

tbs_status_t KXAgent_Conn_Handler_Win::create_pipe(const std::string& name, DWORD open_mode, HANDLE* pipe) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_conn_handler_class, "create_pipe");
    trace.print(2, "Creating pipe %s", name.c_str());
    // The descriptor restricts who may open the pipe, and the final 0 keeps child processes from
    // inheriting the handle.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES),
                                 nt_get_private_sd(FILE_ALL_ACCESS, NT_PRIVATE_SD_DENY_FIRST), 0};
    *pipe = CreateNamedPipeA(name.c_str(), open_mode, k_pipe_mode, 1, k_pipe_buffer, k_pipe_buffer, 0, &security);
    if (*pipe == INVALID_HANDLE_VALUE) {
        trace.print(2, "Unable to create listener %s (%d)", name.c_str(), static_cast<int>(GetLastError()));
        return KXA_ST_PIPE_CREATE;
    }
    trace.print(2, "Created pipe %s", name.c_str());
    return 0;
}

// Needs a pipe opened in overlapped mode. ConnectNamedPipe then reports through the error code:
// ERROR_IO_PENDING means no client has come yet, and ERROR_PIPE_CONNECTED means one arrived
// between the pipe's creation and this call, which is a success. A nonzero return is not expected
// in this mode and counts as a failure.
tbs_status_t KXAgent_Conn_Handler_Win::nonblock_connect_pipe(HANDLE pipe, HANDLE event, bool wait_forever) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_conn_handler_class, "nonblock_connect_pipe");
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    if (ConnectNamedPipe(pipe, &overlapped)) {
        trace.print(2, "ConnectNamedPipe returned nonzero?");
        return KXA_ST_PIPE_CONNECT;
    }
    DWORD error = GetLastError();
    switch (error) {
    case ERROR_NO_DATA: trace.print(2, "No data while connecting named pipe"); return KXA_ST_PIPE_CONNECT;
    case ERROR_PIPE_CONNECTED: trace.print(2, "Client already connected while connecting named pipe"); return 0;
    case ERROR_IO_PENDING: {
        // A limit of 0 seconds stands for waiting without a time limit.
        tbs_status_t status = wait_for_input(event, wait_forever ? 0 : KXA_REQUEST_PIPE_CONNECT_SECONDS);
        if (status != 0) {
            CancelIo(pipe);
            return status;
        }
        DWORD ignored;
        // The event says only that the connect has finished; whether it succeeded is learned here.
        if (!GetOverlappedResult(pipe, &overlapped, &ignored, 1)) {
            DWORD failure = GetLastError();
            trace.print(2, "mysterious failure from GetOverlappedResult(): [%d] %s", static_cast<int>(failure),
                        KXAgent_Util::error_text(failure).c_str());
            return KXA_ST_PIPE_CONNECT;
        }
        return 0;
    }
    default:
        trace.print(2, "mysterious error [%d] %s while connecting named pipe", static_cast<int>(error),
                    KXAgent_Util::error_text(error).c_str());
        return KXA_ST_PIPE_CONNECT;
    }
}

// Creates the listener pipe and closes it at once, so it must run while this handler holds no
// listener of its own: the first-instance flag would make the second creation fail. The message is
// written only on failure.
tbs_status_t KXAgent_Conn_Handler_Win::check_listener(std::string* message) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_conn_handler_class, "check_listener");
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (create_pipe(listener_name_, k_listener_mode, &pipe) == 0) {
        CloseHandle(pipe);
        return 0;
    }
    const DWORD error = GetLastError();
    KXAgent_Util::format(*message, _kxa_lib_lib_msg_table_adr(), KXA_LIB_NO_PIPES, platform_pipe_root().c_str(),
                         KXAgent_Util::error_text(error).c_str());
    return KXA_ST_PIPE_CREATE;
}

// Uses a temporary handler, so the check can be made without starting the connection loop; its
// event is released on return.
tbs_status_t kxa_check_listener(KXAgent_View* view, std::string* message) {
    KXAgent_Conn_Handler_Win handler(view);
    return handler.check_listener(message);
}

// On success the listener stays open and connected for handle_connection, which closes it. On
// failure no listener is left open.
tbs_status_t KXAgent_Conn_Handler_Win::setup_listener() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_conn_handler_class, "setup_listener");
    if (create_pipe(listener_name_, k_listener_mode, &listener_) != 0 || listener_ == INVALID_HANDLE_VALUE) {
        trace.print(2, "Unable to create listener %s", listener_name_.c_str());
        return KXA_ST_PIPE_CREATE;
    }
    trace.print(4, "Waiting for client connection");
    // Waits without a time limit, since an agent may go a long time before its next client.
    tbs_status_t status = nonblock_connect_pipe(listener_, event_, true);
    if (status != 0) {
        close_listener();
        return status;
    }
    trace.print(2, "%s client connected", listener_name_.c_str());
    connected_ = true;
    return 0;
}

tbs_status_t KXAgent_Conn_Handler_Win::get_connection_request(std::string& client_id) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_conn_handler_class, "get_connection_request");
    // One byte longer than the read limit, so there is always room for the terminating zero.
    char buffer[KXA_CLIENT_ID_MAX + 1] = {};
    trace.print(4, "[Windows]Waiting for connection");
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD bytes = 0;
    int done = ReadFile(listener_, buffer, KXA_CLIENT_ID_MAX, &bytes, &overlapped);
    trace.print(4, "[Windows]Returned from ReadFile (%d)", done);
    if (!done) {
        DWORD error = GetLastError();
        trace.print(4, "[Windows]ReadFile failed (%s)", KXAgent_Util::error_text(error).c_str());
        if (error != ERROR_IO_PENDING) {
            // Also a message longer than 4095 bytes (more data).
            trace.print(2, "ReadFile() failure: [%d] %s", static_cast<int>(error),
                        KXAgent_Util::error_text(error).c_str());
            return KXA_ST_ID_READ;
        }
        // Bounded: the listener is the only way in for every other client.
        tbs_status_t status = wait_for_input(event_, KXA_CLIENT_ID_SECONDS);
        if (status != 0) {
            CancelIo(listener_);
            if (status == KXA_ST_TIMED_OUT)
                trace.print(2, "No identification within %d seconds", KXA_CLIENT_ID_SECONDS);
            return status;
        }
    }
    // Reached whether the read finished at once or after the wait, so the byte count comes from
    // one place in both cases.
    if (!GetOverlappedResult(listener_, &overlapped, &bytes, 1)) {
        DWORD error = GetLastError();
        trace.print(2, "mysterious failure from GetOverlappedResult(): [%d] %s", static_cast<int>(error),
                    KXAgent_Util::error_text(error).c_str());
        return KXA_ST_ID_READ;
    }
    // Bytes after a zero byte are dropped, so "42", a zero byte and more text give the id "42". A
    // message that starts with a zero byte gives an empty id, which handle_connection refuses.
    buffer[std::min<size_t>(bytes, KXA_CLIENT_ID_MAX)] = '\0';
    client_id = buffer;  // up to the first zero byte
    trace.print(4, "[Windows]Got %d bytes (%s)", static_cast<int>(bytes), client_id.c_str());
    return 0;
}

// Both pipes or none: the client receives its handles only after both exist, and a request pipe
// without its partner is closed here. The caller can therefore delete the client after a failure
// without closing anything.
tbs_status_t KXAgent_Conn_Handler_Win::create_client_connections(const std::string& client_id, KXAgent_Client* client) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_conn_handler_class, "create_client_connections");
    std::string request_name = kxa_pipe_name(view_uuid_, k_request_prefix + client_id);
    trace.print(4, "Request connection name %s", request_name.c_str());
    HANDLE request_pipe;
    tbs_status_t status = create_pipe(
        request_name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE, &request_pipe);
    if (status != 0) {
        trace.print(2, "Error creating client request pipe (%d)", status);
        return status;
    }
    std::string response_name = kxa_pipe_name(view_uuid_, k_response_prefix + client_id);
    trace.print(4, "Response connection name %s", response_name.c_str());
    HANDLE response_pipe;
    // Opened without overlapped mode, unlike the request pipe, so operations on it block the
    // calling thread; this is why it gets the abort event below.
    status = create_pipe(response_name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, &response_pipe);
    if (status != 0) {
        CloseHandle(request_pipe);
        return status;
    }
    // The flush after a response waits for the client to read it; at
    // shutdown it must not wait for a client that never reads.
    auto* manager = static_cast<KXAgent_Thread_Manager_Win*>(KXAgent_Thread_Manager_Base::get_instance());
    platform_pipe_set_abort_event(response_pipe, manager->get_shutdown_event());
    client->set_connections(client_id, request_pipe, response_pipe);
    return 0;
}

// The listener carries nothing but the client's id; requests and responses use the two pipes made
// here. No reply is sent over the listener when an id is refused. The listener must be closed on
// every path, because one left open would make the next setup_listener fail and so end the agent.
tbs_status_t KXAgent_Conn_Handler_Win::handle_connection() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_conn_handler_class, "handle_connection");
    tbs_status_t status = 0;
    trace.print(4, "Getting connection request");
    std::string client_id;
    status = get_connection_request(client_id);
    if (status != 0) {
        trace.print(4, "Error %d getting connection request", status);
    } else {
        trace.print(4, "PID is %s", client_id.c_str());
        if (client_id.empty()) {
            trace.print(4, "Empty connection request");
            status = KXA_ST_ID_EMPTY;
        } else if (!kxa_client_id_valid(view_uuid_, client_id)) {
            // The id names files here: nothing outside the view's pipe
            // directory, and nothing that cannot be a socket name.
            trace.print(2, "Invalid connection request %s", client_id.c_str());
            status = KXA_ST_ID_READ;
        }
    }
    if (status == 0) {
        auto* client = new (std::nothrow) KXAgent_Client();
        if (client == nullptr) {
            status = KXA_ST_NO_OBJECT;
        } else if ((status = create_client_connections(client_id, client)) != 0) {
            trace.print(4, "Error %d creating client connections", status);
            // The pipes need no closing here, as create_client_connections leaves none open when
            // it fails.
            delete client;
        } else if (KXAgent_Request_Handler_Base* handler =
                       KXAgent_Request_Handler_Base::create_request_handler(client, view_)) {
            // From here on the handler works with the client and its pipes on its own operation,
            // so this function must neither close nor delete them.
            KXAgent_Thread_Manager_Base::get_instance()->start_op(handler);
        } else {
            trace.print(2, "Request handler could not be made for client %s", client_id.c_str());
            // No handler exists to take over the pipes, and deleting the client does not close
            // them, so both are closed first.
            CloseHandle(client->get_request_pipe());
            CloseHandle(client->get_response_pipe());
            delete client;
            status = KXA_ST_NO_OBJECT;
        }
    }
    // After every attempt, so that the next client finds a first instance.
    close_listener();
    return status;
}
