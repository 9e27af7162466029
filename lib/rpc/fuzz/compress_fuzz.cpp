// Fuzzes the codec. First byte even: the rest is expanded as a compressed
// stream. Odd: the rest is compressed, and must expand back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"
#include "lib/rpc/compress.h"

namespace {
void drop(void*, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Bad-format messages for most inputs would drown the fuzzer's own output.
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    for (auto& p : procs) p = drop;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto* body = reinterpret_cast<const char*>(data + 1);
    const auto len = static_cast<uint32_t>(size - 1);
    uint32_t n = 0;
    if (data[0] % 2 == 0) {
        char* out = ks_rpc::compress_uncompress(len, body, &n);
        stg_free(out);
        return 0;
    }
    char* packed = ks_rpc::compress_compress(len, body, &n);
    if (packed == nullptr) std::abort();
    uint32_t back_len = 0;
    char* back = ks_rpc::compress_uncompress(n, packed, &back_len);
    if (back == nullptr || back_len != len || (len != 0 && std::memcmp(back, body, len) != 0)) std::abort();
    stg_free(back);
    stg_free(packed);
    return 0;
}
