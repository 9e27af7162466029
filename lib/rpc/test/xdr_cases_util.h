// A catalogue of XDR decoders over memory streams, each with a valid sample
// encoding: the hostile-input tests and the decoder fuzz target share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xdr_cases {

// Stream the input is decoded from.
enum stream_kind { kAligned = 0, kUnaligned = 1, kGrowableDecodeBuf = 2, kStreamKinds = 3 };

struct decoder_case {
    const char* name;
    std::vector<uint8_t> (*sample)();  // a valid encoding
    // Decodes data into a fresh object, encodes back what was decoded (which
    // must succeed), frees the object. 1 decoded, 0 refused.
    int (*decode)(const uint8_t* data, size_t size, stream_kind kind);
};

const std::vector<decoder_case>& all();

}  // namespace xdr_cases
