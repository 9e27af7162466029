// The memory stream over a caller's buffer, and the RPC runtime's warnings.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "lib/rpc/xdr.h"
#include "lib/rpc/xdr_internal.h"

namespace ks_rpc {
namespace detail {

// Every operation checks the room first, so a failing one changes nothing.

bool_t xdrmem_get_long(xdr_stream* xdrs, int32_t* value) {
    if (xdrs->remaining < 4) return 0;
    *value = static_cast<int32_t>(load_be32(xdrs->private_data));
    xdrs->private_data += 4;
    xdrs->remaining -= 4;
    return 1;
}

static bool_t xdrmem_put_long(xdr_stream* xdrs, const int32_t* value) {
    if (xdrs->remaining < 4) return 0;
    store_be32(xdrs->private_data, static_cast<uint32_t>(*value));
    xdrs->private_data += 4;
    xdrs->remaining -= 4;
    return 1;
}

bool_t xdrmem_get_bytes(xdr_stream* xdrs, void* dest, uint32_t len) {
    if (xdrs->remaining < len) return 0;
    if (len != 0) std::memcpy(dest, xdrs->private_data, len);
    xdrs->private_data += len;
    xdrs->remaining -= len;
    return 1;
}

static bool_t xdrmem_put_bytes(xdr_stream* xdrs, const void* src, uint32_t len) {
    if (xdrs->remaining < len) return 0;
    if (len != 0) std::memcpy(xdrs->private_data, src, len);
    xdrs->private_data += len;
    xdrs->remaining -= len;
    return 1;
}

uint32_t xdrmem_get_position(xdr_stream* xdrs) { return static_cast<uint32_t>(xdrs->private_data - xdrs->base); }

bool_t xdrmem_set_position(xdr_stream* xdrs, uint32_t pos) {
    // Offsets, not pointers: a position past the end must not form an address.
    const uint64_t end = static_cast<uint64_t>(xdrs->private_data - xdrs->base) + xdrs->remaining;
    if (pos > end) return 0;
    xdrs->private_data = xdrs->base + pos;
    xdrs->remaining = static_cast<uint32_t>(end - pos);
    return 1;
}

char* xdrmem_inline_aligned(xdr_stream* xdrs, uint32_t len) {
    if (xdrs->remaining < len) return nullptr;
    char* at = xdrs->private_data;
    xdrs->private_data += len;
    xdrs->remaining -= len;
    return at;
}

static char* xdrmem_inline_unaligned(xdr_stream*, uint32_t) { return nullptr; }

static void xdrmem_destroy(xdr_stream*) {}

// The two tables differ only in inline access; loads and stores go through
// memcpy in both, so an odd buffer address is never dereferenced as a word.
const xdr_ops xdrmem_ops_aligned = {
    xdrmem_get_long,     xdrmem_put_long,       xdrmem_get_bytes, xdrmem_put_bytes, xdrmem_get_position,
    xdrmem_set_position, xdrmem_inline_aligned, xdrmem_destroy,   nullptr,
};

const xdr_ops xdrmem_ops_unaligned = {
    xdrmem_get_long,     xdrmem_put_long,         xdrmem_get_bytes, xdrmem_put_bytes, xdrmem_get_position,
    xdrmem_set_position, xdrmem_inline_unaligned, xdrmem_destroy,   nullptr,
};

}  // namespace detail

void xdrmem_create(xdr_stream* xdrs, void* buf, uint32_t size, int32_t op) {
    xdrs->op = op;
    xdrs->ops =
        (reinterpret_cast<uintptr_t>(buf) % 4 == 0) ? &detail::xdrmem_ops_aligned : &detail::xdrmem_ops_unaligned;
    xdrs->private_data = static_cast<char*>(buf);
    xdrs->base = static_cast<char*>(buf);
    xdrs->remaining = size;
}

namespace {

// One write per line so that lines of several threads do not interleave.
void write_line(std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

void ks_rpc_warnx(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    write_line(std::move(text));
}

void ks_rpc_warn(const char* format, ...) {
    const int code = errno;  // before formatting can change it
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    char buf[256];
    text += ':';
    text += strerror_r(code, buf, sizeof buf);
    write_line(std::move(text));
}

}  // namespace ks_rpc
