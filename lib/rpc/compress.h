// The library's dictionary compressor with its bit-oriented stream format:
// version byte 1, the uncompressed length (4 bytes, big-endian), then tokens
// packed most significant bit first.
#pragma once

#include <cstdint>

namespace ks_rpc {

// Compresses length bytes (below 2 GiB). Returns a new stg_malloc buffer that
// the caller frees with stg_free, its size in *out_length; null when the buffer
// cannot be had.
char* compress_compress(uint32_t length, const char* data, uint32_t* out_length);
// Expands a compressed stream of length bytes. Returns a new stg_malloc buffer
// and its size in *out_length; null after printing a message when the stream is
// malformed or the buffer cannot be had.
char* compress_uncompress(uint32_t length, const char* data, uint32_t* out_length);

}  // namespace ks_rpc
