// Fuzzes the record-marking stream as a server connection reads it: the
// first byte picks the mode (blocking or collecting) and how many bytes each
// read hands out; the rest is what the peer sent. Every record is read as a
// call followed by a string, byte and array argument; nothing may crash,
// leak, or allocate for a length the record does not carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/xdr_rec.h"

namespace {

struct input {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t chunk;
};

int read_input(void* h, char* buf, int len) {
    auto* in = static_cast<input*>(h);
    const size_t n = std::min({in->size - in->pos, static_cast<size_t>(len), in->chunk});
    if (n == 0) return -1;
    std::memcpy(buf, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

int write_nothing(void*, char*, int len) { return len; }

void decode_call(xdr_stream* x) {
    char cred[KS_MAX_AUTH_BYTES];
    char verf[KS_MAX_AUTH_BYTES];
    rpc_msg msg{};
    msg.call.cred.body = cred;
    msg.call.verf.body = verf;
    x->op = XDR_OP_DECODE;
    if (!xdr_ks_callmsg(x, &msg)) return;
    char* s = nullptr;
    char* b = nullptr;
    uint32_t blen = 0;
    int32_t* a = nullptr;
    uint32_t alen = 0;
    if (xdr_wrapstring(x, &s) && xdr_bytes(x, &b, &blen, XDR_NO_LIMIT)) {
        xdr_array(x, reinterpret_cast<void**>(&a), &alen, XDR_NO_LIMIT, sizeof(int32_t), xdr_proc<xdr_int>);
    }
    xdr_free(xdr_proc<xdr_wrapstring>, &s);
    std::free(b);
    std::free(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool collecting = (data[0] & 0x80) != 0;
    input in{data + 1, size - 1, 0, static_cast<size_t>(data[0] & 0x7F) + 1};
    xdr_stream x;
    ks_xdrrec_create(&x, 0, 0, &in, read_input, write_nothing);
    if (x.ops == nullptr) return 0;
    if (collecting) {
        ks_xdrrec_setnonblock(&x, 1 << 16);
        for (int rounds = 0; rounds < 1000; ++rounds) {
            int32_t stat = KS_XPRT_IDLE;
            if (ks_xdrrec_getrec(&x, &stat, 0)) {
                decode_call(&x);
            } else if (stat != KS_XPRT_MOREREQS) {
                break;
            }
        }
    } else {
        for (int rounds = 0; rounds < 1000 && in.pos < in.size; ++rounds) {
            if (!ks_xdrrec_skiprecord(&x)) break;
            decode_call(&x);
        }
    }
    xdrs_destroy(&x);
    return 0;
}
