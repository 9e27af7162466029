// The common run of a driver request handler, and the two handlers that
// touch no name-space operation.
#include "lib/ns/channel/ns_tavo_abstract_op.h"

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"

namespace {
constexpr const char k_tavo_abstract_op_class[] = "KXAgent_TAVO_AbstractOp";
}  // namespace

// Only pointers are kept, and nothing here allocates or frees the structures themselves. The
// decode stream and the argument must stay usable until the destructor has run, since it passes
// both to the argument's XDR routine.
KXAgent_TAVO_AbstractOp::KXAgent_TAVO_AbstractOp(uint32_t procedure, xdr_stream* decode, xdr_stream* encode,
                                                 xdrproc_t argument_proc, xdrproc_t result_proc, void* argument,
                                                 size_t argument_size, view_hdr_req_t* request_hdr, void* result,
                                                 size_t result_size, view_hdr_reply_t* reply_hdr)
    : decode_(decode),
      encode_(encode),
      procedure_(procedure),
      argument_proc_(argument_proc),
      result_proc_(result_proc),
      argument_size_(argument_size),
      result_size_(result_size),
      result_(result),
      argument_(argument),
      request_hdr_(request_hdr),
      reply_hdr_(reply_hdr) {}

KXAgent_TAVO_AbstractOp::~KXAgent_TAVO_AbstractOp() {
    // Free mode reads no stream data: it releases the strings and path names
    // that decoding allocated, also after a decode that failed half way.
    int32_t op = decode_->op;
    // The stream belongs to the caller, so its mode is put back afterwards.
    decode_->op = XDR_OP_FREE;
    argument_proc_(decode_, argument_, 0);
    decode_->op = op;
}

// Runs decode, operation and reply in that order. A request that does not decode skips do_request
// but still goes to send_reply, so the driver gets an error status with an otherwise cleared
// result.
void KXAgent_TAVO_AbstractOp::process_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, k_tavo_abstract_op_class, "process_request");
    handler_status_ = TBS_ST_OK;
    get_request();
    // Cleared before any status is written: a reply header lying inside the result would otherwise
    // lose it.
    memset(result_, 0, result_size_);
    if (handler_status_ != TBS_ST_OK) {
        reply_hdr_->status = TBS_ST_ERR;
    } else {
        trace.print(4, "Calling do_request");
        do_request();
        trace.print(4, "Status in header after do_request = %d", reply_hdr_->status);
    }
    send_reply();
}

void KXAgent_TAVO_AbstractOp::get_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, k_tavo_abstract_op_class, "get_request");
    trace.print(4, "Calling ks_svc_getargs");
    // XDR decoding allocates where it finds a null pointer, and free mode releases what is not
    // null. Starting from zeros keeps both right, even when decoding stops half way.
    memset(argument_, 0, argument_size_);
    bool_t decoded = argument_proc_(decode_, argument_, 0);
    if (!decoded) {
        // Two levels of failure are set: handler_status_ makes process_request skip the operation,
        // rpc_status_ reports undecodable arguments at the RPC level.
        handler_status_ = KXA_ST_BAD_DRIVER_REQUEST;
        rpc_status_ = VIEW_RPC_GARBAGE_ARGS;
    }
    trace.print(4, "Return from unmarshal = %d (rpc status %d)", decoded, static_cast<int>(rpc_status_));
}

void KXAgent_TAVO_AbstractOp::send_reply() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, k_tavo_abstract_op_class, "send_reply");
    // The reply repeats the request's xid, by which an RPC caller matches the two.
    reply_hdr_->xid = request_hdr_->xid;
    // A failed encode replaces an earlier rpc_status_, garbage arguments included, but leaves the
    // status in the reply header as it was.
    if (!result_proc_(encode_, result_, 0)) rpc_status_ = VIEW_RPC_SYSTEM_ERR;
    trace.print(4, "Returning status %d rpc_status %d", reply_hdr_->status, static_cast<int>(rpc_status_));
}

KXAgent_TAVO_NULL::KXAgent_TAVO_NULL(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
    : KXAgent_TAVO_Header_Op(procedure, decode, encode) {}

// Neither decodes arguments nor calls do_request; with the empty send_reply below, rpc_status_
// keeps its initial value.
void KXAgent_TAVO_NULL::process_request() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_NULL", "process_request");
    trace.print(4, "Responding to NULL RPC");
    send_reply();
}

void KXAgent_TAVO_NULL::send_reply() { KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_NULL", "send_reply"); }

KXAgent_TAVO_Unsupported::KXAgent_TAVO_Unsupported(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
    : KXAgent_TAVO_Header_Op(procedure, decode, encode) {}

// Encodes no result and sets no xid: the refusal is carried by rpc_status_ alone.
void KXAgent_TAVO_Unsupported::send_reply() {
    KXAgent_Trace trace(KXA_TRACE_TAVO, "KXAgent_TAVO_Unsupported", "send_reply");
    rpc_status_ = VIEW_RPC_PROC_UNAVAIL;
}
