// The connection handler: one thread that owns the view's listener pipe
// "\\.\pipe\<view uuid>\rlistener" and accepts one client at a time. It reads
// the client's identification (normally its process id), creates the
// client's request and response pipes "request_<id>" and "response_<id>"
// beside the listener, and starts a request-handler thread for the client.
// Every wait ends with KXA_ST_EXIT_REQUESTED when the agent shuts down.
//
// The identification names files here, so it must be a valid pipe name
// component: [A-Za-z0-9._-], not "." or "..", and short enough for the
// response pipe's path to fit a socket address (kxa_client_id_valid).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/tbs/tbs_status.h"
#include "platform/handle.h"

class KXAgent_View;

// The uuid text of a view as KXAgent_View::get_view_uuid gives it.
using kxa_view_uuid_proc_t = std::function<std::string(KXAgent_View* view)>;

// Longest identification message read from the listener.
constexpr size_t KXA_CLIENT_ID_MAX = 4095;
// Seconds a client has to open its request pipe.
constexpr int KXA_REQUEST_PIPE_CONNECT_SECONDS = 60;
// Seconds a client connected to the listener has to send its identification.
// The listener serves one client at a time: a client that sends nothing, or
// part of a message, is dropped after this, and the others, who find the
// listener busy meanwhile, get in.
constexpr int KXA_CLIENT_ID_SECONDS = 5;

// One connected client. It owns neither handle: the request handler that
// receives the client closes both pipes and then deletes the client.
class KXAgent_Client {
public:
    KXAgent_Client();
    virtual ~KXAgent_Client();
    KXAgent_Client(const KXAgent_Client&) = delete;
    KXAgent_Client& operator=(const KXAgent_Client&) = delete;

    HANDLE get_request_pipe() const { return request_pipe_; }
    HANDLE get_response_pipe() const { return response_pipe_; }
    std::string get_client_id() const { return client_id_; }
    void set_connections(const std::string& client_id, HANDLE request_pipe, HANDLE response_pipe);

private:
    HANDLE request_pipe_;
    HANDLE response_pipe_;
    std::string client_id_;
};

class KXAgent_Conn_Handler_Base : public KXAgent_TVThread {
public:
    // A new handler for the view (not owned), or null when it cannot be made.
    static KXAgent_Conn_Handler_Base* create_conn_handler(KXAgent_View* view);
    ~KXAgent_Conn_Handler_Base() override;

    // Accepts clients until shutdown, then runs the manager's terminate; 0.
    int32_t run() override;
    // Creates the listener and waits for a client: 0, KXA_ST_PIPE_CREATE,
    // KXA_ST_EXIT_REQUESTED, ...
    virtual tbs_status_t setup_listener() = 0;
    // Reads the identification, creates the client's pipes and starts its
    // request handler; the listener is closed afterwards whatever happened.
    virtual tbs_status_t handle_connection() = 0;

    const std::string& get_listener_name() const { return listener_name_; }
    bool is_connected() const { return connected_.load(); }

    // Installs another source of view uuid texts (null: the view object's
    // get_view_uuid again).
    static void set_view_uuid_proc(kxa_view_uuid_proc_t proc);

protected:
    explicit KXAgent_Conn_Handler_Base(KXAgent_View* view);

    std::string listener_name_;
    KXAgent_View* view_;
    std::atomic<bool> connected_{false};  // read by other threads for diagnostics
};

class KXAgent_Conn_Handler_Win : public KXAgent_Conn_Handler_Base {
public:
    explicit KXAgent_Conn_Handler_Win(KXAgent_View* view);
    ~KXAgent_Conn_Handler_Win() override;

    tbs_status_t setup_listener() override;
    tbs_status_t handle_connection() override;
    // The identification text (up to its first zero byte): 0; KXA_ST_ID_READ
    // the read failed or the message is longer than 4095 bytes;
    // KXA_ST_TIMED_OUT it did not come whole within KXA_CLIENT_ID_SECONDS;
    // KXA_ST_EXIT_REQUESTED...
    tbs_status_t get_connection_request(std::string& client_id);
    // Creates the client's request and response pipes and stores them with
    // the id in client: 0 or KXA_ST_PIPE_CREATE (nothing stays open).
    tbs_status_t create_client_connections(const std::string& client_id, KXAgent_Client* client);
    // One pipe of the view: 0, or KXA_ST_PIPE_CREATE with *pipe invalid.
    tbs_status_t create_pipe(const std::string& name, DWORD open_mode, HANDLE* pipe);
    // The listener made and closed again: 0, or KXA_ST_PIPE_CREATE with
    // *message (message 127: the pipe directory and the system's reason).
    tbs_status_t check_listener(std::string* message);
    // Overlapped connect of pipe with event; waits without limit when
    // wait_forever, else 60 seconds: 0, KXA_ST_PIPE_CONNECT,
    // KXA_ST_EXIT_REQUESTED, KXA_ST_TIMED_OUT, KXA_ST_WAIT_FAILED,
    // KXA_ST_FAILURE.
    static tbs_status_t nonblock_connect_pipe(HANDLE pipe, HANDLE event, bool wait_forever);

    bool has_event() const { return event_ != nullptr; }

private:
    void close_listener();

    HANDLE listener_;
    HANDLE event_;
    std::string view_uuid_;
};

// Whether the view's listener pipe can be made (it is made and closed again):
// 0, or KXA_ST_PIPE_CREATE with *message saying where and why not (message
// 127).
tbs_status_t kxa_check_listener(KXAgent_View* view, std::string* message);

// Whether the identification can name the client's pipes of the view.
bool kxa_client_id_valid(std::string_view view_uuid, std::string_view client_id);
// "\\.\pipe\<view uuid>\<leaf>".
std::string kxa_pipe_name(std::string_view view_uuid, std::string_view leaf);
