// Authentication of ONC RPC calls: the client's AUTH_NONE handle, the
// server's check before a call is dispatched, UNIX-style credentials
// (flavour 1) and this system's flavour 127, which carries the caller's SIDs
// with their domain parts shared.
//
// Flavours 1 and 127 are taken as the client states them: nothing proves
// that the caller is who its credentials name. A service that grants rights
// on them trusts every host that can reach it.
#pragma once

#include <cstdint>

#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/svc.h"
#include "platform/sid.h"

namespace ks_rpc {

enum : int32_t {  // flavours
    KS_AUTH_NONE = 0,
    KS_AUTH_UNIX = 1,
    KS_AUTH_SHORT = 2,
    KS_AUTH_NTSID = 127,
};

enum : int32_t {  // authentication errors (RFC 5531)
    KS_AUTH_OK = 0,
    KS_AUTH_BADCRED = 1,
    KS_AUTH_REJECTEDCRED = 2,
    KS_AUTH_BADVERF = 3,
    KS_AUTH_REJECTEDVERF = 4,
    // KS_AUTH_TOOWEAK = 5 (rpc_msg.h)
    KS_AUTH_INVALIDRESP = 6,
    KS_AUTH_FAILED = 7,
};

// ---- Client authentication handle ----

struct ks_auth;

struct ks_auth_ops {
    void (*nextverf)(ks_auth* auth);
    bool_t (*marshal)(ks_auth* auth, xdr_stream* xdrs);  // credentials and verifier
    bool_t (*validate)(ks_auth* auth, opaque_auth* verf);
    bool_t (*refresh)(ks_auth* auth);
    void (*destroy)(ks_auth* auth);
};

struct ks_auth {
    opaque_auth cred;
    opaque_auth verf;
    ks_des_block key;  // conversation key
    const ks_auth_ops* ops;
    void* priv;
};

// The process's one AUTH_NONE handle, shared by every client: it marshals
// flavour 0 credentials and verifier (16 bytes), validates every verifier and
// never refreshes. Destroying it does nothing.
ks_auth* ks_authnone_create();

// ---- Flavour 1 ----

struct ks_authunix_parms {
    uint32_t aup_time;
    char* aup_machname;  // at most 255 bytes
    int32_t aup_uid;
    int32_t aup_gid;
    uint32_t aup_len;  // at most 16
    int32_t* aup_gids;
};

bool_t xdr_ks_authunix_parms(xdr_stream* xdrs, ks_authunix_parms* p);

// ---- Flavour 127 ----

struct ks_authntsid_parms {
    uint32_t ans_time;
    char* ans_machname;  // at most 255 bytes
    PSID ans_user;
    PSID ans_group;  // primary group
    uint32_t ans_ngroups;
    PSID* ans_groups;
};

// Encode: the user and the primary group (both must go), then the groups that
// are domain accounts (S-1-5-21-...), at most 35 entries in all; each domain
// part goes out once. Decode: SIDs are allocated (release with FreeSid); a
// non-null ans_machname receives the name (256 bytes of room); a non-null
// ans_groups is the caller's array of ans_ngroups entries and the groups are
// cut to it, else an array is allocated. A failed decode releases the SIDs
// and the array it built and leaves ans_ngroups 0 (an allocated name stays
// for free mode). Free mode releases the SIDs, the name and the group array:
// not for a decode into the caller's name or array.
bool_t xdr_ks_authntsid_parms(xdr_stream* xdrs, ks_authntsid_parms* p);

// ---- Server side ----

// Room for the cracked credentials of a request: a flavour-127 record, its
// machine name, 330 group pointers and 256 bytes for the SIDs themselves (the
// room that 32-bit pointers left in 1600 bytes).
constexpr uint32_t KS_NTSID_MAX_GROUPS = 330;
constexpr uint32_t KS_NTSID_SID_ROOM = 256;
constexpr uint32_t KS_RQCRED_SIZE =
    sizeof(ks_authntsid_parms) + 256 + KS_NTSID_MAX_GROUPS * sizeof(PSID) + KS_NTSID_SID_ROOM;

// A handler of a registered flavour: the request and the call, returning an
// authentication error.
using ks_svc_auth_handler = int32_t (*)(rpc_request* rqst, rpc_msg* msg);

// Checks a call's credentials before dispatch: copies them into the request,
// sets the transport's response verifier to flavour 0 with length 0, and for
// flavours 1 and 127 cracks them into the request's credential area. Returns
// an authentication error (0 ok).
int32_t _ks_authenticate(rpc_request* rqst, rpc_msg* msg);

// 0 registered; 1 for flavours 0, 1 and 2 or one registered already; -1 when
// memory runs out.
int32_t ks_svc_auth_reg(int32_t flavour, ks_svc_auth_handler handler);

}  // namespace ks_rpc
