// Fuzzes the agent's end of the driver channel: the input is the count of
// bytes a channel call returned (two bytes, little-endian) and the buffer it
// returned them in. Only the bytes the call returned are allocated, so that a
// read of the bytes behind them (the previous reply's) is caught. Their header
// words are held to what arrived and to the buffer, the request record is
// decoded by the handler the procedure picks (the unknown-procedure and NULL
// handlers, and a handler that decodes a Readlink request and encodes a reply
// as long as the request asks), and a reply is built in the other buffer. A
// reply must lie inside the buffer. The name-space procedures need a started
// view and its database: their numbers go to the Readlink-shaped handler
// instead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/ns/channel/ns_tavo_request_handler.h"
#include "lib/ns/channel/test/ns_tavo_fill_op.h"
#include "lib/ns/testing/ns_testing.h"
#include "lib/tavo/tavo_wire.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ns_testing::set_handler_for_test(KXA_TAVO_FILL_PROC, KXAgent_TAVO_Fill::make);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536 + 2) return 0;
    const size_t count = data[0] | size_t{data[1]} << 8;
    data += 2;
    size -= 2;
    // A channel buffer is never shorter than its five header words, and a
    // call never returns more than the buffer holds.
    const size_t buffer_size = std::max<size_t>(size, KXA_TAVO_HDR_WORDS);
    const size_t received = std::min(count, buffer_size);
    std::unique_ptr<uint8_t[]> passed(new uint8_t[received > 0 ? received : 1]());
    memcpy(passed.get(), data, std::min(received, size));
    if (received >= 12) {
        uint32_t procedure = tavo_wire_get_u32(passed.get() + 8);
        if (procedure >= VIEW_PROC_READDIR && procedure <= VIEW_PROC_CHANGE_OID)
            tavo_wire_put_u32(passed.get() + 8, KXA_TAVO_FILL_PROC);
    }
    std::vector<uint8_t> kept(buffer_size, 0xa5);
    if (KXAgent_TAVO_Thread_Win::serve_request(passed.get(), static_cast<uint32_t>(received), kept.data(),
                                               static_cast<uint32_t>(buffer_size))) {
        uint64_t header = tavo_wire_get_u32(kept.data() + 4);
        uint64_t reply = tavo_wire_get_u32(kept.data() + 12);
        if (header < KXA_TAVO_HDR_WORDS || header > received || header + reply > buffer_size) abort();
    } else if (tavo_wire_get_u32(kept.data() + 4) != 0) {
        abort();
    }
    return 0;
}
