// XDR support routines for generated record code: a nullable string with a
// signed length, containers whose element routine receives an extra argument
// of the caller's, optional pointers and arrays of them. Out-of-memory texts go
// to standard error; a failed decode is released with xdr_ez_free.
#pragma once

#include <cstdint>

#include "lib/rpc/xdr.h"

namespace ks_rpc {

// Length as a signed unit (-1 for a null string), then the bytes. max -1 means
// no limit; a longer string fails after its length unit. Decode allocates when
// *sp is null; free mode frees *sp and sets it to null.
bool_t xdr_ez_string8(xdr_stream* xdrs, char** sp, int32_t max);
bool_t xdr_ez_string8_nolimit(xdr_stream* xdrs, char** sp);
// Count, then each of the *countp pointers of *arrp as xdr_ez_pointer.
bool_t xdr_ez_parray(xdr_stream* xdrs, void*** arrp, uint32_t* countp, uint32_t max, uint32_t elsize, xdrproc_t proc,
                     uint32_t extra);
// count pointers as xdr_ez_pointer, no count on the wire. Free mode frees the
// elements but leaves the caller's slots as they were.
bool_t xdr_ez_pvector(xdr_stream* xdrs, void** arr, uint32_t count, uint32_t elsize, xdrproc_t proc, uint32_t extra);
// Count, then each element by proc(stream, element, extra); decode allocates
// within XDR_EMPTY_ELEMENTS_MAX_BYTES for elements that take no bytes.
bool_t xdr_ez_array(xdr_stream* xdrs, void** arrp, uint32_t* countp, uint32_t max, uint32_t elsize, xdrproc_t proc,
                    uint32_t extra);
// count elements by proc(stream, element, extra); stops at the first failure.
bool_t xdr_ez_vector(xdr_stream* xdrs, void* arr, uint32_t count, uint32_t elsize, xdrproc_t proc, uint32_t extra);
// The object behind *pp by proc(stream, object, extra).
bool_t xdr_ez_reference(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc, uint32_t extra);
// Presence flag, then the object through xdr_ez_reference.
bool_t xdr_ez_pointer(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc, uint32_t extra);
// Runs proc(stream, object, extra) in free mode; returns its result.
bool_t xdr_ez_free(void* object, xdrproc_t proc, uint32_t extra);

}  // namespace ks_rpc
