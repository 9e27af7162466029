// The driver request channel: the request handler and the driver threads.
#include "lib/ns/channel/ns_tavo_request_handler.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_log.h"
#include "lib/agentcore/kxagent_log_messages.h"
#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/agentcore/kxagent_view.h"
#include "lib/agentcore/kxagent_view_handler.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ns/channel/ns_tavo_abstract_op.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/rpc/xdr.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/view_proc.h"
#include "lib/nt/ntsysutl.h"
#include "platform/access_rights.h"
#include "platform/device.h"
#include "platform/event.h"
#include "platform/namedpipe.h"

// The library's link options name this symbol, so every program that links
// the name space holds this file, and registering the view finds the driver
// request handler from the start.
extern "C" const int orvel_ns_tavo_handler_install = 1;

namespace {

constexpr const char k_handler[] = "KXAgent_TAVO_Request_Handler";
constexpr const char k_handler_win[] = "KXAgent_TAVO_Request_Handler_Win";
constexpr const char k_thread[] = "KXAgent_TAVO_Thread_Win";

// Header words of a channel buffer.
constexpr uint32_t k_word_size = 0;
constexpr uint32_t k_word_header_length = 4;
constexpr uint32_t k_word_procedure = 8;  // the RPC status in a reply
constexpr uint32_t k_word_length = 12;
constexpr uint32_t k_word_capacity = 16;

std::atomic<KXAgent_TAVO_Request_Handler*> g_instance{nullptr};
std::mutex g_instance_mutex;

KXAgent_TAVO_Socket_Owner* handler_proc(bool create) {
    return create ? KXAgent_TAVO_Request_Handler::get_instance() : KXAgent_TAVO_Request_Handler::peek_instance();
}

[[maybe_unused]] const bool g_installed = (kxa_tavo_handler_install(handler_proc), true);

// The system's text of a Windows error.
std::string error_text(DWORD error) {
    char text[512];
    return nt_error_text(error, NT_ERRTEXT_ANY, sizeof(text), text);
}

// kestoNumTavo as a number: absent is 5, a text that is no number (or none
// of 32 bits) 0.
int tavo_thread_count() {
    std::string value = KXAgent_Config::getInstance()->find("kestoNumTavo");
    return value.empty() ? 5 : strutl_atoi_range(value.c_str(), INT_MIN, INT_MAX, 0);
}

struct free_delete {
    void operator()(uint8_t* p) const { free(p); }
};
using buffer_ptr = std::unique_ptr<uint8_t, free_delete>;

// The event of a thread's overlapped record, closed with the thread's loop.
struct event_guard {
    HANDLE event;
    ~event_guard() {
        if (event != nullptr) CloseHandle(event);
    }
};

}  // namespace

// ---- Request handler ----------------------------------------------------------------

KXAgent_TAVO_Request_Handler* KXAgent_TAVO_Request_Handler::get_instance() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler, "get_instance");
    KXAgent_TAVO_Request_Handler* handler = g_instance.load();
    if (handler != nullptr) return handler;
    std::lock_guard<std::mutex> hold(g_instance_mutex);
    handler = g_instance.load();
    if (handler == nullptr) {
        handler = new (std::nothrow) KXAgent_TAVO_Request_Handler_Win;
        if (handler == nullptr) {
            trace.print(4, "get_instance returning NULL!");
            pfm_exit(0);
        }
        g_instance.store(handler);
    }
    return handler;
}

KXAgent_TAVO_Request_Handler* KXAgent_TAVO_Request_Handler::peek_instance() { return g_instance.load(); }

void KXAgent_TAVO_Request_Handler::trace_sockaddr(const uint8_t*) {}

KXAgent_TAVO_Request_Handler_Win::~KXAgent_TAVO_Request_Handler_Win() { stop_listening(); }

tbs_status_t KXAgent_TAVO_Request_Handler_Win::start_listening() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win, "start_listening");
    char uuid[TBS_UUID_STR_SIZE];
    std::string device =
        std::string("\\\\.\\tavo_lpc\\") + tbs_uuid_to_str(&KXAgent_View_Handler::get_view()->get_view_uuid_s(), uuid);
    HANDLE channel = CreateDeviceFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr);
    if (channel == INVALID_HANDLE_VALUE) {
        trace.print(2, "Failure opening %s: error code %d\n", device.c_str(), static_cast<int>(GetLastError()));
        return KXA_ST_FAILURE;
    }
    // A channel left open by an earlier start is closed, not leaked.
    HANDLE previous = channel_.exchange(channel);
    if (previous != INVALID_HANDLE_VALUE) CloseHandle(previous);
    trace.print(4, "Opened device");
    trace.print(2, "Starting %d TAVO request handler threads.", tavo_thread_count());
    for (int i = 0; i < tavo_thread_count(); ++i) {
        auto* thread = new (std::nothrow) KXAgent_TAVO_Thread_Win(channel);
        if (thread == nullptr) {
            trace.print(2, "Failure creating TAVO thread %d", i);
            return KXA_ST_NO_OBJECT;
        }
        trace.print(4, "Created TAVO thread %d", i);
        KXAgent_Thread_Manager_Base::get_instance()->start_op(thread);
    }
    return TBS_ST_OK;
}

void KXAgent_TAVO_Request_Handler_Win::stop_listening() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_handler_win, "stop_listening");
    HANDLE channel = channel_.exchange(INVALID_HANDLE_VALUE);
    if (channel != INVALID_HANDLE_VALUE) CloseHandle(channel);
}

// ---- Driver thread ------------------------------------------------------------------

int32_t KXAgent_TAVO_Thread_Win::execute() {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_thread, "execute");
    OVERLAPPED overlapped{};
    event_guard event{CreateEventA(nullptr, 1, 0, nullptr)};
    if (event.event == nullptr) {
        DWORD error = GetLastError();
        std::string text = error_text(error);
        imsg_print(IMSG_KIND_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_TAVO_EVENT, text.c_str());
        trace.print(4, "Cannot create event for overlapped TAVO IO: %s", text.c_str());
        return static_cast<int32_t>(error);
    }
    overlapped.hEvent = event.event;

    uint32_t size = KXA_TAVO_BUFFER_SIZE;
    buffer_ptr buffers[2];
    int passed = 0;
    for (;;) {
        if (buffers[0] == nullptr) {
            buffers[0].reset(static_cast<uint8_t*>(calloc(size, 1)));
            buffers[1].reset(static_cast<uint8_t*>(calloc(size, 1)));
            if (buffers[0] == nullptr || buffers[1] == nullptr) {
                // The driver's word sets the size: a size the heap cannot give
                // ends this thread, not the agent.
                imsg_print(IMSG_KIND_ERROR, _ns_ns_msg_table_adr(), NS_MSG_MALLOC);
                trace.print(2, "Cannot allocate buffers of %lu bytes", static_cast<unsigned long>(size));
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            passed = 0;
        }
        uint8_t* out = buffers[passed].get();
        DWORD returned = 0;
        DWORD error = 0;
        if (!DeviceIoControl(channel_, TAVO_LPC_IOCTL, nullptr, 0, out, size, &returned, &overlapped)) {
            error = GetLastError();
            if (error == ERROR_IO_PENDING)
                error = GetOverlappedResult(channel_, &overlapped, &returned, 1) ? 0 : GetLastError();
        }
        if (error == ERROR_MORE_DATA) {
            const uint32_t wanted = tavo_wire_get_u32(out + k_word_size);
            if (wanted <= KXA_TAVO_BUFFER_MAX) {
                // Never below the five header words, so that the words the
                // driver and this loop read always lie inside the buffer.
                size = std::max(wanted, uint32_t{KXA_TAVO_HDR_WORDS});
                trace.print(4, "Increasing buffer to %lu", static_cast<unsigned long>(size));
                buffers[0].reset();
                buffers[1].reset();
                continue;
            }
            // The driver's word alone must not make the agent hold gigabytes.
            // The request stays the driver's next, so no later call could
            // serve another: the thread ends as after a failed call.
            trace.print(2, "Refusing buffers of %lu bytes", static_cast<unsigned long>(wanted));
        }
        // Closing the channel aborts the calls waiting in it; a thread that
        // was between two calls then finds the handle closed, which is the
        // same normal end and no failure.
        if (error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE) {
            trace.print(4, "Exiting due to aborted operation");
            return ERROR_OPERATION_ABORTED;
        }
        if (error != 0) {
            std::string text = error_text(error);
            imsg_print(IMSG_KIND_ERROR, _kxa_lib_lib_msg_table_adr(), KXA_LIB_TAVO_LPC, static_cast<int>(error),
                       text.c_str());
            trace.print(4, "ioctl error 0x%x: %s", static_cast<unsigned>(error), text.c_str());
            return static_cast<int32_t>(error);
        }
        serve_request(out, returned, buffers[1 - passed].get(), size);
        passed = 1 - passed;
    }
}

bool KXAgent_TAVO_Thread_Win::serve_request(const uint8_t* passed, uint32_t received, uint8_t* kept, uint32_t size) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_thread, "serve_request");
    // Behind the bytes received lies the previous reply: a request is read
    // from what arrived only.
    received = std::min(received, size);
    uint32_t header_length = received < KXA_TAVO_HDR_WORDS ? 0 : tavo_wire_get_u32(passed + k_word_header_length);
    if (header_length < KXA_TAVO_HDR_WORDS || header_length > received) {
        // No header to echo, so the driver cannot match any answer to it.
        trace.print(2, "Refusing a request with header length %lu in %lu bytes received",
                    static_cast<unsigned long>(header_length), static_cast<unsigned long>(received));
        memset(kept, 0, KXA_TAVO_HDR_WORDS);
        return false;
    }
    memcpy(kept, passed, header_length);
    KXAgent_TAVO_IPC ipc{};
    ipc.procedure = tavo_wire_get_u32(passed + k_word_procedure);
    ipc.request_length = tavo_wire_get_u32(passed + k_word_length);
    if (uint64_t{header_length} + ipc.request_length > received) {
        trace.print(2, "Refusing request %lu: a record of %lu bytes after %lu header bytes passes what was received",
                    static_cast<unsigned long>(ipc.procedure), static_cast<unsigned long>(ipc.request_length),
                    static_cast<unsigned long>(header_length));
        ipc.rpc_status = VIEW_RPC_GARBAGE_ARGS;
    } else {
        ipc.request = passed + header_length;
        ipc.reply = kept + header_length;
        ipc.reply_capacity = std::min(tavo_wire_get_u32(passed + k_word_capacity), size - header_length);
        handle_tavo_ipc(&ipc);
    }
    tavo_wire_put_u32(kept + k_word_procedure, ipc.rpc_status);
    tavo_wire_put_u32(kept + k_word_length, ipc.reply_length);
    return true;
}

uint32_t KXAgent_TAVO_Thread_Win::handle_tavo_ipc(KXAgent_TAVO_IPC* ipc) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, k_thread, "handle_tavo_ipc");
    xdr_stream decode;
    xdr_stream encode;
    // The decode stream only reads the request record.
    xdrmem_create(&decode, const_cast<uint8_t*>(ipc->request), ipc->request_length, XDR_OP_DECODE);
    xdrmem_create(&encode, ipc->reply, ipc->reply_capacity, XDR_OP_ENCODE);
    KXAgent_TAVO_AbstractOp* handler =
        KXAgent_TAVO_AbstractOp::create_tavo_request_handler(ipc->procedure, &decode, &encode);
    if (handler == nullptr) {
        ipc->rpc_status = VIEW_RPC_SYSTEM_ERR;
        ipc->reply_length = 0;
    } else {
        handler->process_request();
        ipc->rpc_status = handler->get_rpc_status();
        int procedure = static_cast<int>(ipc->procedure);
        switch (ipc->rpc_status) {
        case VIEW_RPC_SUCCESS: break;
        case VIEW_RPC_PROC_UNAVAIL: trace.print(2, "unknown procedure for RPC %d", procedure); break;
        case VIEW_RPC_GARBAGE_ARGS: trace.print(2, "can't decode request for RPC %d", procedure); break;
        case VIEW_RPC_SYSTEM_ERR: trace.print(2, "can't encode reply for RPC %d", procedure); break;
        default:
            trace.print(2, "unknown RPC problem for RPC %d: problem %d", procedure, static_cast<int>(ipc->rpc_status));
            break;
        }
        delete handler;
        ipc->reply_length = xdrs_getpos(&encode);
    }
    xdrs_destroy(&decode);
    xdrs_destroy(&encode);
    return ipc->rpc_status;
}
