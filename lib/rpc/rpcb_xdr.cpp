// XDR of the rpcbind and portmapper records (RFC 1833).
#include <algorithm>
#include <cstdlib>

#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {

using detail::store_be32;

// The order of the calls is the field order on the wire, and the one body encodes, decodes or
// frees according to the stream's op. It stops at the first failure, so strings decoded before it
// stay in the record for the caller to free.
bool_t xdr_ks_rpcb(xdr_stream* xdrs, ks_rpcb* objp) {
    return xdr_u_int32_t(xdrs, &objp->r_prog) && xdr_u_int32_t(xdrs, &objp->r_vers) &&
           xdr_wrapstring(xdrs, &objp->r_netid) && xdr_wrapstring(xdrs, &objp->r_addr) &&
           xdr_wrapstring(xdrs, &objp->r_owner);
}

bool_t xdr_ks_rpcb_entry(xdr_stream* xdrs, ks_rpcb_entry* objp) {
    return xdr_wrapstring(xdrs, &objp->r_maddr) && xdr_wrapstring(xdrs, &objp->r_nc_netid) &&
           xdr_u_int32_t(xdrs, &objp->r_nc_semantics) && xdr_wrapstring(xdrs, &objp->r_nc_protofmly) &&
           xdr_wrapstring(xdrs, &objp->r_nc_proto);
}

namespace {

// Frees a chain and its items.
template <class Node, class Item>
void free_chain(Node* p, Item Node::*item, Node* Node::*next, bool_t (*proc)(xdr_stream*, Item*)) {
    xdr_stream fx{};
    // Only the op is set: freeing releases what the item points to and moves no data.
    fx.op = XDR_OP_FREE;
    while (p != nullptr) {
        // Read before the free, since the link lies inside the node.
        Node* following = p->*next;
        proc(&fx, &(p->*item));
        std::free(p);
        p = following;
    }
}

// A chain of {present flag; item} ending with a flag of 0, walked in a loop
// so that a long chain from the wire cannot exhaust the stack.
template <class Node, class Item>
bool_t xdr_chain(xdr_stream* xdrs, Node** rp, Item Node::*item, Node* Node::*next, bool_t (*proc)(xdr_stream*, Item*)) {
    switch (xdrs->op) {
    case XDR_OP_ENCODE:
        // Two items A and B go out as 1, A, 1, B, 0, and an empty chain as a single 0. The loop is
        // left only by returning, so control never runs on into the decode case.
        for (Node* p = *rp;; p = p->*next) {
            bool_t more = p != nullptr;
            if (!xdr_bool(xdrs, &more)) return 0;
            if (!more) return 1;
            if (!proc(xdrs, &(p->*item))) return 0;
        }
    case XDR_OP_DECODE: {
        // Points at the pointer to fill next, first the caller's head and then each node's own
        // link. A new node is hung there before its item is decoded, so after a failure everything
        // allocated is still reachable from *rp and can be freed.
        Node** link = rp;
        for (;;) {
            bool_t more = 0;
            if (!xdr_bool(xdrs, &more)) return 0;
            if (!more) break;
            Node* node = *link;
            if (node == nullptr) {
                // Zeroed memory gives the item null strings, which decoding allocates, and a null
                // link that ends the chain.
                node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
                if (node == nullptr) return 0;
                *link = node;
            }
            if (!proc(xdrs, &(node->*item))) return 0;
            link = &(node->*next);
        }
        // Nodes of a longer chain decoded into before are not part of this one.
        free_chain(*link, item, next, proc);
        *link = nullptr;
        return 1;
    }
    case XDR_OP_FREE:
        free_chain(*rp, item, next, proc);
        *rp = nullptr;
        return 1;
    default: return 0;
    }
}

}  // namespace

bool_t xdr_ks_rpcblist_ptr(xdr_stream* xdrs, ks_rpcblist** rp) {
    return xdr_chain(xdrs, rp, &ks_rpcblist::rpcb_map, &ks_rpcblist::rpcb_next, xdr_ks_rpcb);
}

bool_t xdr_ks_rpcb_entry_list_ptr(xdr_stream* xdrs, ks_rpcb_entry_list** rp) {
    return xdr_chain(xdrs, rp, &ks_rpcb_entry_list::rpcb_entry_map, &ks_rpcb_entry_list::rpcb_entry_next,
                     xdr_ks_rpcb_entry);
}

bool_t xdr_ks_rpcb_rmtcallargs(xdr_stream* xdrs, ks_rpcb_rmtcallargs* p) {
    if (xdrs->op == XDR_OP_FREE) return 1;
    if (xdrs->op != XDR_OP_ENCODE) return 0;
    // Both branches produce the same 12 big-endian bytes; the second serves streams that cannot
    // hand out a contiguous piece.
    if (char* buf = xdrs_inline(xdrs, 12)) {
        store_be32(buf, p->prog);
        store_be32(buf + 4, p->vers);
        store_be32(buf + 8, p->proc);
    } else if (!xdr_u_int32_t(xdrs, &p->prog) || !xdr_u_int32_t(xdrs, &p->vers) || !xdr_u_int32_t(xdrs, &p->proc)) {
        return 0;
    }
    // The arguments' length goes before them: leave room, encode them, then
    // go back and write it.
    const uint32_t lenpos = xdrs_getpos(xdrs);
    uint32_t len = 0;
    if (!xdr_u_int32_t(xdrs, &len)) return 0;
    const uint32_t argpos = xdrs_getpos(xdrs);
    if (p->xdr_args == nullptr || !p->xdr_args(xdrs, p->args_ptr, XDR_NO_LIMIT)) return 0;
    const uint32_t end = xdrs_getpos(xdrs);
    // An end before argpos would make the unsigned subtraction wrap to a huge length.
    if (end < argpos || !xdrs_setpos(xdrs, lenpos)) return 0;
    // With lenpos 52, argpos is 56; 8 bytes of arguments end at 64, so 8 is written at 52 and the
    // position returns to 64, where later encoding continues.
    len = end - argpos;
    return xdr_u_int32_t(xdrs, &len) && xdrs_setpos(xdrs, end);
}

bool_t xdr_ks_rpcb_rmtcallres(xdr_stream* xdrs, ks_rpcb_rmtcallres* p) {
    return xdr_wrapstring(xdrs, &p->addr) && xdr_u_int32_t(xdrs, &p->results_len) && p->xdr_res != nullptr &&
           p->xdr_res(xdrs, p->results_ptr, XDR_NO_LIMIT);
}

bool_t xdr_ks_netbuf(xdr_stream* xdrs, ks_netbuf* objp) {
    if (xdrs->op != XDR_OP_DECODE) {
        char* buf = static_cast<char*>(objp->buf);
        // The length is checked against maxlen, so encoding a record whose len exceeds it fails.
        const bool_t ok = xdr_u_int32_t(xdrs, &objp->maxlen) && xdr_bytes(xdrs, &buf, &objp->len, objp->maxlen);
        // Freeing nulls the local pointer, so it has to be copied back.
        objp->buf = buf;
        return ok;
    }
    // A caller's buffer holds maxlen bytes whatever the sender announces;
    // afterwards maxlen says how much room buf has.
    const bool caller_room = objp->buf != nullptr;
    const uint32_t room = objp->maxlen;
    uint32_t wire_max = 0;
    if (!xdr_u_int32_t(xdrs, &wire_max)) return 0;
    char* buf = static_cast<char*>(objp->buf);
    // With room 16 and an announced maximum of 128 the limit is 16, so 28 bytes fail instead of
    // overrunning the buffer. Without a caller's buffer the announced maximum is the limit and
    // xdr_bytes allocates.
    if (!xdr_bytes(xdrs, &buf, &objp->len, caller_room ? std::min(room, wire_max) : wire_max)) {
        // Only memory allocated during this call is released; a caller's buffer stays the
        // caller's.
        if (!caller_room) {
            std::free(buf);
            objp->buf = nullptr;
        }
        return 0;
    }
    objp->buf = buf;
    objp->maxlen = caller_room ? room : objp->len;
    return 1;
}

// Four words in wire order; the port takes a full 32-bit word and its range is not checked here.
bool_t xdr_ks_pmap(xdr_stream* xdrs, ks_pmap* objp) {
    return xdr_u_long(xdrs, &objp->pm_prog) && xdr_u_long(xdrs, &objp->pm_vers) && xdr_u_long(xdrs, &objp->pm_prot) &&
           xdr_u_long(xdrs, &objp->pm_port);
}

}  // namespace ks_rpc
