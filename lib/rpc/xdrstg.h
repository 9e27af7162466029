// The growable XDR buffer stream: an encode buffer on the library heap that
// grows as the record is written; its encoded length is xdrs_getpos.
#pragma once

#include <cstdint>

#include "lib/rpc/xdr.h"

namespace ks_rpc {

// Stream for op with a heap buffer of size bytes (none in free mode).
// Returns 0, or 1 after printing the failure when the buffer cannot be had.
int xdrstg_create(xdr_stream* xdrs, uint32_t size, int32_t op);
// Decode stream over length bytes the caller holds; returns 0. Destroying such
// a stream frees buf with stg_free: callers that keep their buffer don't.
int xdrstg_create_decode_buf(xdr_stream* xdrs, char* buf, uint32_t length);
// Frees the buffer (stg_free) and clears the stream; does nothing in free mode.
void xdrstg_destroy(xdr_stream* xdrs);

}  // namespace ks_rpc
