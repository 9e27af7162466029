// Building decoder cases: a sample's encoding, the decode-and-re-encode check
// and the case itself, for the catalogues of XDR decoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/rpc/test/xdr_cases_util.h"
#include "lib/rpc/xdr.h"
#include "lib/rpc/xdrstg.h"

namespace xdr_cases {

template <class T, auto Fn>
std::vector<uint8_t> encode(T obj) {
    xdr_stream x;
    if (xdrstg_create(&x, 0, XDR_OP_ENCODE) != 0) std::abort();
    if (!Fn(&x, &obj)) {
        std::fprintf(stderr, "sample does not encode\n");
        std::abort();
    }
    std::vector<uint8_t> out(x.base, x.base + xdrs_getpos(&x));
    xdrstg_destroy(&x);
    return out;
}

template <class T, auto Fn>
int decode(const uint8_t* data, size_t size, stream_kind kind) {
    if (size > UINT32_MAX) return 0;  // streams count in 32 bits
    // Room for an odd start; a vector's storage is aligned.
    std::vector<char> buf(size + 1);
    char* at = buf.data() + (kind == kUnaligned ? 1 : 0);
    if (size != 0) std::memcpy(at, data, size);
    xdr_stream x;
    if (kind == kGrowableDecodeBuf)
        xdrstg_create_decode_buf(&x, at, static_cast<uint32_t>(size));  // not destroyed: the buffer is ours
    else
        xdrmem_create(&x, at, static_cast<uint32_t>(size), XDR_OP_DECODE);
    T obj{};
    const int ok = Fn(&x, &obj) ? 1 : 0;
    if (ok) {
        xdr_stream e;
        if (xdrstg_create(&e, 0, XDR_OP_ENCODE) != 0) std::abort();
        if (!Fn(&e, &obj)) {
            std::fprintf(stderr, "a decoded object does not encode back\n");
            std::abort();
        }
        xdrstg_destroy(&e);
    }
    xdr_free(xdr_proc<Fn>, &obj);
    return ok;
}

template <class T, auto Fn>
decoder_case make(const char* name, std::vector<uint8_t> (*sample)()) {
    return decoder_case{name, sample, &decode<T, Fn>};
}

}  // namespace xdr_cases

// A case's sample: the encoding of the given object.
#define SAMPLE(T, Fn, ...) +[]() { return xdr_cases::encode<T, Fn>(__VA_ARGS__); }
