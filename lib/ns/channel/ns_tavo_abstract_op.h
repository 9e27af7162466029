// The handlers of the driver's requests: one object per request, made by the
// procedure table for the request's procedure number. A handler decodes the
// request record from the decode stream, runs one name-space operation and
// encodes the reply record into the encode stream; its RPC status is what the
// channel reply carries in header word 8.
//
// A handler of a procedure derives from KXAgent_TAVO_Op, which holds its
// request and reply records, and gives do_request; the procedure table
// (ns_tavo_procedures.cpp) names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib/rpc/xdr.h"
#include "lib/tavo/view_proc.h"
#include "lib/tavo/xdr_view.h"
#include "lib/tbs/tbs_status.h"

class KXAgent_TAVO_AbstractOp {
public:
    // The handler of procedure over the two streams (both stay the caller's),
    // or null when it could not be allocated. Unknown procedures get the
    // unknown-procedure handler.
    static KXAgent_TAVO_AbstractOp* create_tavo_request_handler(uint32_t procedure, xdr_stream* decode,
                                                                xdr_stream* encode);

    // Runs the request once: get_request, do_request unless decoding failed,
    // send_reply. The caller then reads get_rpc_status and deletes the object.
    virtual void process_request();

    // Frees what decoding the request allocated.
    virtual ~KXAgent_TAVO_AbstractOp();
    KXAgent_TAVO_AbstractOp(const KXAgent_TAVO_AbstractOp&) = delete;
    KXAgent_TAVO_AbstractOp& operator=(const KXAgent_TAVO_AbstractOp&) = delete;

    uint32_t get_procedure() const { return procedure_; }
    // 0 success, 3 unknown procedure, 4 request not decodable, 5 reply not encodable.
    uint32_t get_rpc_status() const { return rpc_status_; }
    // 0, or KXA_ST_BAD_DRIVER_REQUEST after the request record failed to
    // decode.
    tbs_status_t get_handler_status() const { return handler_status_; }

    // A maker of one procedure's handler, for the procedure table.
    using maker_t = KXAgent_TAVO_AbstractOp* (*)(uint32_t procedure, xdr_stream* decode, xdr_stream* encode);

protected:
    // The records live in the derived object; argument and result point at
    // them, and their first members are the request and reply headers.
    KXAgent_TAVO_AbstractOp(uint32_t procedure, xdr_stream* decode, xdr_stream* encode, xdrproc_t argument_proc,
                            xdrproc_t result_proc, void* argument, size_t argument_size, view_hdr_req_t* request_hdr,
                            void* result, size_t result_size, view_hdr_reply_t* reply_hdr);

    // Decodes the request record; on failure handler status
    // KXA_ST_BAD_DRIVER_REQUEST and RPC status 4.
    virtual void get_request();
    // Copies the request's xid into the reply and encodes the reply record;
    // on failure RPC status 5 (what was written before the failure stays).
    virtual void send_reply();
    // Runs the procedure's name-space operation and sets the reply status.
    virtual void do_request() = 0;

    xdr_stream* decode_;
    xdr_stream* encode_;
    uint32_t procedure_;
    tbs_status_t handler_status_ = TBS_ST_OK;
    xdrproc_t argument_proc_;
    xdrproc_t result_proc_;
    size_t argument_size_;
    size_t result_size_;
    void* result_;
    void* argument_;
    view_hdr_req_t* request_hdr_;
    view_hdr_reply_t* reply_hdr_;
    uint32_t rpc_status_ = VIEW_RPC_SUCCESS;
};

// The header that begins a request or reply record (the record itself when
// it is only the header).
template <class Record>
auto* kxa_tavo_record_hdr(Record* record) {
    if constexpr (std::is_same_v<Record, view_hdr_req_t> || std::is_same_v<Record, view_hdr_reply_t>)
        return record;
    else
        return &record->hdr;
}

// A handler with its request record Request and reply record Reply, which
// the XDR routines ArgumentRoutine and ResultRoutine carry.
template <class Request, class Reply, bool_t (*ArgumentRoutine)(xdr_stream*, Request*),
          bool_t (*ResultRoutine)(xdr_stream*, Reply*)>
class KXAgent_TAVO_Op : public KXAgent_TAVO_AbstractOp {
    static_assert(std::is_trivially_copyable_v<Request> && std::is_trivially_copyable_v<Reply>,
                  "records are cleared bytewise");

protected:
    KXAgent_TAVO_Op(uint32_t procedure, xdr_stream* decode, xdr_stream* encode)
        : KXAgent_TAVO_AbstractOp(procedure, decode, encode, xdr_proc<ArgumentRoutine>, xdr_proc<ResultRoutine>,
                                  &argument_record_, sizeof(Request), kxa_tavo_record_hdr(&argument_record_),
                                  &result_record_, sizeof(Reply), kxa_tavo_record_hdr(&result_record_)) {
        memset(static_cast<void*>(&argument_record_), 0, sizeof(Request));
        memset(static_cast<void*>(&result_record_), 0, sizeof(Reply));
    }

    Reply result_record_;
    Request argument_record_;
};

// The header-only handlers below.
using KXAgent_TAVO_Header_Op =
    KXAgent_TAVO_Op<view_hdr_req_t, view_hdr_reply_t, xdr_view_hdr_req_t, xdr_view_hdr_reply_t>;

// Procedure 0: answered with RPC status 0 and an empty reply; the request is
// not decoded.
class KXAgent_TAVO_NULL : public KXAgent_TAVO_Header_Op {
public:
    KXAgent_TAVO_NULL(uint32_t procedure, xdr_stream* decode, xdr_stream* encode);
    void process_request() override;

protected:
    void send_reply() override;
    void do_request() override {}
};

// Every procedure the table does not serve: the request header is decoded,
// nothing is encoded, RPC status 3.
class KXAgent_TAVO_Unsupported : public KXAgent_TAVO_Header_Op {
public:
    KXAgent_TAVO_Unsupported(uint32_t procedure, xdr_stream* decode, xdr_stream* encode);

protected:
    void send_reply() override;
    void do_request() override {}
};
