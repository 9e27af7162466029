// ONC RPC version 2 call and reply messages (RFC 5531) and their XDR routines.
#pragma once

#include <cstdint>

#include "lib/rpc/xdr.h"

namespace ks_rpc {

enum : int32_t { KS_RPC_CALL = 0, KS_RPC_REPLY = 1 };  // message direction
constexpr uint32_t KS_RPC_VERSION = 2;
enum : int32_t { KS_MSG_ACCEPTED = 0, KS_MSG_DENIED = 1 };  // reply status
enum : int32_t {                                            // accept status
    KS_SUCCESS = 0,
    KS_PROG_UNAVAIL = 1,
    KS_PROG_MISMATCH = 2,
    KS_PROC_UNAVAIL = 3,
    KS_GARBAGE_ARGS = 4,
    KS_SYSTEM_ERR = 5,
};
enum : int32_t { KS_RPC_MISMATCH = 0, KS_AUTH_ERROR = 1 };  // reject status
constexpr int32_t KS_AUTH_TOOWEAK = 5;                      // authentication error: too weak

// Longest credential or verifier body.
constexpr uint32_t KS_MAX_AUTH_BYTES = 400;

// Credentials or verifier.
struct opaque_auth {
    int32_t flavor;
    char* body;
    uint32_t length;  // at most KS_MAX_AUTH_BYTES
};

struct ks_des_block {
    unsigned char bytes[8];
};

struct ks_version_range {
    uint32_t low;
    uint32_t high;
};

struct ks_call_body {
    uint32_t rpcvers;
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    opaque_auth cred;
    opaque_auth verf;
};

struct ks_accepted_reply {
    opaque_auth verf;
    int32_t stat;  // accept status
    union {
        struct {
            void* where;            // the result object
            xdrproc_t proc;         // its XDR procedure
        } results;                  // KS_SUCCESS
        ks_version_range mismatch;  // KS_PROG_MISMATCH
    };
};

struct ks_rejected_reply {
    int32_t stat;  // reject status
    union {
        ks_version_range mismatch;  // KS_RPC_MISMATCH
        int32_t why;                // KS_AUTH_ERROR: authentication error
    };
};

struct ks_reply_body {
    int32_t stat;  // reply status
    union {
        ks_accepted_reply accepted;
        ks_rejected_reply rejected;
    };
};

// One record for calls and replies.
struct rpc_msg {
    uint32_t xid;
    int32_t direction;
    union {
        ks_call_body call;
        ks_reply_body reply;
    };
};

// Flavour, then the body as xdr_bytes with maximum 400.
bool_t xdr_ks_opaque_auth(xdr_stream* xdrs, opaque_auth* ap);
bool_t xdr_ks_des_block(xdr_stream* xdrs, ks_des_block* bp);
// Sets direction 0 and RPC version 2 in msg, then encodes xid, direction, RPC
// version, program and version; fails in any mode other than encode.
bool_t xdr_ks_callhdr(xdr_stream* xdrs, rpc_msg* msg);
// The whole call message. Bodies longer than 400 bytes fail; decode allocates a
// body when the message has none (release with xdr_free).
bool_t xdr_ks_callmsg(xdr_stream* xdrs, rpc_msg* msg);
// xid, direction (must be 1), then the accepted or rejected reply; status 0
// results go through msg->reply.accepted.results.proc on .where.
bool_t xdr_ks_replymsg(xdr_stream* xdrs, rpc_msg* msg);
bool_t xdr_ks_accepted_reply(xdr_stream* xdrs, ks_accepted_reply* ar);
bool_t xdr_ks_rejected_reply(xdr_stream* xdrs, ks_rejected_reply* rr);

}  // namespace ks_rpc
