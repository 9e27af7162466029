// Fuzzes the decoders of the view-protocol requests, the records the agent
// reads from the driver. The first byte picks the request record and whether
// the stream sits at an aligned address (contiguous windows) or not (unit by
// unit); the rest is the input. A decoded request must encode again, and every
// decode, failed or not, is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/tavo/xdr_view.h"

namespace {

struct decoder {
    xdrproc_t proc;
    size_t size;
};

template <auto Proc, class T>
constexpr decoder entry() {
    return decoder{xdr_proc<Proc>, sizeof(T)};
}

// In the order of the seeds' first bytes (fuzz/seeds/view_req_fuzz).
const decoder kDecoders[] = {
    entry<xdr_view_null_req_t, view_null_req_t>(),
    entry<xdr_view_getattr_req_t, view_getattr_req_t>(),
    entry<xdr_view_dir_req_t, view_dir_req_t>(),
    entry<xdr_view_lookup_req_t, view_lookup_req_t>(),
    entry<xdr_view_replica_root_req_t, view_replica_root_req_t>(),
    entry<xdr_view_setattr_req_t, view_setattr_req_t>(),
    entry<xdr_view_readlink_req_t, view_readlink_req_t>(),
    entry<xdr_view_create_req_t, view_create_req_t>(),
    entry<xdr_view_mkdir_req_t, view_mkdir_req_t>(),
    entry<xdr_view_symlink_req_t, view_symlink_req_t>(),
    entry<xdr_view_link_req_t, view_link_req_t>(),
    entry<xdr_view_rename_req_t, view_rename_req_t>(),
    entry<xdr_view_readdir_req_t, view_readdir_req_t>(),
    entry<xdr_view_readdir_ext_req_t, view_readdir_ext_req_t>(),
    entry<xdr_view_invalidate_req_t, view_invalidate_req_t>(),
    entry<xdr_view_change_mtype_req_t, view_change_mtype_req_t>(),
    entry<xdr_view_change_oid_req_t, view_change_oid_req_t>(),
    entry<xdr_view_gpath_req_t, view_gpath_req_t>(),
    entry<xdr_view_getprop_req_t, view_getprop_req_t>(),
};

constexpr size_t kCount = sizeof kDecoders / sizeof kDecoders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const decoder& d = kDecoders[data[0] % kCount];
    const bool aligned = (data[0] / kCount) % 2 == 0;

    // The input at an 8-aligned address, or one byte past it.
    std::vector<uint64_t> in_space(size / 8 + 2);
    char* in = reinterpret_cast<char*>(in_space.data()) + (aligned ? 0 : 1);
    if (size > 1) std::memcpy(in, data + 1, size - 1);

    std::vector<uint64_t> record((d.size + 7) / 8, 0);
    xdr_stream x{};
    xdrmem_create(&x, in, static_cast<uint32_t>(size - 1), XDR_OP_DECODE);
    const bool decoded = d.proc(&x, record.data(), XDR_NO_LIMIT);
    if (decoded) {
        std::vector<uint64_t> out(65536 / 8 + 64);
        xdr_stream e{};
        xdrmem_create(&e, out.data(), static_cast<uint32_t>(out.size() * 8), XDR_OP_ENCODE);
        if (!d.proc(&e, record.data(), XDR_NO_LIMIT)) std::abort();
    }
    xdr_free(d.proc, record.data());
    return 0;
}
