// XDR routines of the RPC call and reply messages.
#include <cstdlib>
#include <cstring>

#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {

using detail::load_be32;
using detail::store_be32;
using detail::xdr_decode_room;
using detail::xdr_padded;

// Turns RPC call and reply messages into XDR and back, with the stream's mode choosing the
// direction. A whole call first tries a fast path that claims inline room in the stream and moves
// the words directly; a result of -1 from it means that no room was had, and the same fields then
// go one by one. Replies go field by field, and their status picks the accepted or the rejected
// arm. Credential and verifier bodies are held to KS_MAX_AUTH_BYTES on both routes.
bool_t xdr_ks_opaque_auth(xdr_stream* xdrs, opaque_auth* ap) {
    return xdr_enum(xdrs, &ap->flavor) && xdr_bytes(xdrs, &ap->body, &ap->length, KS_MAX_AUTH_BYTES);
}

// The block goes out as fixed opaque data without a length word; 8 is a multiple of four, so no
// pad follows.
bool_t xdr_ks_des_block(xdr_stream* xdrs, ks_des_block* bp) { return xdr_opaque(xdrs, bp->bytes, 8); }

bool_t xdr_ks_callhdr(xdr_stream* xdrs, rpc_msg* msg) {
    // Both fields are written before the mode is checked, so msg is changed even when the call
    // fails.
    msg->direction = KS_RPC_CALL;
    msg->call.rpcvers = KS_RPC_VERSION;
    if (xdrs->op != XDR_OP_ENCODE) return 0;
    // Encoding stops before proc: the procedure number, credentials and verifier have to be added
    // to the stream by the caller.
    return xdr_u_int32_t(xdrs, &msg->xid) && xdr_enum(xdrs, &msg->direction) &&
           xdr_u_int32_t(xdrs, &msg->call.rpcvers) && xdr_u_int32_t(xdrs, &msg->call.prog) &&
           xdr_u_int32_t(xdrs, &msg->call.vers);
}

namespace {

// Body and pad into inline room; the pad is zeroed so that no stale bytes of
// the buffer go out.
char* put_body(char* buf, const opaque_auth& a) {
    if (a.length != 0) std::memcpy(buf, a.body, a.length);
    const uint64_t padded = xdr_padded(a.length);
    // XDR rounds a body up to a multiple of four, so at most three bytes are cleared here: length
    // 5 gives padded 8 and three zeros.
    std::memset(buf + a.length, 0, padded - a.length);
    return buf + padded;
}

// Reads the flavour's body of length a->length (at most 400), allocating it
// when the message has none.
bool_t get_body(xdr_stream* xdrs, opaque_auth* a) {
    if (a->length == 0) return 1;
    if (a->body == nullptr) {
        // The room is checked before allocating, so a length larger than the rest of the message
        // fails without costing memory.
        if (!xdr_decode_room(xdrs, xdr_padded(a->length))) return 0;
        // From here the body belongs to the message, even if a later step of the decode fails. A
        // body supplied by the caller skips this branch and must have room for the decoded length.
        a->body = static_cast<char*>(std::calloc(a->length, 1));
        if (a->body == nullptr) return 0;
    }
    // The padded size is claimed so that the stream ends up past the pad, while only length bytes
    // are copied into the body.
    const uint32_t padded = static_cast<uint32_t>(xdr_padded(a->length));
    if (const char* buf = xdrs_inline(xdrs, padded)) {
        std::memcpy(a->body, buf, a->length);
        return 1;
    }
    return xdr_opaque(xdrs, a->body, a->length);
}

// -1: no inline room, the caller goes field by field.
int callmsg_encode_inline(xdr_stream* xdrs, rpc_msg* msg) {
    const opaque_auth& cred = msg->call.cred;
    const opaque_auth& verf = msg->call.verf;
    // The 40 is ten words of four bytes: the eight in head plus the verifier's flavour and length.
    // A credential of 5 bytes and an empty verifier need 40 + 8 + 0 = 48.
    const uint32_t need = static_cast<uint32_t>(40 + xdr_padded(cred.length) + xdr_padded(verf.length));
    char* buf = xdrs_inline(xdrs, need);
    if (buf == nullptr) return -1;
    const uint32_t head[8] = {
        msg->xid,       static_cast<uint32_t>(msg->direction), msg->call.rpcvers, msg->call.prog, msg->call.vers,
        msg->call.proc, static_cast<uint32_t>(cred.flavor),    cred.length};
    for (uint32_t v : head) {
        store_be32(buf, v);
        buf += 4;
    }
    buf = put_body(buf, cred);
    store_be32(buf, static_cast<uint32_t>(verf.flavor));
    store_be32(buf + 4, verf.length);
    put_body(buf + 8, verf);
    return 1;
}

// -1: no inline room, the caller goes field by field.
int callmsg_decode_inline(xdr_stream* xdrs, rpc_msg* msg) {
    // Takes the eight fixed words up to the credential's length; the rest can only be claimed once
    // that length is known.
    const char* buf = xdrs_inline(xdrs, 32);
    if (buf == nullptr) return -1;
    msg->xid = load_be32(buf);
    msg->direction = static_cast<int32_t>(load_be32(buf + 4));
    // From here on a failure is 0 and not -1, because the stream has already moved and a
    // field-by-field retry would start in the wrong place.
    if (msg->direction != KS_RPC_CALL) return 0;
    msg->call.rpcvers = load_be32(buf + 8);
    if (msg->call.rpcvers != KS_RPC_VERSION) return 0;
    msg->call.prog = load_be32(buf + 12);
    msg->call.vers = load_be32(buf + 16);
    msg->call.proc = load_be32(buf + 20);
    opaque_auth* cred = &msg->call.cred;
    cred->flavor = static_cast<int32_t>(load_be32(buf + 24));
    cred->length = load_be32(buf + 28);
    if (cred->length > KS_MAX_AUTH_BYTES) return 0;
    if (!get_body(xdrs, cred)) return 0;
    opaque_auth* verf = &msg->call.verf;
    // The verifier's two words may lie beyond the inline room even though the first part did not,
    // so they have their own fallback.
    if (const char* vb = xdrs_inline(xdrs, 8)) {
        verf->flavor = static_cast<int32_t>(load_be32(vb));
        verf->length = load_be32(vb + 4);
    } else if (!xdr_enum(xdrs, &verf->flavor) || !xdr_u_int(xdrs, &verf->length)) {
        return 0;
    }
    if (verf->length == 0) return 1;
    if (verf->length > KS_MAX_AUTH_BYTES) return 0;
    return get_body(xdrs, verf);
}

}  // namespace

bool_t xdr_ks_callmsg(xdr_stream* xdrs, rpc_msg* msg) {
    if (xdrs->op == XDR_OP_ENCODE) {
        const opaque_auth& cred = msg->call.cred;
        const opaque_auth& verf = msg->call.verf;
        // Lengths and bodies are checked here because callmsg_encode_inline copies them without
        // looking.
        if (cred.length > KS_MAX_AUTH_BYTES || verf.length > KS_MAX_AUTH_BYTES) return 0;
        if ((cred.length != 0 && cred.body == nullptr) || (verf.length != 0 && verf.body == nullptr)) return 0;
        if (msg->direction != KS_RPC_CALL || msg->call.rpcvers != KS_RPC_VERSION) return 0;
        const int r = callmsg_encode_inline(xdrs, msg);
        if (r >= 0) return r;
    } else if (xdrs->op == XDR_OP_DECODE) {
        const int r = callmsg_decode_inline(xdrs, msg);
        if (r >= 0) return r;
    }
    return xdr_u_int32_t(xdrs, &msg->xid) && xdr_enum(xdrs, &msg->direction) && msg->direction == KS_RPC_CALL &&
           xdr_u_int32_t(xdrs, &msg->call.rpcvers) && msg->call.rpcvers == KS_RPC_VERSION &&
           xdr_u_int32_t(xdrs, &msg->call.prog) && xdr_u_int32_t(xdrs, &msg->call.vers) &&
           xdr_u_int32_t(xdrs, &msg->call.proc) && xdr_ks_opaque_auth(xdrs, &msg->call.cred) &&
           xdr_ks_opaque_auth(xdrs, &msg->call.verf);
}

bool_t xdr_ks_accepted_reply(xdr_stream* xdrs, ks_accepted_reply* ar) {
    if (!xdr_enum(xdrs, &ar->verf.flavor) || !xdr_bytes(xdrs, &ar->verf.body, &ar->verf.length, KS_MAX_AUTH_BYTES) ||
        !xdr_enum(xdrs, &ar->stat))
        return 0;
    // In decode mode the caller must have set results.where and results.proc beforehand, since a
    // successful reply is decoded through them.
    switch (ar->stat) {
    case KS_SUCCESS:
        if (ar->results.proc == nullptr) return 0;
        return ar->results.proc(xdrs, ar->results.where, XDR_NO_LIMIT);
    // The range shares its storage with results, so decoding it overwrites what the caller put
    // there; set results again before reusing the record.
    case KS_PROG_MISMATCH: return xdr_u_int32_t(xdrs, &ar->mismatch.low) && xdr_u_int32_t(xdrs, &ar->mismatch.high);
    default: return 1;
    }
}

bool_t xdr_ks_rejected_reply(xdr_stream* xdrs, ks_rejected_reply* rr) {
    if (!xdr_enum(xdrs, &rr->stat)) return 0;
    switch (rr->stat) {
    case KS_RPC_MISMATCH: return xdr_u_int32_t(xdrs, &rr->mismatch.low) && xdr_u_int32_t(xdrs, &rr->mismatch.high);
    case KS_AUTH_ERROR: return xdr_enum(xdrs, &rr->why);
    // Unlike an accepted reply, a rejected one with an unknown status fails.
    default: return 0;
    }
}

bool_t xdr_ks_replymsg(xdr_stream* xdrs, rpc_msg* msg) {
    // The entry with a null procedure ends the table. With no default arm given to xdr_union, any
    // other reply status fails.
    static const xdr_discrim reply_arms[] = {
        {KS_MSG_ACCEPTED, xdr_proc<xdr_ks_accepted_reply>},
        {KS_MSG_DENIED, xdr_proc<xdr_ks_rejected_reply>},
        {0, nullptr},
    };
    if (!xdr_u_int32_t(xdrs, &msg->xid) || !xdr_enum(xdrs, &msg->direction) || msg->direction != KS_RPC_REPLY) return 0;
    // Both arms start at the address of the reply body's union.
    return xdr_union(xdrs, &msg->reply.stat, &msg->reply.accepted, reply_arms, nullptr);
}

}  // namespace ks_rpc
