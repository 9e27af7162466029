// Helpers shared by the XDR modules of this folder; not part of the interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/rpc/xdr.h"

namespace ks_rpc::detail {

inline uint32_t load_be32(const void* p) {
    unsigned char b[4];
    std::memcpy(b, p, 4);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline void store_be32(void* p, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    std::memcpy(p, b, 4);
}

// Bytes of an opaque item of len bytes on the wire, pad included.
inline uint64_t xdr_padded(uint64_t len) { return (len + 3) & ~uint64_t{3}; }

// The object *pp refers to, allocated zeroed when decoding into null and freed
// in free mode; proc gets extra (xdr_reference and its ez form).
bool_t xdr_reference_with(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc, uint32_t extra);

// Operations of the memory stream that the growable buffer stream shares.
bool_t xdrmem_get_long(xdr_stream* xdrs, int32_t* value);
bool_t xdrmem_get_bytes(xdr_stream* xdrs, void* dest, uint32_t len);
uint32_t xdrmem_get_position(xdr_stream* xdrs);
bool_t xdrmem_set_position(xdr_stream* xdrs, uint32_t pos);
char* xdrmem_inline_aligned(xdr_stream* xdrs, uint32_t len);

// The table of the streams in free mode: every operation fails.
extern const xdr_ops xdr_free_ops;

// The tables of the stream kinds whose whole input lies in memory.
extern const xdr_ops xdrmem_ops_aligned;
extern const xdr_ops xdrmem_ops_unaligned;
extern const xdr_ops xdrstg_ops;

// The record-marking stream, and whether need more data bytes of its current
// record have arrived (a blocking stream reads on, buffering, until they have
// or the record ends).
extern const xdr_ops xdrrec_ops;
bool xdrrec_room(xdr_stream* xdrs, uint64_t need);

// False when a decode stream cannot give need more bytes: a memory stream
// whose input has fewer left, or a record whose remaining bytes are fewer. An
// announced length or count that the input cannot hold is refused before
// anything is allocated for it. Other kinds say true.
inline bool xdr_decode_room(xdr_stream* xdrs, uint64_t need) {
    if (xdrs->ops == &xdrmem_ops_aligned || xdrs->ops == &xdrmem_ops_unaligned || xdrs->ops == &xdrstg_ops)
        return need <= xdrs->remaining;
    if (xdrs->ops == &xdrrec_ops && xdrs->op == XDR_OP_DECODE) return xdrrec_room(xdrs, need);
    return true;
}

// Whether the elements proc decodes take no bytes of the input (void, empty
// records, zero-length opaque), so that a count cannot be checked against the
// input's room: one element is decoded on trial into scratch space, freed,
// and the position restored. Only for streams that can reposition.
bool xdr_elements_take_no_bytes(xdr_stream* xdrs, uint32_t elsize, xdrproc_t proc, uint32_t arg);

// Whether a decode may allocate count elements of elsize bytes for a counted
// array: the input holds a unit for each, or (proc not null) the elements
// take no bytes and the array stays within XDR_EMPTY_ELEMENTS_MAX_BYTES.
bool xdr_array_count_fits(xdr_stream* xdrs, uint32_t count, uint64_t elsize, xdrproc_t proc, uint32_t arg);

}  // namespace ks_rpc::detail
