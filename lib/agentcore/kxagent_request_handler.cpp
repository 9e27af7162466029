// The request handler of a client, the request framing on pipes and on
// standard streams, and the scoped channel lock.
#include "lib/agentcore/kxagent_request_handler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_hook.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/ks/thread/pfm.h"
#include "lib/nt/ntsysutl.h"
#include "platform/event.h"
#include "platform/namedpipe.h"

namespace {

// Runs one client's side of the conversation: a loop reads a length message and a document from
// the request pipe, has the installed factory turn the text into a request and hands that to the
// thread manager. Answers come back through send_response, which queues them for a writer thread
// started with the first one. The outstanding count ties both directions together, since the loop
// reads on only while the count is below its limit. The queue and the writer's flags are shared
// under out_mutex_. On the way out the writer is stopped first, then the pipes are closed, then
// the client is deleted.
const char k_handler_base_class[] = "KXAgent_Request_Handler_Base";
const char k_handler_win_class[] = "KXAgent_Request_Handler_Win";

// Read failures in a row after which the request pipe counts as unusable:
// a failure that repeats would otherwise be retried for ever.
constexpr int k_read_failures_max = 2;

// Constant-initialized, so it is ready before any dynamic initializer runs and a factory may be
// installed that early.
constinit kxa_hook<kxa_client_request_factory_t> g_factory;

using Clock = std::chrono::steady_clock;

// A count setting of kesto.conf, at least 1.
int32_t count_setting(const char* key) { return std::max(1, KXAgent_Config::getInstance()->find_count(key)); }

// These statuses end the handler on first sight, as trying again could not help. Other failures,
// such as KXA_ST_REQUEST_READ, get one more try before k_read_failures_max is reached.
bool pipe_unusable(tbs_status_t status) {
    return status == KXA_ST_REQUEST_PIPE_CLOSED || status == KXA_ST_EXIT_REQUESTED || status == KXA_ST_TIMED_OUT ||
           status == KXA_ST_WAIT_FAILED;
}

}  // namespace

// ---- Scoped lock ---------------------------------------------------------------------

KXAgent_Subsys_Lock::KXAgent_Subsys_Lock() : m_mutex_p(nullptr) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Subsys_Lock", "ctor-empty");
}

// A holder whose acquire was never called unlocks nothing, so it may be declared before it is
// known whether the lock is needed.
KXAgent_Subsys_Lock::~KXAgent_Subsys_Lock() {
    if (m_mutex_p != nullptr) tvthread_mutex_unlock(m_mutex_p);
}

void KXAgent_Subsys_Lock::acquire(tvthread_mutex_t* mutex) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "KXAgent_Subsys_Lock", "acquire");
    // One holder releases one mutex in its destructor; taking a second would lose the first
    // pointer and leave that mutex locked.
    if (m_mutex_p != nullptr) pfm_assert_fail("m_mutex_p == NULL", "kxagent_subsys_lock", 187);
    m_mutex_p = mutex;
    trace.print(4, "locking %lx", reinterpret_cast<unsigned long>(mutex));
    tvthread_mutex_lock(mutex);
}

// ---- Base ------------------------------------------------------------------------------

KXAgent_Request_Handler_Base::KXAgent_Request_Handler_Base(KXAgent_Client* client, KXAgent_View* view)
    : client_(client), view_(view) {
    tvthread_mutex_init(&request_channel_mutex_);
    tvthread_mutex_init(&response_channel_mutex_);
}

KXAgent_Request_Handler_Base::~KXAgent_Request_Handler_Base() {
    // Null here when create_request_handler has given the client back to its caller; delete then
    // does nothing.
    delete client_;
    tvthread_mutex_destroy(&response_channel_mutex_);
    tvthread_mutex_destroy(&request_channel_mutex_);
}

KXAgent_Request_Handler_Base* KXAgent_Request_Handler_Base::create_request_handler(KXAgent_Client* client,
                                                                                   KXAgent_View* view) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_base_class, "create_request_handler");
    // Non-throwing new, so lack of memory shows as a null return. In that case, too, the client
    // has not been taken over.
    auto* handler = new (std::nothrow) KXAgent_Request_Handler_Win(client, view);
    // The constructor cannot report that CreateEventA failed, so this is checked here, before
    // anyone gets a handler whose overlapped reads have no event to wait on.
    if (handler != nullptr && !handler->has_read_event()) {
        // With client_ null, close_pipes returns at once and the base destructor deletes nothing,
        // so the caller's pipes stay open.
        handler->client_ = nullptr;  // the client stays the caller's
        delete handler;
        return nullptr;
    }
    return handler;
}

void KXAgent_Request_Handler_Base::set_request_factory(kxa_client_request_factory_t factory) {
    g_factory.set(std::move(factory));
}

void KXAgent_Request_Handler_Base::lock_request_channel(KXAgent_Subsys_Lock& holder) {
    holder.acquire(&request_channel_mutex_);
}

void KXAgent_Request_Handler_Base::lock_response_channel(KXAgent_Subsys_Lock& holder) {
    holder.acquire(&response_channel_mutex_);
}

int32_t KXAgent_Request_Handler_Base::execute() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_base_class, "execute");
    KXAgent_Thread_Manager_Base* manager = KXAgent_Thread_Manager_Base::get_instance();
    // Read once per handler: a later change of the setting does not reach a loop already running.
    // The lower bound of 1 matters, because fewer than 0 outstanding can never be reached and no
    // request would be read.
    const int32_t limit = count_setting("kestoClientRequests");
    int failures = 0;
    for (;;) {
        // One client's backlog must not stand ahead of the other clients'
        // requests in the pool, nor its unread responses grow without end.
        if (wait_for_room(limit) != 0) {
            // Reached when the wait itself ended the client. Its response pipe is disconnected by
            // then, so the writer's current write fails and the queue is dropped, which lets the
            // count fall to zero below.
            trace.print(2, "Client ended, exiting run()");
            // Requests were made with a pointer to this handler, so it must not return and be
            // destroyed while some still exist.
            wait_outstanding();
            return 0;
        }
        std::string text;
        tbs_status_t status = read_request(text);
        trace.print(4, "Request sent %d", status);
        if (status == 0) {
            // Only failures in a row count: read error, good request, read error leaves the
            // counter at 1 and the loop goes on. A malformed length message neither raises nor
            // resets it.
            failures = 0;
            // The local copy is used for both the test and the call, so a factory that is replaced
            // or removed in between does not affect this request.
            const kxa_client_request_factory_t factory = g_factory.get();
            KXAgent_Request* request = factory ? factory(this, text) : nullptr;
            if (request == nullptr) {
                trace.print(2, "No client request could be made: request dropped");
                continue;
            }
            manager->process_request(request);
            trace.print(4, "Request queued");
            continue;
        }
        // A malformed length message is the client's mistake and consumes
        // input; a failure of the pipe itself that comes back ends the handler.
        if (status != KXA_ST_BAD_REQUEST) ++failures;
        if (pipe_unusable(status) || failures >= k_read_failures_max) {
            trace.print(3, "Request pipe not usable [%d], exiting run()", status);
            // Its last responses are the client's to read, within the same limit.
            wait_for_room(1);
            // The wait above may have ended early because the client stalled; this one has no such
            // exit and holds the handler until the count is down.
            wait_outstanding();
            return 0;
        }
        trace.print(3, "Request failed [%d], continuing", status);
    }
}

tbs_status_t KXAgent_Request_Handler_Base::wait_for_room(int32_t limit) {
    // The one-hour deadline is no limit, as the loop simply starts another hour. This variant
    // therefore cannot time out and returns 0 only.
    while (!wait_outstanding_below(limit, Clock::now() + std::chrono::hours(1))) {}
    return 0;
}

// ---- Windows variant ---------------------------------------------------------------

// The thread that writes one client's responses; its handler owns and joins it.
class KXAgent_Response_Writer : public KXAgent_TVThread {
public:
    explicit KXAgent_Response_Writer(KXAgent_Request_Handler_Win* handler) : handler_(handler) {}
    // Returns once write_responses has found the queue empty after a stop, which is what the join
    // in stop_writer waits for.
    int32_t run() override {
        handler_->write_responses();
        return 0;
    }

private:
    // Not owned. The handler outlives this thread because its destructor joins the writer before
    // anything else is torn down.
    KXAgent_Request_Handler_Win* handler_;
};

// The event is manual-reset and starts unsignaled. One event serves both the connect and the
// reads, which works because they run one after the other on the request thread.
KXAgent_Request_Handler_Win::KXAgent_Request_Handler_Win(KXAgent_Client* client, KXAgent_View* view)
    : KXAgent_Request_Handler_Base(client, view), read_event_(CreateEventA(nullptr, 1, 0, nullptr)) {}

KXAgent_Request_Handler_Win::~KXAgent_Request_Handler_Win() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "~KXAgent_Request_Handler_Win");
    // Must come before close_pipes: the writer still uses the response pipe and the client until
    // it is joined. After execute has run this finds no writer and does nothing more.
    stop_writer();
    close_pipes();
    if (read_event_ != nullptr) CloseHandle(read_event_);
}

int32_t KXAgent_Request_Handler_Win::execute() {
    const int32_t status = KXAgent_Request_Handler_Base::execute();
    // Every request of this client is answered or cancelled by now: its
    // responses go out (or the shutdown ends their waits) on this thread.
    stop_writer();
    return status;
}

void KXAgent_Request_Handler_Win::close_pipes() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "close_pipes");
    if (client_ == nullptr) return;
    if (client_->get_request_pipe() != INVALID_HANDLE_VALUE) CloseHandle(client_->get_request_pipe());
    if (client_->get_response_pipe() != INVALID_HANDLE_VALUE) CloseHandle(client_->get_response_pipe());
    // The handles are replaced by the invalid value under the same client id, so closing again
    // does not close a handle twice.
    client_->set_connections(client_->get_client_id(), INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE);
}

// The length line and the document are two messages, read under one hold of the request channel
// mutex so that no other reader using the lock can come between them. The text parameter first
// serves for the length line and is then overwritten with the document.
tbs_status_t KXAgent_Request_Handler_Win::read_request(std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "read_request");
    KXAgent_Subsys_Lock holder;
    lock_request_channel(holder);
    tbs_status_t status = read_next(text, 0);
    if (status != 0) return status;
    trace.print(4, "Request from CMAPI client [%s]", text.c_str());
    // Looked up before parsing, because kxa_parse_length_message cuts the text at the line end and
    // the trace below could no longer tell the two mistakes apart.
    const bool has_line_end = text.find('\n') != std::string::npos;
    size_t count = 0;
    if (kxa_parse_length_message(text, &count) != 0) {
        if (!has_line_end)
            trace.print(4, "Error! Malformed request string . No new line char present.");
        else
            trace.print(4, "Error! Expected number got %s", text.c_str());
        return KXA_ST_BAD_REQUEST;
    }
    // A count of 0 is accepted and selects the default chunk size. The document's real length is
    // never compared with the count.
    status = read_next(text, count);
    trace.print(4, "Request string : %s", text.c_str());
    return status;
}

tbs_status_t KXAgent_Request_Handler_Win::read_next(std::string& text, size_t count) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "read_next");
    text.clear();
    HANDLE pipe = client_->get_request_pipe();
    // Done with the first read only; a failed connect leaves connected_ false, so the next call
    // tries again.
    if (!connected_) {
        tbs_status_t status = KXAgent_Conn_Handler_Win::nonblock_connect_pipe(pipe, read_event_, false);
        if (status != 0) return status;
        connected_ = true;
    }
    // For a message of 300 bytes, a count of 300 takes one read, while a count of 100 takes three
    // of 100 each. With no count the reads bring 127, 127 and 46 bytes.
    const size_t chunk = count > 0 ? std::min(count, KXA_READ_CHUNK_MAX) : KXA_READ_CHUNK;
    // The extra byte stays zero, so the buffer is a terminated string for the trace even when a
    // chunk fills it completely.
    std::vector<char> buffer(chunk + 1);
    tbs_status_t status = 0;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        OVERLAPPED overlapped{};
        overlapped.hEvent = read_event_;
        DWORD bytes = 0;
        int done = ReadFile(pipe, buffer.data(), static_cast<DWORD>(chunk), &bytes, &overlapped);
        // Fetched right after the call, since a later system call, tracing included, may overwrite
        // the thread's last error.
        DWORD error = done ? 0 : GetLastError();
        if (done) {
            trace.print(4, "success from ReadFile");
            done = GetOverlappedResult(pipe, &overlapped, &bytes, 1);
            error = done ? 0 : GetLastError();
        } else if (error == ERROR_IO_PENDING) {
            // The read is still under way. A nonzero status, such as a requested exit, abandons
            // the message and goes up to execute, which decides whether to go on.
            status = wait_for_input(read_event_, 0);
            if (status != 0) {
                CancelIo(pipe);
                return status;
            }
            done = GetOverlappedResult(pipe, &overlapped, &bytes, 1);
            error = done ? 0 : GetLastError();
            trace.print(5, "GetOverlappedResult %d, %d bytes, error %d", done, static_cast<int>(bytes),
                        static_cast<int>(error));
        }
        bool partial = false;
        if (!done) {
            if (error == ERROR_BROKEN_PIPE) {
                // Also the end of input: the client is gone for good.
                status = KXA_ST_REQUEST_PIPE_CLOSED;
                break;
            }
            // ERROR_MORE_DATA means that the chunk is full and valid but the message continues, so
            // the loop appends it and reads again. A listening pipe has brought no bytes and
            // leaves through the check below.
            if (error == ERROR_MORE_DATA || error == ERROR_PIPE_LISTENING) {
                partial = error == ERROR_MORE_DATA;
            } else {
                trace.print(4, "dwError on ReadFile %d: %s", static_cast<int>(error),
                            KXAgent_Util::error_text(error).c_str());
                status = KXA_ST_REQUEST_READ;
                break;
            }
        }
        // Ends with status 0 and whatever text has been gathered. For a length message that is an
        // empty text, which then fails parsing and becomes KXA_ST_BAD_REQUEST.
        if (bytes == 0) {
            trace.print(4, "Nothing read, fSuccess = %d dwError = %d", done, static_cast<int>(error));
            break;
        }
        trace.print(4, "Number of bytes read %d", static_cast<int>(bytes));
        trace.print(4, "Bytes read [%s]", buffer.data());
        text.append(buffer.data(), strnlen(buffer.data(), bytes));  // up to the chunk's first zero byte
        trace.print(4, "Temp request [%s]", text.c_str());
        if (!partial) break;  // the message is complete
    }
    return status;
}

tbs_status_t KXAgent_Request_Handler_Win::send_response(const std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "send_response");
    // WriteFile takes a 32-bit length; a longer text would be cut by the cast in write_response
    // and no longer match its announced count.
    if (text.size() > 0xFFFFFFFFu) {
        trace.print(4, "WriteFile Error, returning!!");
        return KXA_ST_RESPONSE_WRITE;
    }
    {
        std::lock_guard<std::mutex> hold(out_mutex_);
        // Tested under the same lock that the writer and stop_writer set these flags under, so
        // nothing enters the queue after it was dropped or closed.
        if (out_broken_ || out_stopping_) {
            trace.print(4, "Response pipe not usable, response dropped");
            return KXA_ST_RESPONSE_WRITE;
        }
        // Started under out_mutex_, so two pool threads answering at once cannot create two
        // writers. A failed start leaves writer_ empty and the next response tries again.
        if (!writer_) {
            auto writer = std::make_unique<KXAgent_Response_Writer>(this);
            if (writer->start() == 0) writer_ = std::move(writer);
        }
        if (writer_) {
            out_.push_back(text);
            // Counted before the lock is released: the writer cannot take the entry and count it
            // out before it was counted in.
            increment_outstanding();
            out_cond_.notify_one();
            return 0;
        }
    }
    // No writer thread could be had: the response is written here.
    trace.print(2, "No response writer thread: writing on the caller's thread");
    // Runs without out_mutex_, so other callers are not held up by the pipe. The response channel
    // mutex still keeps the three messages of one response together.
    return write_response(text);
}

void KXAgent_Request_Handler_Win::write_responses() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "write_responses");
    std::unique_lock<std::mutex> hold(out_mutex_);
    for (;;) {
        // A stop does not end the loop while responses are queued: the predicate stays true and
        // they are written first. The thread returns only when it is woken with an empty queue.
        out_cond_.wait(hold, [this] { return out_stopping_ || !out_.empty(); });
        if (out_.empty()) return;
        std::string text = std::move(out_.front());
        out_.pop_front();
        // Set together with the start time under the lock, so wait_for_room never sees a write
        // under way with the time of an earlier one.
        writing_ = true;
        write_began_ = Clock::now();
        // The write can block for as long as the client does not read; holding the lock meanwhile
        // would stop the pool threads in send_response and the stall check.
        hold.unlock();
        const tbs_status_t status = write_response(text);
        decrement_outstanding();
        hold.lock();
        writing_ = false;
        if (status != 0 && !out_broken_) {
            // The client cannot take more: what is queued is dropped.
            const size_t dropped = out_.size();
            trace.print(3, "Response pipe not usable [%d], %d responses dropped", status, static_cast<int>(dropped));
            out_broken_ = true;
            out_.clear();
            hold.unlock();
            // Each dropped entry was counted in by send_response. With three responses and the
            // first failing, one is counted out above and two here, so waiters on the count are
            // released.
            for (size_t i = 0; i < dropped; ++i) decrement_outstanding();
            hold.lock();
        }
    }
}

// Called from both execute and the destructor. The first call moves the writer out, so the second
// has nothing to join, and out_stopping_ keeps send_response from starting a new one.
void KXAgent_Request_Handler_Win::stop_writer() {
    std::unique_ptr<KXAgent_Response_Writer> writer;
    {
        std::lock_guard<std::mutex> hold(out_mutex_);
        out_stopping_ = true;
        writer = std::move(writer_);
    }
    out_cond_.notify_all();
    // Joined outside the lock, because the writer needs out_mutex_ to drain the queue and would
    // otherwise deadlock with this thread.
    if (writer) writer->join();
}

Clock::time_point KXAgent_Request_Handler_Win::client_read_locked() {
    // A large response takes a slow reader longer than the limit in all: it
    // counts from the last bytes taken, not from the write's start.
    Clock::time_point taken{};
    platform_pipe_last_taken(client_->get_response_pipe(), &taken);
    // The last take may belong to an earlier response. If this write began at second 100, a take
    // at 90 gives 100 and a take at 130 gives 130.
    return std::max(write_began_, taken);
}

// Waits for the count and checks for a stall in turn. With a stall limit of 60 and a write begun
// at second 100, the first wait lasts until 160. If the client took bytes at 130, the check at 160
// finds only 30 seconds and the next wait lasts until 190.
tbs_status_t KXAgent_Request_Handler_Win::wait_for_room(int32_t limit) {
    const auto stall = std::chrono::seconds(count_setting("kestoClientStallSeconds"));
    for (;;) {
        Clock::time_point until = Clock::now() + stall;
        {
            std::lock_guard<std::mutex> hold(out_mutex_);
            if (writing_) until = client_read_locked() + stall;
        }
        if (wait_outstanding_below(limit, until)) return 0;
        {
            std::lock_guard<std::mutex> hold(out_mutex_);
            // Decided again after the wait, as the state may have changed. Without a write under
            // way the client is not to blame: its requests may just be running long in the pool,
            // so the wait goes on.
            if (!writing_ || Clock::now() - client_read_locked() < stall) continue;  // the client read meanwhile
        }
        end_stalled_client();
        return KXA_ST_TIMED_OUT;
    }
}

void KXAgent_Request_Handler_Win::end_stalled_client() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "end_stalled_client");
    std::string why;
    KXAgent_Util::format(why, _kxa_lib_lib_msg_table_adr(), KXA_LIB_CLIENT_STALLED, client_->get_client_id().c_str(),
                         static_cast<int>(count_setting("kestoClientStallSeconds")),
                         static_cast<int>(KXA_ST_TIMED_OUT));
    trace.print(2, "%s", why.c_str());
    // The log belongs to the view's storage location, so without a view the message goes to the
    // trace only.
    if (view_ != nullptr)
        KXAgent_Log::get_instance(view_->get_storage_location())->write_log(KXA_LOG_ERROR, "%s", why.c_str());
    // The writer's wait ends; what is queued is dropped as for a client gone.
    DisconnectNamedPipe(client_->get_response_pipe());
}

// A text of 5 bytes goes out as "5\n", the text and "0\n", where the count is in bytes, not
// characters. Calls are synchronous and block on a slow client, which is why this normally runs on
// the writer thread.
tbs_status_t KXAgent_Request_Handler_Win::write_response(const std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win_class, "write_response");
    KXAgent_Subsys_Lock holder;
    lock_response_channel(holder);
    HANDLE pipe = client_->get_response_pipe();
    const std::string length = std::to_string(text.size()) + "\n";
    DWORD written = 0;
    trace.print(4, "Calling WriteFile to write content length of %d", static_cast<int>(text.size()));
    int done = WriteFile(pipe, length.data(), static_cast<DWORD>(length.size()), &written, nullptr);
    trace.print(4, "Return from WriteFile %d (%d)", done, static_cast<int>(written));
    if (!done) {
        trace.print(4, "WriteFile Error, returning!!");
        return KXA_ST_RESPONSE_WRITE;
    }
    trace.print(4, "Calling WriteFile to write %s (%d)", text.c_str(), static_cast<int>(text.size()));
    done = WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    trace.print(4, "Return from WriteFile %d", done);
    trace.print(4, "Bytes written %d", static_cast<int>(written));
    if (!done) {
        trace.print(4, "WriteFile Error, returning!!");
        return KXA_ST_RESPONSE_WRITE;
    }
    done = WriteFile(pipe, "0\n", 2, &written, nullptr);
    trace.print(4, "Return from WriteFile %d", done);
    trace.print(4, "Bytes written %d", static_cast<int>(written));
    if (!done) {
        trace.print(4, "WriteFile Error, returning!!");
        return KXA_ST_RESPONSE_WRITE;
    }
    trace.print(4, "Calling FlushFileBuffers. Thread is blocked until client reds from other end!");
    // Returns also at shutdown (the pipe's abort event is the shutdown event).
    FlushFileBuffers(pipe);
    trace.print(4, "Buffer flushed with FlushFileBuffers");
    return 0;
}

tbs_status_t kxa_parse_length_message(std::string& text, size_t* count) {
    size_t end = text.find('\n');
    if (end == std::string::npos) return KXA_ST_BAD_REQUEST;
    text.resize(end);  // anything after the line end is dropped
    // Must precede the loop, which subtracts '0' from every character and relies on having digits
    // only.
    if (!KXAgent_Util::is_number(text)) return KXA_ST_BAD_REQUEST;
    // The count only sizes the read chunks: saturate rather than overflow.
    size_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<size_t>(c - '0');
        // Checked after each digit, so the value never exceeds ten times the limit plus 9 and
        // cannot overflow however long the number is. 2000000 passes 1048576 at its seventh digit
        // and is cut to it.
        if (value > KXA_READ_CHUNK_MAX) {
            value = KXA_READ_CHUNK_MAX;
            break;
        }
    }
    *count = value;
    // "12\nrest" ends here with text "12" and a count of 12.
    return 0;
}

// ---- Standard streams --------------------------------------------------------------

void send_response(std::ostream& out, const std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_base_class, "send_response-ostream");
    // Unlike on the pipe, the parts are not separate messages here, so "0\n" follows the last byte
    // of the text directly and the reader needs the count to find the end.
    out << text.size() << "\n" << text << "0\n";
    out.flush();
}

void read_request(std::istream& in, std::string& text) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_base_class, "read_request - istream");
    text.clear();
    std::vector<char> line(KXA_STREAM_LINE_MAX + 1);
    bool first = true;
    // A last line without a line end is still taken. A line that is too long sets the stream's
    // fail bit, which ends the loop and keeps the text gathered so far.
    while (in.getline(line.data(), static_cast<std::streamsize>(line.size()))) {
        if (first) {
            first = false;  // the length line: the count is not used
            continue;
        }
        // Line ends and indentation are lost: "11\n  <a>\r\n</a>\n" gives "<a></a>". Text that
        // relies on a line break between two words would be joined.
        text += KXAgent_Util::trim(line.data());
    }
}
