// The agent's end of the view's driver request channel: the request handler
// that opens the channel and starts the driver threads, and the driver
// thread, which sits in one channel call that hands the driver the reply to
// the previous request and returns the next one.
//
// Channel buffer (one request from the driver, or one reply to it): five
// 32-bit little-endian header words, further header bytes up to the header
// length, then the XDR record.
//   0  buffer size; with ERROR_MORE_DATA the size the driver needs   (reply: copied)
//   4  header length: the record starts here                         (reply: copied)
//   8  procedure number                                              (reply: RPC status)
//  12  request record length                                         (reply: reply record length)
//  16  reply capacity                                                (reply: copied)
// An all-zero buffer (header length 0) carries no reply.
//
// The driver's header length, record length and reply capacity are held to
// the bytes the channel call returned and to the buffer before use: a
// request shorter than the five words, or a header length below 20 or beyond
// the bytes returned, gets no reply; a record beyond the bytes returned is
// answered with RPC status 4; the reply capacity is cut to the buffer less
// the header. The bytes behind what a call returned are the previous reply's
// and are never read as a request.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/tbs/tbs_status.h"
#include "platform/handle.h"

enum : uint32_t {
    KXA_TAVO_BUFFER_SIZE = 8800,     // a driver thread's buffers until the driver asks for more
    KXA_TAVO_BUFFER_MAX = 1u << 20,  // the most a driver thread's buffers grow to
    KXA_TAVO_HDR_WORDS = 20,         // the five header words
};

// One request as handle_tavo_ipc serves it.
struct KXAgent_TAVO_IPC {
    uint32_t procedure;
    const uint8_t* request;  // the XDR request record
    uint32_t request_length;
    uint8_t* reply;  // where the XDR reply record goes
    uint32_t reply_capacity;
    uint32_t reply_length;  // out: bytes of the reply record
    uint32_t rpc_status;    // out
};

// The owner of the channel; one per process.
class KXAgent_TAVO_Request_Handler : public KXAgent_TAVO_Socket_Owner {
public:
    // The handler, made on first use (the channel closed). When it cannot be
    // made the process ends.
    static KXAgent_TAVO_Request_Handler* get_instance();
    // The handler when it exists, else null (never makes it).
    static KXAgent_TAVO_Request_Handler* peek_instance();

    ~KXAgent_TAVO_Request_Handler() override = default;
    // Opens the view's channel and starts kestoNumTavo driver threads (default
    // 5; 0 or a value that is no number starts none) with the thread manager:
    // 0; KXA_ST_FAILURE the channel does not open; KXA_ST_NO_OBJECT a thread
    // object was not made (threads started before keep serving). The view must
    // be installed with KXAgent_View_Handler.
    tbs_status_t start_listening() override = 0;
    // Closes the channel if it is open, which ends every driver thread
    // waiting on it; may be called again.
    void stop_listening() override = 0;
    // Does nothing: the channel has no socket address to trace.
    void trace_sockaddr(const uint8_t* address) override;
};

class KXAgent_TAVO_Request_Handler_Win : public KXAgent_TAVO_Request_Handler {
public:
    KXAgent_TAVO_Request_Handler_Win() = default;
    ~KXAgent_TAVO_Request_Handler_Win() override;

    tbs_status_t start_listening() override;
    void stop_listening() override;
    // None: the channel is a device.
    const sockaddr* get_socket_address() override { return nullptr; }
    // The channel's handle, INVALID_HANDLE_VALUE while closed.
    HANDLE get_channel() const { return channel_.load(); }

private:
    std::atomic<HANDLE> channel_{INVALID_HANDLE_VALUE};
};

// One driver thread. It shares the channel handle with the request handler
// and the other driver threads, and never closes it.
class KXAgent_TAVO_Thread_Win : public KXAgent_Request_Thread {
public:
    explicit KXAgent_TAVO_Thread_Win(HANDLE channel) : channel_(channel) {}

    // Serves requests until a channel call fails with anything but
    // ERROR_MORE_DATA: that Windows error (ERROR_OPERATION_ABORTED once the
    // channel was closed). Ends with an error message, not the process, when
    // its event or buffers cannot be had, and with ERROR_MORE_DATA when the
    // driver asks for buffers above KXA_TAVO_BUFFER_MAX.
    int32_t execute() override;

    // Runs one request through its handler: the RPC status, also written
    // with the reply length into the descriptor.
    static uint32_t handle_tavo_ipc(KXAgent_TAVO_IPC* ipc);
    // Answers the request that the channel returned in the first received
    // bytes of passed (size bytes) by building the reply in kept (size
    // bytes, the other buffer). True when kept holds a reply; false when the
    // request's header cannot be echoed, and kept then carries none.
    static bool serve_request(const uint8_t* passed, uint32_t received, uint8_t* kept, uint32_t size);

private:
    HANDLE channel_;
};
