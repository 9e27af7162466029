// XDR streams (RFC 4506): the stream record every XDR routine reads or writes
// through, the memory stream over a caller's buffer, the primitive routines and
// the warning printers of the RPC runtime.
//
// Our routine names equal those of the system's ONC RPC library; everything
// lives in namespace ks_rpc (C++ linkage) so that both can be linked into one
// program. The namespace is opened into the global one below unless
// KS_RPC_NO_GLOBAL_NAMES is defined before the first include (a source file that
// also includes the system's <rpc/xdr.h> defines it and qualifies our names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ks_rpc {

// XDR routines return 1 for success and 0 for failure.
using bool_t = int32_t;

// Directions of a stream (`xdr_stream::op`).
enum : int32_t {
    XDR_OP_ENCODE = 0,  // write the object into the stream
    XDR_OP_DECODE = 1,  // read the object, allocating what is missing
    XDR_OP_FREE = 2,    // release what a decode allocated; touches no stream data
};

// The element argument of the container routines: no limit.
constexpr uint32_t XDR_NO_LIMIT = 0xFFFFFFFFu;

// The most a decode allocates for a counted array whose elements take no
// bytes of the input (xdr_array, xdr_ez_array): count times element size, an
// element of size 0 counting as one byte. The input cannot vouch for such a
// count; a larger one fails the decode.
constexpr uint32_t XDR_EMPTY_ELEMENTS_MAX_BYTES = 1u << 20;

struct xdr_stream;

// An XDR procedure: the stream, the object, and a third argument that the
// container routines set (XDR_NO_LIMIT) or that the caller chooses (the ez
// routines' extra argument). Typed routines become XDR procedures through
// `xdr_proc<routine>` below.
using xdrproc_t = bool_t (*)(xdr_stream* xdrs, void* object, uint32_t arg);

// Operations of one stream kind, one static table per kind.
struct xdr_ops {
    bool_t (*get_long)(xdr_stream* xdrs, int32_t* value);
    bool_t (*put_long)(xdr_stream* xdrs, const int32_t* value);
    bool_t (*get_bytes)(xdr_stream* xdrs, void* dest, uint32_t len);
    bool_t (*put_bytes)(xdr_stream* xdrs, const void* src, uint32_t len);
    uint32_t (*get_position)(xdr_stream* xdrs);
    bool_t (*set_position)(xdr_stream* xdrs, uint32_t pos);
    // Direct access to the next len bytes (advancing past them), or null.
    char* (*inline_bytes)(xdr_stream* xdrs, uint32_t len);
    void (*destroy)(xdr_stream* xdrs);                                  // may be null
    bool_t (*control)(xdr_stream* xdrs, uint32_t request, void* data);  // may be null
};

// One per stream, owned by whoever declared it.
struct xdr_stream {
    int32_t op;  // XDR_OP_ENCODE, XDR_OP_DECODE or XDR_OP_FREE
    const xdr_ops* ops;
    void* public_data;   // for the stream's user; no stream kind touches it
    char* private_data;  // memory stream: cursor (address of the next byte)
    char* base;          // memory stream: start of the buffer
    uint32_t remaining;  // memory stream: bytes between the cursor and the end
};

// Stream operations through the table.
inline bool_t xdrs_getlong(xdr_stream* xdrs, int32_t* v) { return xdrs->ops->get_long(xdrs, v); }
inline bool_t xdrs_putlong(xdr_stream* xdrs, const int32_t* v) { return xdrs->ops->put_long(xdrs, v); }
inline uint32_t xdrs_getpos(xdr_stream* xdrs) { return xdrs->ops->get_position(xdrs); }
inline bool_t xdrs_setpos(xdr_stream* xdrs, uint32_t pos) { return xdrs->ops->set_position(xdrs, pos); }
inline char* xdrs_inline(xdr_stream* xdrs, uint32_t len) { return xdrs->ops->inline_bytes(xdrs, len); }
// Calls the kind's destroy operation when it has one.
inline void xdrs_destroy(xdr_stream* xdrs) {
    if (xdrs->ops != nullptr && xdrs->ops->destroy != nullptr) xdrs->ops->destroy(xdrs);
}

// Memory stream over size bytes at buf for op. Checks nothing; public_data is
// left as it was; the buffer stays the caller's. Buffers whose address is not a
// multiple of 4 get a table whose inline_bytes always yields null.
void xdrmem_create(xdr_stream* xdrs, void* buf, uint32_t size, int32_t op);

// Warning printers of the RPC runtime; each writes one line to standard error.
void ks_rpc_warnx(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As ks_rpc_warnx, followed by ":" and the text of the calling thread's last
// socket error (errno), taken before anything else runs.
void ks_rpc_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// {seconds; microseconds}, two signed 32-bit numbers.
struct xdr_timeval_t {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Counted bytes that travel as xdr_bytes with maximum 1024.
struct netobj {
    uint32_t length;
    char* bytes;
};

// One arm of a discriminated union; a table of arms ends with a null proc.
struct xdr_discrim {
    int32_t value;
    xdrproc_t proc;
};

// Primitives: usable in all three directions; free mode returns 1 without
// touching the stream unless stated; an op other than 0, 1, 2 returns 0.
// Nothing on the wire; always 1. Both arguments are ignored.
bool_t xdr_void(xdr_stream* xdrs = nullptr, void* object = nullptr);
bool_t xdr_int(xdr_stream* xdrs, int32_t* ip);
bool_t xdr_long(xdr_stream* xdrs, int32_t* lp);
bool_t xdr_int32_t(xdr_stream* xdrs, int32_t* ip);
bool_t xdr_enum(xdr_stream* xdrs, int32_t* ep);
bool_t xdr_u_int(xdr_stream* xdrs, uint32_t* up);
bool_t xdr_u_long(xdr_stream* xdrs, uint32_t* up);
bool_t xdr_u_int32_t(xdr_stream* xdrs, uint32_t* up);
bool_t xdr_short(xdr_stream* xdrs, int16_t* sp);
bool_t xdr_int16_t(xdr_stream* xdrs, int16_t* sp);
bool_t xdr_u_short(xdr_stream* xdrs, uint16_t* usp);
bool_t xdr_u_int16_t(xdr_stream* xdrs, uint16_t* usp);
bool_t xdr_char(xdr_stream* xdrs, char* cp);  // signed 8-bit value
bool_t xdr_u_char(xdr_stream* xdrs, unsigned char* ucp);
bool_t xdr_bool(xdr_stream* xdrs, bool_t* bp);
bool_t xdr_int64_t(xdr_stream* xdrs, int64_t* hp);  // high 32 bits first
bool_t xdr_hyper(xdr_stream* xdrs, int64_t* hp);
bool_t xdr_longlong_t(xdr_stream* xdrs, int64_t* hp);
bool_t xdr_u_int64_t(xdr_stream* xdrs, uint64_t* uhp);
bool_t xdr_u_hyper(xdr_stream* xdrs, uint64_t* uhp);
bool_t xdr_u_longlong_t(xdr_stream* xdrs, uint64_t* uhp);
bool_t xdr_float(xdr_stream* xdrs, float* fp);
// The low-order 32-bit word of the value first, then the high-order word.
bool_t xdr_double(xdr_stream* xdrs, double* dp);
bool_t xdr_timeval(xdr_stream* xdrs, xdr_timeval_t* tp);

// cnt bytes, then zero bytes up to a multiple of 4; cnt 0 succeeds at once.
bool_t xdr_opaque(xdr_stream* xdrs, void* cp, uint32_t cnt);
// Count, then the bytes. Decode allocates (zero-filled) when *cpp is null; free
// mode frees *cpp and sets it to null. A count above maxsize fails.
bool_t xdr_bytes(xdr_stream* xdrs, char** cpp, uint32_t* sizep, uint32_t maxsize);
bool_t xdr_netobj(xdr_stream* xdrs, netobj* np);
// Length (no terminator), then the characters. Decode allocates length + 1 bytes
// when *cpp is null; free mode frees *cpp and sets it to null. A length above
// maxsize fails in every mode; the encoded string must not be null.
bool_t xdr_string(xdr_stream* xdrs, char** cpp, uint32_t maxsize);
bool_t xdr_wrapstring(xdr_stream* xdrs, char** cpp);
// Discriminant, then the arm's proc on the body; no matching arm: dfault when
// not null, else failure.
bool_t xdr_union(xdr_stream* xdrs, int32_t* dscmp, void* unp, const xdr_discrim* choices, xdrproc_t dfault);
// The object behind *pp; decode allocates size zero-filled bytes when *pp is
// null; free mode frees the object and sets *pp to null.
bool_t xdr_reference(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc);
// Presence flag, then the object through xdr_reference; absent decodes to null.
bool_t xdr_pointer(xdr_stream* xdrs, void** objpp, uint32_t size, xdrproc_t proc);
// Count, then each element by elproc. Decode allocates the array when *addrp is
// null (within XDR_EMPTY_ELEMENTS_MAX_BYTES for elements that take no bytes);
// free mode frees it and sets *addrp to null.
bool_t xdr_array(xdr_stream* xdrs, void** addrp, uint32_t* sizep, uint32_t maxsize, uint32_t elsize, xdrproc_t elproc);
// nelem elements by elproc, no count on the wire; stops at the first failure.
bool_t xdr_vector(xdr_stream* xdrs, void* basep, uint32_t nelem, uint32_t elsize, xdrproc_t elproc);
// Runs proc on objp through a stream in free mode; returns 1.
bool_t xdr_free(xdrproc_t proc, void* objp);

// Typed routines as XDR procedures: xdr_proc<xdr_int>, xdr_proc<xdr_string>
// (whose maximum then comes from the third argument).
namespace detail {
template <class F>
struct xdr_proc_traits;
template <class T>
struct xdr_proc_traits<bool_t (*)(xdr_stream*, T*)> {
    using object = T;
    using arg = void;
};
template <class T, class A>
struct xdr_proc_traits<bool_t (*)(xdr_stream*, T*, A)> {
    using object = T;
    using arg = A;
};
template <auto Proc>
bool_t xdr_proc_thunk(xdr_stream* xdrs, void* object, uint32_t arg) {
    using traits = xdr_proc_traits<decltype(Proc)>;
    auto* typed = static_cast<typename traits::object*>(object);
    if constexpr (std::is_void_v<typename traits::arg>) {
        (void)arg;
        return Proc(xdrs, typed);
    } else {
        return Proc(xdrs, typed, static_cast<typename traits::arg>(arg));
    }
}
}  // namespace detail

template <auto Proc>
inline constexpr xdrproc_t xdr_proc = &detail::xdr_proc_thunk<Proc>;

}  // namespace ks_rpc

#ifndef KS_RPC_NO_GLOBAL_NAMES
using namespace ks_rpc;
#endif
