// Fuzzes every decoder of the catalogue over memory streams. The first byte
// picks the decoder and the stream kind; the rest is the input. A decoded
// object must encode back and free without a leak.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/rpc/test/xdr_cases_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& cases = xdr_cases::all();
    const size_t pick = data[0] % cases.size();
    const auto kind = static_cast<xdr_cases::stream_kind>((data[0] / cases.size()) % xdr_cases::kStreamKinds);
    cases[pick].decode(data + 1, size - 1, kind);
    return 0;
}
