// XDR support routines for generated record code.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/xdr_ez.h"
#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {

using detail::xdr_decode_room;
using detail::xdr_padded;

// Moves nullable strings, arrays and optional objects through a stream, with the stream's op
// choosing between encode, decode and free inside the same routine. The two counted arrays first
// let counted_array settle the count, the limits and the allocation, then walk the elements
// themselves. Elements held by pointer go through xdr_ez_pointer and on to xdr_ez_reference, and
// the caller's extra argument is handed down to the element procedure. String and counted array
// decodes store new memory in the caller's pointer before filling it, so a decode that fails
// midway leaves it reachable for xdr_ez_free.
bool_t xdr_ez_string8(xdr_stream* xdrs, char** sp, int32_t max) {
    char* s = *sp;
    int32_t len = 0;
    switch (xdrs->op) {
    case XDR_OP_ENCODE:
    case XDR_OP_FREE:
        if (s == nullptr) {
            if (xdrs->op == XDR_OP_FREE) return 1;
            len = -1;
        } else {
            const size_t n = std::strlen(s);
            if (n > INT32_MAX) return 0;
            len = static_cast<int32_t>(n);
        }
        break;
    case XDR_OP_DECODE: break;
    default: return 0;
    }
    if (!xdr_long(xdrs, &len)) return 0;
    if (max != -1 && len > max) return 0;
    switch (xdrs->op) {
    case XDR_OP_FREE:
        std::free(s);
        *sp = nullptr;
        return 1;
    case XDR_OP_DECODE:
        if (len == -1) {
            *sp = nullptr;
            return 1;
        }
        if (len < 0) return 0;
        // A buffer already in *sp is filled in place and must hold len + 1 bytes. For a new one
        // the input must still hold the padded text, so a length of 5 needs 8 more bytes.
        if (s == nullptr) {
            if (!xdr_decode_room(xdrs, xdr_padded(static_cast<uint32_t>(len)))) return 0;
            s = static_cast<char*>(std::calloc(static_cast<size_t>(len) + 1, 1));
            if (s == nullptr) {
                std::fputs("xdr_ez_string8: out of memory\n", stderr);
                return 0;
            }
            *sp = s;
        }
        s[len] = '\0';
        break;
    default: break;
    }
    if (len == -1) return 1;
    return xdr_opaque(xdrs, s, static_cast<uint32_t>(len));
}

bool_t xdr_ez_string8_nolimit(xdr_stream* xdrs, char** sp) { return xdr_ez_string8(xdrs, sp, -1) ? 1 : 0; }

bool_t xdr_ez_reference(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc, uint32_t extra) {
    return detail::xdr_reference_with(xdrs, pp, size, proc, extra);
}

bool_t xdr_ez_pointer(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc, uint32_t extra) {
    // In free mode xdr_bool leaves this flag alone, so a null pointer counts as absent and nothing
    // is freed.
    bool_t present = *pp != nullptr;
    if (!xdr_bool(xdrs, &present)) return 0;
    if (!present) {
        *pp = nullptr;
        return 1;
    }
    return xdr_ez_reference(xdrs, pp, size, proc, extra);
}

namespace {

// Count, room and allocation shared by the two counted arrays; returns 1 to go
// on with the elements, 0 to fail, -1 to succeed at once.
template <class P>
int counted_array(xdr_stream* xdrs, P* arrp, uint32_t* countp, uint32_t max, uint64_t elroom, xdrproc_t proc,
                  uint32_t extra, const char* oom_text) {
    if (!xdr_u_int(xdrs, countp)) return 0;
    const uint32_t c = *countp;
    // The product is taken in 64 bits so that it cannot wrap: 0x20000000 elements of 8 bytes make
    // 2^32, one more than the limit, and fail.
    if (xdrs->op != XDR_OP_FREE && (c > max || uint64_t{c} * elroom > UINT32_MAX)) return 0;
    // An array the caller supplies is used as it stands and must have room for the count just
    // read.
    if (*arrp != nullptr) return 1;
    switch (xdrs->op) {
    case XDR_OP_DECODE: {
        if (c == 0) return -1;
        if (!detail::xdr_array_count_fits(xdrs, c, elroom, proc, extra)) return 0;
        // Elements of size 0 still get one byte, so that the array pointer is not null. The zero
        // fill makes pointers not yet decoded read as absent when a partial array is freed.
        void* arr = std::calloc(elroom != 0 ? c : 1, elroom != 0 ? elroom : 1);
        if (arr == nullptr) {
            std::fputs(oom_text, stderr);
            return 0;
        }
        *arrp = static_cast<P>(arr);
        return 1;
    }
    case XDR_OP_FREE: return -1;
    default: return c == 0 ? -1 : 0;  // nothing to encode from
    }
}

}  // namespace

bool_t xdr_ez_parray(xdr_stream* xdrs, void*** arrp, uint32_t* countp, uint32_t max, uint32_t elsize, xdrproc_t proc,
                     uint32_t extra) {
    // Each element is a pointer, which takes a unit: no trial is needed.
    const int r =
        counted_array(xdrs, arrp, countp, max, sizeof(void*), nullptr, extra, "xdr_ez_parray: out of memory\n");
    if (r <= 0) return r < 0 ? 1 : 0;
    void** arr = *arrp;
    bool_t stat = 1;
    for (uint32_t i = 0; i < *countp && stat; ++i) stat = xdr_ez_pointer(xdrs, &arr[i], elsize, proc, extra);
    if (xdrs->op == XDR_OP_FREE) {
        std::free(*arrp);
        *arrp = nullptr;
    }
    return stat;
}

bool_t xdr_ez_array(xdr_stream* xdrs, void** arrp, uint32_t* countp, uint32_t max, uint32_t elsize, xdrproc_t proc,
                    uint32_t extra) {
    const int r = counted_array(xdrs, arrp, countp, max, elsize, proc, extra, "xdr_array: out of memory\n");
    if (r <= 0) return r < 0 ? 1 : 0;
    char* el = static_cast<char*>(*arrp);
    bool_t stat = 1;
    for (uint32_t i = 0; i < *countp && stat; ++i, el += elsize) stat = proc(xdrs, el, extra);
    if (xdrs->op == XDR_OP_FREE) {
        std::free(*arrp);
        *arrp = nullptr;
    }
    return stat;
}

bool_t xdr_ez_pvector(xdr_stream* xdrs, void** arr, uint32_t count, uint32_t elsize, xdrproc_t proc, uint32_t extra) {
    if (xdrs->op == XDR_OP_FREE) {
        bool_t stat = 1;
        for (uint32_t i = 0; i < count; ++i) {
            // The element is freed through a copy, so the null that xdr_ez_reference stores does
            // not reach the caller's slot. A failure is remembered, but the remaining elements are
            // still freed.
            void* copy = arr[i];
            if (!xdr_ez_pointer(xdrs, &copy, elsize, proc, extra)) stat = 0;
        }
        return stat;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!xdr_ez_pointer(xdrs, &arr[i], elsize, proc, extra)) return 0;
    }
    return 1;
}

bool_t xdr_ez_vector(xdr_stream* xdrs, void* arr, uint32_t count, uint32_t elsize, xdrproc_t proc, uint32_t extra) {
    char* el = static_cast<char*>(arr);
    for (uint32_t i = 0; i < count; ++i, el += elsize) {
        if (!proc(xdrs, el, extra)) return 0;
    }
    return 1;
}

bool_t xdr_ez_free(void* object, xdrproc_t proc, uint32_t extra) {
    xdr_stream x{};
    x.op = XDR_OP_FREE;
    // With this table, a procedure that tries to read or write the stream directly gets a failure.
    x.ops = &detail::xdr_free_ops;
    return proc(&x, object, extra);
}

}  // namespace ks_rpc
