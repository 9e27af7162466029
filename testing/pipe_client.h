// Test double of a client tool on the agent's named pipes: it opens the
// view's listener, writes its identification, waits until the agent has
// ended the attempt (closed the listener), opens its request and response
// pipes and exchanges framed requests and responses, as a client tool does.
// Every wait ends after the client's time-out (ERROR_SEM_TIMEOUT) so that a
// broken agent fails a test instead of hanging it.
#pragma once

#include <string>

#include "platform/namedpipe.h"

namespace orvel_testing {

// "\\.\pipe\<view uuid>\<leaf>".
std::string client_pipe_name(const std::string& view_uuid, const std::string& leaf);

class PipeClient {
public:
    explicit PipeClient(std::string view_uuid, int timeout_ms = 10000);
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Every step: 0 or the Windows error.
    // Opens the listener (retrying while it is missing or busy) and writes
    // id_message as one message (it may hold any bytes).
    DWORD identify(const std::string& id_message);
    // Waits until the agent closes the listener: the attempt is over.
    DWORD wait_listener_closed();
    // Opens "request_<id>" / "response_<id>" of the identification given to
    // identify (retry: while missing or busy, up to the time-out).
    DWORD open_request_pipe(bool retry = false);
    DWORD open_response_pipe(bool retry = false);
    // identify, wait_listener_closed, open_request_pipe, open_response_pipe.
    DWORD connect(const std::string& id);

    // One message on the request pipe, as it is.
    DWORD send_message(const std::string& bytes);
    // A framed request: the message "<size>\n", then the document.
    DWORD send_request(const std::string& document);
    // One message from the response pipe.
    DWORD read_message(std::string* bytes);
    // A framed response: "<size>\n", the document, "0\n" (ERROR_INVALID_DATA
    // when the framing is wrong).
    DWORD read_response(std::string* document);

    void close_request_pipe();
    void close_response_pipe();
    void close();

    const std::string& id() const { return id_; }
    // For a client whose pipes the test made without the listener.
    void set_id(const std::string& id) { id_ = id; }

private:
    HANDLE open_with_retry(const std::string& name, DWORD access, bool retry, DWORD* error);
    DWORD read_from(HANDLE pipe, std::string* bytes);
    DWORD write_to(HANDLE pipe, const std::string& bytes);

    std::string view_uuid_;
    std::string id_;
    int timeout_ms_;
    HANDLE listener_;
    HANDLE request_;
    HANDLE response_;
    HANDLE event_;
};

}  // namespace orvel_testing
