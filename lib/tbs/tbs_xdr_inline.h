// Helpers for XDR routines that convert fixed parts of a record in place: a
// contiguous window of a memory stream, and big-endian units read and written
// through it. The bytes are those the unit-wise primitives produce.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/rpc/xdr.h"

namespace tbs_xdr_inline {

// The next len bytes of an encode or decode stream that can hand them out
// contiguously (the stream moves past them), else null and nothing moves.
inline char* window(ks_rpc::xdr_stream* xdrs, uint32_t len) {
    if (xdrs->op != ks_rpc::XDR_OP_ENCODE && xdrs->op != ks_rpc::XDR_OP_DECODE) return nullptr;
    return ks_rpc::xdrs_inline(xdrs, len);
}

inline uint32_t get32(const char* p) {
    unsigned char b[4];
    std::memcpy(b, p, 4);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline void put32(char* p, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    std::memcpy(p, b, 4);
}

// One unit at *p in the stream's direction; advances p.
inline void unit(ks_rpc::xdr_stream* xdrs, char*& p, uint32_t* v) {
    if (xdrs->op == ks_rpc::XDR_OP_ENCODE)
        put32(p, *v);
    else
        *v = get32(p);
    p += 4;
}

inline void unit(ks_rpc::xdr_stream* xdrs, char*& p, int32_t* v) {
    uint32_t u = static_cast<uint32_t>(*v);
    unit(xdrs, p, &u);
    *v = static_cast<int32_t>(u);
}

}  // namespace tbs_xdr_inline
