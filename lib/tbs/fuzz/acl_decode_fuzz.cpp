// Fuzzes what ACLs are read from: the two encoded forms and the ACL wire
// records. The first byte picks the decoder; the rest is the input. Whatever
// decodes must encode again and is freed; nothing may crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/tbs_rolemap.h"
#include "lib/tbs/tbs_xdr.h"

namespace {

void drop(void*, const char*) {}

// The decoder and the encoder of one wire record, over a zeroed record.
template <class T>
void wire(bool_t (*proc)(xdr_stream*, T*), const uint8_t* data, size_t size) {
    T value{};
    xdr_stream xdrs;
    xdrmem_create(&xdrs, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), XDR_OP_DECODE);
    if (proc(&xdrs, &value)) {
        std::vector<char> out(size * 4 + 64);
        xdr_stream enc;
        xdrmem_create(&enc, out.data(), static_cast<uint32_t>(out.size()), XDR_OP_ENCODE);
        if (!proc(&enc, &value)) std::abort();
    }
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    proc(&release, &value);
}

void acl_form(const uint8_t* data, size_t size) {
    tbs_acl_h_t acl = nullptr;
    if (tbs_acl_decode(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &acl) == TBS_ST_OK) {
        uint32_t len = 0;
        char* buf = nullptr;
        if (tbs_acl_encode(acl, &len, &buf) != TBS_ST_OK) std::abort();
        stg_free(buf);
    }
    tbs_acl_free(&acl);
}

void sid_acl_form(const uint8_t* data, size_t size) {
    tbs_sid_acl_h_t acl = nullptr;
    if (tbs_sid_acl_decode(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &acl) == TBS_ST_OK &&
        acl->cooked != nullptr) {
        uint32_t len = 0;
        char* buf = nullptr;
        if (tbs_sid_acl_encode(acl, &len, &buf) != TBS_ST_OK) std::abort();
        stg_free(buf);
    }
    tbs_sid_acl_free(&acl);
}

// Fragments append to what came before: two in a row from one input.
void fragments(const uint8_t* data, size_t size) {
    tbs_sid_acl_fragment_t frag{nullptr, 0};
    xdr_stream xdrs;
    xdrmem_create(&xdrs, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), XDR_OP_DECODE);
    if (xdr_tbs_sid_acl_fragment_t(&xdrs, &frag)) xdr_tbs_sid_acl_fragment_t(&xdrs, &frag);
    xdr_stream release{};
    release.op = XDR_OP_FREE;
    xdr_tbs_sid_acl_fragment_t(&release, &frag);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decode message of refused input would drown the fuzzer's own output.
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    for (auto& p : procs) p = drop;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    switch (pick % 8) {
    case 0: acl_form(data, size); break;
    case 1: sid_acl_form(data, size); break;
    case 2: fragments(data, size); break;
    case 3: wire(xdr_tbs_acl_h_t, data, size); break;
    case 4: wire(xdr_tbs_rolemap_acl_p_t, data, size); break;
    case 5: wire(xdr_tbs_acl_generic_child_map_t, data, size); break;
    case 6: wire(xdr_tbs_sid_acl_h_t, data, size); break;
    default: wire(xdr_tbs_sid_acl_id_plain_t, data, size); break;
    }
    return 0;
}
