// Fuzzes the agent's end of the driver channel: the input is the buffer a
// channel call returned. Its header words are held to the buffer, the request
// record is decoded by the handler the procedure picks (the unknown-procedure
// and NULL handlers, and a handler that decodes a Readlink request and encodes
// a reply as long as the request asks), and a reply is built in the other
// buffer. A reply must lie inside the buffer. The name-space procedures need
// a started view and its database: their numbers go to the Readlink-shaped
// handler instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/ns/channel/ns_tavo_request_handler.h"
#include "lib/ns/channel/test/ns_tavo_fill_op.h"
#include "lib/tavo/tavo_wire.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KXAgent_TAVO_AbstractOp::set_handler_for_test(KXA_TAVO_FILL_PROC, KXAgent_TAVO_Fill::make);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // A channel buffer is never shorter than its five header words.
    size_t buffer_size = size < KXA_TAVO_HDR_WORDS ? KXA_TAVO_HDR_WORDS : size;
    std::vector<uint8_t> passed(buffer_size, 0);
    std::vector<uint8_t> kept(buffer_size, 0xa5);
    if (size != 0) memcpy(passed.data(), data, size);
    uint32_t procedure = tavo_wire_get_u32(passed.data() + 8);
    if (procedure >= VIEW_PROC_READDIR && procedure <= VIEW_PROC_CHANGE_OID)
        tavo_wire_put_u32(passed.data() + 8, KXA_TAVO_FILL_PROC);
    if (KXAgent_TAVO_Thread_Win::serve_request(passed.data(), kept.data(), static_cast<uint32_t>(buffer_size))) {
        uint64_t header = tavo_wire_get_u32(kept.data() + 4);
        uint64_t reply = tavo_wire_get_u32(kept.data() + 12);
        if (header < KXA_TAVO_HDR_WORDS || header + reply > buffer_size) abort();
    } else if (tavo_wire_get_u32(kept.data() + 4) != 0) {
        abort();
    }
    return 0;
}
