// The growable XDR buffer stream.
#include <cerrno>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/thread/stg.h"
#include "lib/rpc/xdr_internal.h"
#include "lib/rpc/xdrstg.h"

namespace ks_rpc {

namespace {

// Grows an encode buffer as values are put. put_long and put_bytes compare remaining with what
// they need, call grow when it falls short, then write at private_data and advance it. The decode
// side borrows the fixed-buffer xdrmem routines, so reads never enlarge anything. All the routines
// here share base, private_data and remaining, whose sum of used and remaining bytes is the
// buffer's size.
constexpr int kMsgOperation = 2;  // "Operation %s: %s\n" of the general table

void print_failure(const char* operation, int code) {
    imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgOperation, operation, imsg_strerror(code));
}

// Makes room for need bytes at the cursor. Small buffers double; large ones
// grow by 4096 bytes, or by what one put needs when that is more.
bool grow(xdr_stream* xdrs, uint32_t need) {
    // The offset is kept because stg_realloc may move the buffer, which would leave the old cursor
    // dangling.
    const uint64_t used = static_cast<uint64_t>(xdrs->private_data - xdrs->base);
    const uint64_t size = used + xdrs->remaining;
    // Callers must have found remaining smaller than need, otherwise this unsigned subtraction
    // wraps.
    const uint64_t shortfall = need - xdrs->remaining;
    uint64_t step = size < 4096 ? size : 4096;
    // With 100 bytes, 98 used, a 4-byte put is short by 2, so the size doubles to 200. With 8192
    // bytes and 10 left, a 5000-byte put is short by 4990, more than 4096, so exactly 4990 are
    // added.
    if (shortfall >= step) step = shortfall;
    if (size + step > UINT32_MAX) return false;  // positions are 32-bit
    void* grown = stg_realloc(xdrs->base, static_cast<size_t>(size + step));
    if (grown == nullptr) {
        print_failure("stg_realloc", errno);
        return false;
    }
    xdrs->base = static_cast<char*>(grown);
    xdrs->private_data = xdrs->base + used;
    xdrs->remaining += static_cast<uint32_t>(step);
    return true;
}

bool_t put_long(xdr_stream* xdrs, const int32_t* value) {
    if (xdrs->remaining < 4 && !grow(xdrs, 4)) return 0;
    detail::store_be32(xdrs->private_data, static_cast<uint32_t>(*value));
    xdrs->private_data += 4;
    xdrs->remaining -= 4;
    return 1;
}

bool_t put_bytes(xdr_stream* xdrs, const void* src, uint32_t len) {
    if (xdrs->remaining < len && !grow(xdrs, len)) return 0;
    // A null pointer is not allowed in memcpy even for zero bytes, so an empty put skips it.
    if (len != 0) std::memcpy(xdrs->private_data, src, len);
    xdrs->private_data += len;
    xdrs->remaining -= len;
    return 1;
}

}  // namespace

namespace detail {
const xdr_ops xdrstg_ops = {
    xdrmem_get_long,       put_long,       xdrmem_get_bytes, put_bytes, xdrmem_get_position, xdrmem_set_position,
    xdrmem_inline_aligned, xdrstg_destroy, nullptr,
};
}  // namespace detail

int xdrstg_create(xdr_stream* xdrs, uint32_t size, int32_t op) {
    char* buf = nullptr;
    xdrs->op = op;
    // Free mode owns no buffer, and xdrstg_destroy relies on the same op value to return early.
    if (op == XDR_OP_FREE) {
        size = 0;
    } else {
        buf = static_cast<char*>(stg_malloc(size));
        if (buf == nullptr) {
            print_failure("stg_malloc", errno);
            return 1;
        }
    }
    xdrs->private_data = buf;
    xdrs->base = buf;
    xdrs->remaining = size;
    xdrs->ops = &detail::xdrstg_ops;
    return 0;
}

int xdrstg_create_decode_buf(xdr_stream* xdrs, char* buf, uint32_t length) {
    xdrs->op = XDR_OP_DECODE;
    xdrs->private_data = buf;
    xdrs->base = buf;
    xdrs->remaining = length;
    xdrs->ops = &detail::xdrstg_ops;
    return 0;
}

void xdrstg_destroy(xdr_stream* xdrs) {
    if (xdrs->op == XDR_OP_FREE) return;
    if (xdrs->base != nullptr) stg_free(xdrs->base);
    // Clearing base makes a second destroy harmless, since it then finds nothing to free.
    xdrs->base = nullptr;
    xdrs->private_data = nullptr;
    xdrs->remaining = 0;
}

}  // namespace ks_rpc
