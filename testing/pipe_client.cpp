// The client-tool double on the named-pipe stand-in.
#include "testing/pipe_client.h"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel_testing {

namespace {

constexpr DWORD k_chunk = 64 * 1024;

// Leaves INVALID_HANDLE_VALUE behind, so a second close of the same handle does nothing.
void close_handle(HANDLE* h) {
    if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
    *h = INVALID_HANDLE_VALUE;
}

}  // namespace

std::string client_pipe_name(const std::string& view_uuid, const std::string& leaf) {
    return "\\\\.\\pipe\\" + view_uuid + "\\" + leaf;
}

// The one manual-reset event serves every read and write of this client, so only one may be in
// flight at a time.
PipeClient::PipeClient(std::string view_uuid, int timeout_ms)
    : view_uuid_(std::move(view_uuid)),
      timeout_ms_(timeout_ms),
      listener_(INVALID_HANDLE_VALUE),
      request_(INVALID_HANDLE_VALUE),
      response_(INVALID_HANDLE_VALUE),
      event_(CreateEventA(nullptr, 1, 0, nullptr)) {}

PipeClient::~PipeClient() {
    close();
    if (event_ != nullptr) CloseHandle(event_);
}

// Tries at least once, because the deadline is checked only after a failed open, then again about
// every 2 ms. An error other than a missing or busy pipe ends it at once, with that error in
// *error.
HANDLE PipeClient::open_with_retry(const std::string& name, DWORD access, bool retry, DWORD* error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        HANDLE h = OpenNamedPipeA(name.c_str(), access, FILE_FLAG_OVERLAPPED);
        if (h != INVALID_HANDLE_VALUE) {
            *error = 0;
            return h;
        }
        *error = GetLastError();
        bool again = *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PIPE_BUSY;
        if (!retry || !again || std::chrono::steady_clock::now() >= deadline) return INVALID_HANDLE_VALUE;
        usleep(2000);
    }
}

DWORD PipeClient::identify(const std::string& id_message) {
    close();
    // For example "ab\0cd" makes the id "ab" and the later pipes request_ab and response_ab, while
    // all five bytes still go out on the listener.
    id_ = std::string(id_message.c_str());  // the agent keeps the text up to its first zero byte
    DWORD error;
    listener_ = open_with_retry(client_pipe_name(view_uuid_, "rlistener"), GENERIC_READ | GENERIC_WRITE, true, &error);
    if (listener_ == INVALID_HANDLE_VALUE) return error;
    return write_to(listener_, id_message);
}

// A read is how the closing is noticed: a broken pipe counts as success, and a message arriving
// instead gives ERROR_INVALID_DATA. The handle is closed on each outcome, so another wait needs
// identify first.
DWORD PipeClient::wait_listener_closed() {
    std::string ignored;
    DWORD error = read_from(listener_, &ignored);
    close_handle(&listener_);
    if (error == ERROR_BROKEN_PIPE) return 0;
    return error == 0 ? DWORD{ERROR_INVALID_DATA} : error;
}

DWORD PipeClient::open_request_pipe(bool retry) {
    DWORD error;
    request_ = open_with_retry(client_pipe_name(view_uuid_, "request_" + id_), GENERIC_WRITE, retry, &error);
    return error;
}

DWORD PipeClient::open_response_pipe(bool retry) {
    DWORD error;
    response_ = open_with_retry(client_pipe_name(view_uuid_, "response_" + id_), GENERIC_READ, retry, &error);
    return error;
}

DWORD PipeClient::connect(const std::string& id) {
    if (DWORD error = identify(id)) return error;
    if (DWORD error = wait_listener_closed()) return error;
    // No retry from here: both pipes must exist once the listener has closed, and a missing one
    // fails the connect.
    if (DWORD error = open_request_pipe()) return error;
    return open_response_pipe();
}

DWORD PipeClient::write_to(HANDLE pipe, const std::string& bytes) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD written = 0;
    // ERROR_IO_PENDING only means that the overlapped write has started; GetOverlappedResult below
    // collects its result.
    if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return GetLastError();
    if (!GetOverlappedResult(pipe, &overlapped, &written, 1)) return GetLastError();
    return written == bytes.size() ? DWORD{0} : DWORD{ERROR_INVALID_DATA};
}

// Gathers one whole message in chunks of up to 64 KiB: ERROR_MORE_DATA means that the rest is
// still waiting, so the loop reads on. A message of 150000 bytes comes as 65536, 65536 and 18928.
// The time-out applies to each chunk, not to the message.
DWORD PipeClient::read_from(HANDLE pipe, std::string* bytes) {
    bytes->clear();
    std::vector<char> buffer(k_chunk);
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        DWORD got = 0;
        if (!ReadFile(pipe, buffer.data(), k_chunk, &got, &overlapped)) {
            DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                if (WaitForSingleObject(event_, static_cast<DWORD>(timeout_ms_)) != WAIT_OBJECT_0) {
                    CancelIo(pipe);
                    return ERROR_SEM_TIMEOUT;
                }
            } else if (error != ERROR_MORE_DATA) {
                return error;
            }
        }
        int done = GetOverlappedResult(pipe, &overlapped, &got, 1);
        DWORD error = done ? DWORD{0} : GetLastError();
        if (!done && error != ERROR_MORE_DATA) return error;
        bytes->append(buffer.data(), got);
        if (done) return 0;
    }
}

DWORD PipeClient::send_message(const std::string& bytes) { return write_to(request_, bytes); }

DWORD PipeClient::send_request(const std::string& document) {
    if (DWORD error = send_message(std::to_string(document.size()) + "\n")) return error;
    return send_message(document);
}

DWORD PipeClient::read_message(std::string* bytes) { return read_from(response_, bytes); }

DWORD PipeClient::read_response(std::string* document) {
    std::string length, end;
    if (DWORD error = read_message(&length)) return error;
    // Checked before reading on, since a stray message would otherwise leave the client waiting
    // for two more.
    if (length.empty() || length.back() != '\n') return ERROR_INVALID_DATA;
    if (DWORD error = read_message(document)) return error;
    if (DWORD error = read_message(&end)) return error;
    // Comparing the text, not a parsed number, also rejects "05\n" before a document of five
    // bytes.
    if (length != std::to_string(document->size()) + "\n" || end != "0\n") return ERROR_INVALID_DATA;
    return 0;
}

void PipeClient::close_request_pipe() { close_handle(&request_); }
void PipeClient::close_response_pipe() { close_handle(&response_); }

// Keeps event_ and id_, so that identify can begin a new attempt on the same object.
void PipeClient::close() {
    close_handle(&listener_);
    close_handle(&request_);
    close_handle(&response_);
}

}  // namespace orvel_testing
