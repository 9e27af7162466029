// The primitive XDR routines.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/xdr.h"
#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {

using detail::xdr_decode_room;
using detail::xdr_padded;

bool_t xdr_void(xdr_stream*, void*) { return 1; }

// Most scalar routines come down to this one. Free mode answers before the operation table is
// touched, so a freeing stream can pass through scalars without data. An unknown op fails.
bool_t xdr_int(xdr_stream* xdrs, int32_t* ip) {
    switch (xdrs->op) {
    case XDR_OP_ENCODE: return xdrs->ops->put_long(xdrs, ip);
    case XDR_OP_DECODE: return xdrs->ops->get_long(xdrs, ip);
    case XDR_OP_FREE: return 1;
    default: return 0;
    }
}

bool_t xdr_long(xdr_stream* xdrs, int32_t* lp) { return xdr_int(xdrs, lp); }
bool_t xdr_int32_t(xdr_stream* xdrs, int32_t* ip) { return xdr_int(xdrs, ip); }
bool_t xdr_enum(xdr_stream* xdrs, int32_t* ep) { return xdr_int(xdrs, ep); }

// A value narrower than or as wide as a unit, carried in one unit; the
// object changes only when the unit was read.
template <typename T>
static bool_t xdr_in_unit(xdr_stream* xdrs, T* p) {
    // The conversion extends by the type's own sign: an int16_t of -1 travels as FFFFFFFF, a
    // uint16_t of 65535 as 0000FFFF. Decoding keeps the low bits, so 00012345 read into a uint16_t
    // gives 2345 hex.
    int32_t l = static_cast<int32_t>(*p);
    if (!xdr_int(xdrs, &l)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *p = static_cast<T>(l);
    return 1;
}

bool_t xdr_u_int(xdr_stream* xdrs, uint32_t* up) { return xdr_in_unit(xdrs, up); }
bool_t xdr_u_long(xdr_stream* xdrs, uint32_t* up) { return xdr_u_int(xdrs, up); }
bool_t xdr_u_int32_t(xdr_stream* xdrs, uint32_t* up) { return xdr_u_int(xdrs, up); }

bool_t xdr_short(xdr_stream* xdrs, int16_t* sp) { return xdr_in_unit(xdrs, sp); }
bool_t xdr_int16_t(xdr_stream* xdrs, int16_t* sp) { return xdr_short(xdrs, sp); }

bool_t xdr_u_short(xdr_stream* xdrs, uint16_t* usp) { return xdr_in_unit(xdrs, usp); }
bool_t xdr_u_int16_t(xdr_stream* xdrs, uint16_t* usp) { return xdr_u_short(xdrs, usp); }

bool_t xdr_char(xdr_stream* xdrs, char* cp) {
    // Plain char is signed on some platforms and unsigned on others. Going through signed char
    // makes the byte FF travel as FFFFFFFF on both.
    int32_t i = static_cast<signed char>(*cp);
    if (!xdr_int(xdrs, &i)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *cp = static_cast<char>(i);
    return 1;
}

bool_t xdr_u_char(xdr_stream* xdrs, unsigned char* ucp) { return xdr_in_unit(xdrs, ucp); }

bool_t xdr_bool(xdr_stream* xdrs, bool_t* bp) {
    // Any non-zero value is sent as 1 and is read back as 1, so a bool_t of 7 does not keep its
    // value.
    int32_t l = *bp ? 1 : 0;
    if (!xdr_int(xdrs, &l)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *bp = l ? 1 : 0;
    return 1;
}

// Two units, the first carrying `first` and the second `second`; the object
// changes only when both were read.
static bool_t xdr_two_units(xdr_stream* xdrs, uint32_t* first, uint32_t* second) {
    int32_t a, b;
    switch (xdrs->op) {
    case XDR_OP_ENCODE:
        a = static_cast<int32_t>(*first);
        b = static_cast<int32_t>(*second);
        // If the second put fails, the first unit has already been written.
        return xdrs->ops->put_long(xdrs, &a) && xdrs->ops->put_long(xdrs, &b);
    case XDR_OP_DECODE:
        if (!xdrs->ops->get_long(xdrs, &a) || !xdrs->ops->get_long(xdrs, &b)) return 0;
        *first = static_cast<uint32_t>(a);
        *second = static_cast<uint32_t>(b);
        return 1;
    case XDR_OP_FREE: return 1;
    default: return 0;
    }
}

bool_t xdr_u_int64_t(xdr_stream* xdrs, uint64_t* uhp) {
    // The high word goes first: 0x0000000100000002 travels as the units 1 and 2. In free mode the
    // value is split but nothing is sent or stored.
    uint32_t high = static_cast<uint32_t>(*uhp >> 32);
    uint32_t low = static_cast<uint32_t>(*uhp);
    if (!xdr_two_units(xdrs, &high, &low)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *uhp = (uint64_t{high} << 32) | low;
    return 1;
}

bool_t xdr_int64_t(xdr_stream* xdrs, int64_t* hp) {
    // Going through the unsigned type carries the bits unchanged, so negative values survive the
    // split into words.
    uint64_t u = static_cast<uint64_t>(*hp);
    if (!xdr_u_int64_t(xdrs, &u)) return 0;
    if (xdrs->op == XDR_OP_DECODE) *hp = static_cast<int64_t>(u);
    return 1;
}

bool_t xdr_hyper(xdr_stream* xdrs, int64_t* hp) { return xdr_int64_t(xdrs, hp); }
bool_t xdr_longlong_t(xdr_stream* xdrs, int64_t* hp) { return xdr_int64_t(xdrs, hp); }
bool_t xdr_u_hyper(xdr_stream* xdrs, uint64_t* uhp) { return xdr_u_int64_t(xdrs, uhp); }
bool_t xdr_u_longlong_t(xdr_stream* xdrs, uint64_t* uhp) { return xdr_u_int64_t(xdrs, uhp); }

bool_t xdr_float(xdr_stream* xdrs, float* fp) {
    static_assert(sizeof(float) == 4);
    uint32_t bits;
    // Copies the bit pattern; a cast would convert the number and lose its fraction.
    std::memcpy(&bits, fp, 4);
    if (!xdr_u_int(xdrs, &bits)) return 0;
    if (xdrs->op == XDR_OP_DECODE) std::memcpy(fp, &bits, 4);
    return 1;
}

// The system's peers put the low-order word of a double first; this differs
// from RFC 4506, which sends the most significant word first.
bool_t xdr_double(xdr_stream* xdrs, double* dp) {
    static_assert(sizeof(double) == 8);
    uint64_t bits;
    std::memcpy(&bits, dp, 8);
    // For 1.0 the low word is 0 and the high word 3FF00000, so the zero unit goes out first. Both
    // ends must use this order.
    uint32_t low = static_cast<uint32_t>(bits);
    uint32_t high = static_cast<uint32_t>(bits >> 32);
    if (!xdr_two_units(xdrs, &low, &high)) return 0;
    if (xdrs->op == XDR_OP_DECODE) {
        bits = (uint64_t{high} << 32) | low;
        std::memcpy(dp, &bits, 8);
    }
    return 1;
}

bool_t xdr_timeval(xdr_stream* xdrs, xdr_timeval_t* tp) {
    uint32_t sec = static_cast<uint32_t>(tp->tv_sec);
    uint32_t usec = static_cast<uint32_t>(tp->tv_usec);
    if (!xdr_two_units(xdrs, &sec, &usec)) return 0;
    if (xdrs->op == XDR_OP_DECODE) {
        tp->tv_sec = static_cast<int32_t>(sec);
        tp->tv_usec = static_cast<int32_t>(usec);
    }
    return 1;
}

bool_t xdr_opaque(xdr_stream* xdrs, void* cp, uint32_t cnt) {
    // Returning early means no operation is called for an empty field, so cp may be null here.
    if (cnt == 0) return 1;
    // Brings the field up to a multiple of four: 7 bytes give (4 - 3) % 4 = 1, while 8 give (4 -
    // 0) % 4 = 0. Without the outer remainder, 8 would wrongly get four more.
    const uint32_t pad = (4 - cnt % 4) % 4;
    switch (xdrs->op) {
    case XDR_OP_ENCODE: {
        static const char zeros[4] = {0, 0, 0, 0};
        if (!xdrs->ops->put_bytes(xdrs, cp, cnt)) return 0;
        return pad == 0 || xdrs->ops->put_bytes(xdrs, zeros, pad);
    }
    case XDR_OP_DECODE: {
        // Padding has to be consumed so that the next field starts on a unit; its values are
        // dropped unchecked.
        char crud[4];
        if (!xdrs->ops->get_bytes(xdrs, cp, cnt)) return 0;
        return pad == 0 || xdrs->ops->get_bytes(xdrs, crud, pad);
    }
    case XDR_OP_FREE: return 1;
    default: return 0;
    }
}

// A length unit followed by padded bytes. When decoding, a null *cpp asks for an allocation that
// the caller later releases through free mode; otherwise the caller's buffer must hold up to
// maxsize bytes.
bool_t xdr_bytes(xdr_stream* xdrs, char** cpp, uint32_t* sizep, uint32_t maxsize) {
    char* sp = *cpp;
    if (!xdr_u_int(xdrs, sizep)) return 0;
    const uint32_t nodesize = *sizep;
    // The limit applies to data being moved. In free mode the length was not read from a stream
    // and must not stop the release.
    if (nodesize > maxsize && xdrs->op != XDR_OP_FREE) return 0;
    switch (xdrs->op) {
    case XDR_OP_DECODE:
        if (nodesize == 0) return 1;
        if (sp == nullptr) {
            // Asked before allocating, so a large length that the input cannot back costs no
            // memory.
            if (!xdr_decode_room(xdrs, xdr_padded(nodesize))) return 0;
            sp = static_cast<char*>(std::calloc(nodesize, 1));
            if (sp == nullptr) {
                ks_rpc_warnx("xdr_bytes: out of memory");
                return 0;
            }
            *cpp = sp;
        }
        // The new buffer is already stored in *cpp, so a later free pass can release it even if
        // this read fails.
        return xdr_opaque(xdrs, sp, nodesize);
    case XDR_OP_ENCODE:
        // Null with a length of zero is a valid empty field; null with any other length fails,
        // though the length unit has already been written.
        if (sp == nullptr && nodesize != 0) return 0;
        return xdr_opaque(xdrs, sp, nodesize);
    case XDR_OP_FREE:
        if (sp != nullptr) {
            std::free(sp);
            *cpp = nullptr;
        }
        return 1;
    default: return 0;
    }
}

bool_t xdr_netobj(xdr_stream* xdrs, netobj* np) { return xdr_bytes(xdrs, &np->bytes, &np->length, 1024); }

bool_t xdr_string(xdr_stream* xdrs, char** cpp, uint32_t maxsize) {
    char* sp = *cpp;
    uint32_t size = 0;
    switch (xdrs->op) {
    case XDR_OP_FREE:
        // Freeing a null string succeeds, whereas encoding one falls to the check below and fails.
        // An empty string is different: it encodes as a length of 0.
        if (sp == nullptr) return 1;
        [[fallthrough]];
    case XDR_OP_ENCODE: {
        if (sp == nullptr) return 0;
        const size_t len = std::strlen(sp);
        // A size_t can exceed what the 32-bit length unit can carry.
        if (len > UINT32_MAX) return 0;
        size = static_cast<uint32_t>(len);
        break;
    }
    case XDR_OP_DECODE: break;
    default: return 0;
    }
    if (!xdr_u_int(xdrs, &size)) return 0;
    if (size > maxsize) return 0;
    switch (xdrs->op) {
    case XDR_OP_FREE:
        std::free(sp);
        *cpp = nullptr;
        return 1;
    case XDR_OP_DECODE:
        if (sp == nullptr) {
            // The terminator needs size + 1 bytes, which a 32-bit size of
            // 0xFFFFFFFF cannot have; nor can a memory stream hold it.
            if (size == UINT32_MAX || !xdr_decode_room(xdrs, xdr_padded(size))) return 0;
            // Widened before adding 1, so the sum cannot wrap in 32 bits.
            sp = static_cast<char*>(std::calloc(size_t{size} + 1, 1));
            if (sp == nullptr) {
                ks_rpc_warnx("xdr_string: out of memory");
                return 0;
            }
            *cpp = sp;
        }
        // Written before the text arrives, so the buffer is bounded even if the read fails. A
        // buffer supplied by the caller therefore needs maxsize + 1 bytes.
        sp[size] = '\0';
        return xdr_opaque(xdrs, sp, size);
    default: return xdr_opaque(xdrs, sp, size);
    }
}

bool_t xdr_wrapstring(xdr_stream* xdrs, char** cpp) { return xdr_string(xdrs, cpp, XDR_NO_LIMIT); }

// The discriminant goes first and then selects the arm. In free mode it is taken from memory, so
// *dscmp must still hold the value that was decoded. With no match and no default, the call fails.
bool_t xdr_union(xdr_stream* xdrs, int32_t* dscmp, void* unp, const xdr_discrim* choices, xdrproc_t dfault) {
    if (!xdr_enum(xdrs, dscmp)) return 0;
    const int32_t d = *dscmp;
    for (; choices->proc != nullptr; ++choices) {
        if (choices->value == d) return choices->proc(xdrs, unp, XDR_NO_LIMIT);
    }
    return dfault != nullptr ? dfault(xdrs, unp, XDR_NO_LIMIT) : 0;
}

// Handles one object behind a pointer, with extra handed to proc as its third argument. No
// presence flag is sent; xdr_pointer adds that.
bool_t detail::xdr_reference_with(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc, uint32_t extra) {
    void* loc = *pp;
    if (loc == nullptr) {
        switch (xdrs->op) {
        case XDR_OP_FREE: return 1;
        case XDR_OP_DECODE:
            // Zeroed so that pointers inside the object start null and nested routines allocate
            // for them. A size of 0 becomes 1 because calloc may answer null for an empty request,
            // which would look like a failure.
            loc = std::calloc(1, size != 0 ? size : 1);
            if (loc == nullptr) {
                ks_rpc_warnx("xdr_reference: out of memory");
                return 0;
            }
            *pp = loc;
            break;
        default: return 0;  // nothing to encode
        }
    }
    // When decoding, *pp already points at the object, so a free pass can reach a half-filled one.
    // When freeing, the contents go first, as proc needs the block to find them.
    const bool_t stat = proc(xdrs, loc, extra);
    if (xdrs->op == XDR_OP_FREE) {
        std::free(loc);
        *pp = nullptr;
    }
    return stat;
}

bool_t xdr_reference(xdr_stream* xdrs, void** pp, uint32_t size, xdrproc_t proc) {
    return detail::xdr_reference_with(xdrs, pp, size, proc, XDR_NO_LIMIT);
}

bool_t xdr_pointer(xdr_stream* xdrs, void** objpp, uint32_t size, xdrproc_t proc) {
    // Sent as a flag before the object. Encoding null writes a single 0 unit; decoding overwrites
    // the flag with what the stream says; freeing leaves it as computed, so null ends there.
    bool_t more = *objpp != nullptr;
    if (!xdr_bool(xdrs, &more)) return 0;
    if (!more) {
        *objpp = nullptr;
        return 1;
    }
    return xdr_reference(xdrs, objpp, size, proc);
}

bool_t xdr_array(xdr_stream* xdrs, void** addrp, uint32_t* sizep, uint32_t maxsize, uint32_t elsize, xdrproc_t elproc) {
    char* target = static_cast<char*>(*addrp);
    if (!xdr_u_int(xdrs, sizep)) return 0;
    const uint32_t c = *sizep;
    // Beyond the caller's limit, the total byte size must fit in 32 bits: with 8-byte elements the
    // count may not pass 536870911. The test for elsize 0 avoids a division by zero.
    if (xdrs->op != XDR_OP_FREE && (c > maxsize || (elsize != 0 && c > UINT32_MAX / elsize))) return 0;
    if (target == nullptr) {
        switch (xdrs->op) {
        case XDR_OP_DECODE:
            if (c == 0) return 1;
            if (!detail::xdr_array_count_fits(xdrs, c, elsize, elproc, XDR_NO_LIMIT)) return 0;
            // Zeroed elements matter twice: nested routines see null and allocate, and a free pass
            // after a partial decode finds null in the elements not reached. Elements of size 0
            // share a single byte.
            target = static_cast<char*>(std::calloc(elsize != 0 ? c : 1, elsize != 0 ? elsize : 1));
            if (target == nullptr) {
                ks_rpc_warnx("xdr_array: out of memory");
                return 0;
            }
            *addrp = target;
            break;
        case XDR_OP_FREE: return 1;
        default:
            // An empty array may have a null address, since its count of 0 is all that is sent.
            if (c != 0) return 0;  // nothing to encode from
            break;
        }
    }
    bool_t stat = 1;
    for (uint32_t i = 0; i < c && stat; ++i) {
        stat = elproc(xdrs, target, XDR_NO_LIMIT);
        target += elsize;
    }
    if (xdrs->op == XDR_OP_FREE) {
        // The loop has moved target past the start, so the block is released through *addrp.
        std::free(*addrp);
        *addrp = nullptr;
    }
    return stat;
}

// The element count is not sent, so both sides must agree on it. The storage belongs to the caller
// and is not released in free mode.
bool_t xdr_vector(xdr_stream* xdrs, void* basep, uint32_t nelem, uint32_t elsize, xdrproc_t elproc) {
    char* elptr = static_cast<char*>(basep);
    for (uint32_t i = 0; i < nelem; ++i) {
        if (!elproc(xdrs, elptr, XDR_NO_LIMIT)) return 0;
        elptr += elsize;
    }
    return 1;
}

namespace detail {
namespace {
// A free-mode stream has no data: should a procedure reach for it anyway, every
// operation fails instead of following a null table.
bool_t no_get_long(xdr_stream*, int32_t*) { return 0; }
bool_t no_put_long(xdr_stream*, const int32_t*) { return 0; }
bool_t no_get_bytes(xdr_stream*, void*, uint32_t) { return 0; }
bool_t no_put_bytes(xdr_stream*, const void*, uint32_t) { return 0; }
uint32_t no_get_position(xdr_stream*) { return 0; }
bool_t no_set_position(xdr_stream*, uint32_t) { return 0; }
char* no_inline(xdr_stream*, uint32_t) { return nullptr; }
}  // namespace
const xdr_ops xdr_free_ops = {no_get_long,     no_put_long, no_get_bytes, no_put_bytes, no_get_position,
                              no_set_position, no_inline,   nullptr,      nullptr};
// Decodes one trial element into scratch memory and compares positions. A trial that fails or
// moves the stream answers false. The stream must be able to return to its starting position.
bool xdr_elements_take_no_bytes(xdr_stream* xdrs, uint32_t elsize, xdrproc_t proc, uint32_t arg) {
    const uint32_t start = xdrs_getpos(xdrs);
    void* scratch = std::calloc(1, elsize != 0 ? elsize : 1);
    if (scratch == nullptr) return false;
    const bool none = proc(xdrs, scratch, arg) != 0 && xdrs_getpos(xdrs) == start;
    // The trial may have allocated nested objects, and this pass releases them before the scratch
    // block itself goes.
    xdr_stream freer{};
    freer.op = XDR_OP_FREE;
    freer.ops = &xdr_free_ops;
    proc(&freer, scratch, arg);
    std::free(scratch);
    // The rewind stands first in the && so that it runs whatever the trial found; the real decode
    // must start again from the same place.
    return xdrs_setpos(xdrs, start) != 0 && none;
}
bool xdr_array_count_fits(xdr_stream* xdrs, uint32_t count, uint64_t elsize, xdrproc_t proc, uint32_t arg) {
    // Each element that takes bytes takes at least one unit of the input.
    if (xdr_decode_room(xdrs, uint64_t{count} * 4)) return true;
    // Nothing in the input pays for elements that take no bytes: eight bytes
    // could otherwise ask for gigabytes and billions of element calls.
    const uint64_t bytes = uint64_t{count} * (elsize != 0 ? elsize : 1);
    // The size cap is tested before the trial, so an oversized claim is turned down without
    // calling proc. The product is held in 64 bits and so cannot wrap at 32 before the comparison.
    return proc != nullptr && bytes <= XDR_EMPTY_ELEMENTS_MAX_BYTES &&
           xdr_elements_take_no_bytes(xdrs, static_cast<uint32_t>(elsize), proc, arg);
}
}  // namespace detail

// Releases what the object holds, not objp itself. The procedure's own result is dropped, so the
// answer is 1 even when it reports failure.
bool_t xdr_free(xdrproc_t proc, void* objp) {
    xdr_stream x{};
    x.op = XDR_OP_FREE;
    x.ops = &detail::xdr_free_ops;
    proc(&x, objp, XDR_NO_LIMIT);
    return 1;
}

}  // namespace ks_rpc
