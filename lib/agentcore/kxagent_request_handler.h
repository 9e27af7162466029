// The request handler of one client: a request thread that reads framed
// request documents from the client's request pipe and queues each as a
// client request with the thread manager; pool threads answer through
// send_response. Also the same framing over standard streams, for the
// start-up request, and the scoped lock of the two channel mutexes.
//
// Request (client to agent): a message "<decimal count>\n" (anything after
// the first line end is dropped), then the document as one message, however
// long; the count only sets the size of the read chunks. Response (agent to
// client), three messages under the response channel mutex: "<count>\n", the
// document, "0\n"; then the pipe is flushed (until the client has read it, or
// shutdown). Responses go out in the order requests finish. The pool threads
// only queue them: each client's responses are written by a writer thread of
// its own, so that a client that reads slowly, or not at all, holds no pool
// thread and delays nobody else.
//
// Clients are served in turn: a client's outstanding count holds its
// requests that still exist and its responses not yet written, and its
// handler reads the next request only while that count is below
// kestoClientRequests (default 4). A client that floods therefore has at
// most that many requests in the pool and responses in memory, and slows
// only itself. A client whose handler waits so while the client has taken
// nothing of the response being written for kestoClientStallSeconds
// (default 60) is ended: its response pipe is disconnected, what it has not
// been sent is dropped, and the view log says so (KXA_ST_TIMED_OUT). A
// client that reads slowly but goes on reading is not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "lib/agentcore/kxagent_conn_handler.h"
#include "lib/agentcore/kxagent_thread_mgr.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/tbs/tbs_status.h"
#include "platform/handle.h"

class KXAgent_View;
class KXAgent_Request_Handler_Base;

// Chunk size of reads when no count is given.
constexpr size_t KXA_READ_CHUNK = 127;
// Largest read chunk: a declared count only sizes the chunks, so a larger one
// is cut to this instead of sizing one buffer after the client's word.
constexpr size_t KXA_READ_CHUNK_MAX = 1 << 20;
// Longest line the stream variant of read_request takes.
constexpr size_t KXA_STREAM_LINE_MAX = 15999;

// Makes the client request (priority 1) for a request text read from the
// handler's client. The request counts itself into the handler's outstanding
// requests when made and out again when deleted; its cancel_request answers
// with status KXA_ST_SHUTTING_DOWN through the handler's send_response.
using kxa_client_request_factory_t =
    std::function<KXAgent_Request*(KXAgent_Request_Handler_Base* handler, const std::string& text)>;

// Scoped holder of one library mutex.
class KXAgent_Subsys_Lock {
public:
    KXAgent_Subsys_Lock();
    ~KXAgent_Subsys_Lock();
    KXAgent_Subsys_Lock(const KXAgent_Subsys_Lock&) = delete;
    KXAgent_Subsys_Lock& operator=(const KXAgent_Subsys_Lock&) = delete;

    // Locks mutex; the holder must hold nothing yet (else the process ends).
    void acquire(tvthread_mutex_t* mutex);

private:
    tvthread_mutex_t* m_mutex_p;
};

class KXAgent_Request_Handler_Base : public KXAgent_Request_Thread {
public:
    // A handler for client (owned from now on) and view (not owned), or null.
    static KXAgent_Request_Handler_Base* create_request_handler(KXAgent_Client* client, KXAgent_View* view);
    // Deletes the client; the derived destructor has closed its pipes.
    ~KXAgent_Request_Handler_Base() override;

    // Reads and queues requests, each once the client has room, until the
    // request pipe is unusable, the agent shuts down or the client is ended,
    // then waits for its outstanding requests and responses; 0.
    int32_t execute() override;
    // Waits until fewer than limit of the client's requests and responses are
    // outstanding: 0. The base waits on the count alone.
    virtual tbs_status_t wait_for_room(int32_t limit);
    // One framed request: 0; KXA_ST_BAD_REQUEST malformed length message;
    // KXA_ST_REQUEST_READ, KXA_ST_REQUEST_PIPE_CLOSED, KXA_ST_PIPE_CONNECT,
    // KXA_ST_EXIT_REQUESTED, KXA_ST_TIMED_OUT, KXA_ST_WAIT_FAILED,
    // KXA_ST_FAILURE.
    virtual tbs_status_t read_request(std::string& text) = 0;
    // One framed response: 0, or KXA_ST_RESPONSE_WRITE (nothing further is
    // written).
    virtual tbs_status_t send_response(const std::string& text) = 0;
    virtual void close_pipes() = 0;

    void lock_request_channel(KXAgent_Subsys_Lock& holder);
    void lock_response_channel(KXAgent_Subsys_Lock& holder);
    KXAgent_Client* get_client() const { return client_; }
    KXAgent_View* get_view() const { return view_; }

    // Installs the maker of client requests (null removes it: requests read
    // then are dropped with a trace line).
    static void set_request_factory(kxa_client_request_factory_t factory);

protected:
    KXAgent_Request_Handler_Base(KXAgent_Client* client, KXAgent_View* view);

    KXAgent_Client* client_;
    KXAgent_View* view_;
    tvthread_mutex_t request_channel_mutex_;
    tvthread_mutex_t response_channel_mutex_;
};

class KXAgent_Response_Writer;

class KXAgent_Request_Handler_Win : public KXAgent_Request_Handler_Base {
public:
    KXAgent_Request_Handler_Win(KXAgent_Client* client, KXAgent_View* view);
    // Ends the response writer (after what it holds is written, or cannot
    // be), then closes both pipes and the read event.
    ~KXAgent_Request_Handler_Win() override;

    // The base's loop, then every queued response written before it returns.
    int32_t execute() override;
    // The base's wait; KXA_ST_TIMED_OUT when the client has taken nothing of
    // the response being written for the stall limit meanwhile: the client is
    // then ended (its response pipe disconnected, a view log line).
    tbs_status_t wait_for_room(int32_t limit) override;
    tbs_status_t read_request(std::string& text) override;
    // Queues the response for the client's writer (started with the first one),
    // counted outstanding until written or dropped: 0; KXA_ST_RESPONSE_WRITE
    // when an earlier response could not be written or the handler is ending
    // (nothing further is written).
    tbs_status_t send_response(const std::string& text) override;
    void close_pipes() override;
    // Exactly one message into text, read in chunks of count bytes (0: 127);
    // connects the request pipe first (the client has 60 seconds).
    tbs_status_t read_next(std::string& text, size_t count);

    bool has_read_event() const { return read_event_ != nullptr; }

private:
    friend class KXAgent_Response_Writer;
    // One framed response and the flush, under the response channel mutex:
    // 0 or KXA_ST_RESPONSE_WRITE.
    tbs_status_t write_response(const std::string& text);
    // The writer's loop: queued responses in order, until stopped and empty.
    void write_responses();
    // Stops the writer once the queue is written and joins it.
    void stop_writer();
    // Ends a client that does not read: disconnects its response pipe and logs why.
    void end_stalled_client();
    // When the client last showed that it reads: the start of the write under
    // way, or a later take of its bytes. Under out_mutex_, while writing_.
    std::chrono::steady_clock::time_point client_read_locked();

    HANDLE read_event_;
    bool connected_ = false;

    // The responses not yet written, and the writer's state (out_mutex_).
    std::mutex out_mutex_;
    std::condition_variable out_cond_;
    std::deque<std::string> out_;
    bool out_stopping_ = false;
    bool out_broken_ = false;
    // Whether the writer is in a write, and since when.
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_began_;
    std::unique_ptr<KXAgent_Response_Writer> writer_;
};

// A length message: 0 with text cut to its first line and *count its number
// (cut to KXA_READ_CHUNK_MAX); KXA_ST_BAD_REQUEST when there is no line end or
// the first line is not one or more decimal digits.
tbs_status_t kxa_parse_length_message(std::string& text, size_t* count);

// The response framing on a stream: "<count>\n", text, "0\n", flushed.
void send_response(std::ostream& out, const std::string& text);
// A request from a stream: lines to the end of input (a line longer than
// 15999 characters ends the reading); the first (the count) is skipped, the
// others are trimmed of blanks, tabs, CR and LF and joined without separator.
void read_request(std::istream& in, std::string& text);
