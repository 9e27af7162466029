// The record-marking XDR stream (RFC 5531 record marking): XDR data written
// and read through a connection's read and write routines, cut into
// fragments of a 4-byte header (bit 31: last fragment; bits 0-30: length) and
// the data. In non-blocking mode a server connection collects a whole record
// before anything decodes it.
//
// A decode that announces a length or a count only allocates for it once
// that many bytes of the record have arrived; a record that ends first is
// refused, so an announcement alone never makes the receiver allocate.
#pragma once

#include <cstdint>

#include "lib/rpc/xdr.h"

namespace ks_rpc {

// (handle, buffer, count) -> bytes read, 0 at end of data (or nothing there
// yet in non-blocking mode), -1 on failure.
using ks_xdrrec_read_t = int (*)(void* handle, char* buf, int len);
// (handle, bytes, count) -> count written, or -1.
using ks_xdrrec_write_t = int (*)(void* handle, char* buf, int len);

// Connection states a record collection reports (as the server transports).
enum : int32_t { KS_XPRT_DIED = 0, KS_XPRT_MOREREQS = 1, KS_XPRT_IDLE = 2 };

// Sets up xdrs. Sizes below 100 become 4000, others are raised to a multiple
// of 4. When memory runs out prints "ks_xdrrec_create: out of memory", frees
// what it had and leaves xdrs->ops null: the stream is then unusable. The
// stream is released with xdrs_destroy.
void ks_xdrrec_create(xdr_stream* xdrs, uint32_t sendsize, uint32_t recvsize, void* handle, ks_xdrrec_read_t readit,
                      ks_xdrrec_write_t writeit);
// Ends the record. With sendnow false a record whose first fragment is still
// buffered may stay buffered to share a later send; otherwise the buffer is
// written (all of it, else false).
bool_t ks_xdrrec_endofrecord(xdr_stream* xdrs, bool_t sendnow);
// Moves to the start of the next record (see the non-blocking rules in the
// implementation).
bool_t ks_xdrrec_skiprecord(xdr_stream* xdrs);
// Skips the rest of the current record; true when no more input is buffered
// (a read failure counts as end of data).
bool_t ks_xdrrec_eof(xdr_stream* xdrs);
// Switches to non-blocking collection with the largest record accepted
// (0: the receive size).
void ks_xdrrec_setnonblock(xdr_stream* xdrs, uint32_t maxrec);
// Non-blocking mode: reads what is there of the record being collected. True
// when a whole record is now the input; *statp says whether the connection
// died, or may give more (1), or is idle (2). expectdata: the connection was
// reported readable, so reading nothing means it is gone.
bool_t ks_xdrrec_getrec(xdr_stream* xdrs, int32_t* statp, bool_t expectdata);

}  // namespace ks_rpc
