// A driver request through the agent's end of the channel, as the driver
// sends it: the request record encoded into a channel buffer, served by the
// procedure table, and the reply record decoded (and freed with the holder).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/ns/channel/ns_tavo_request_handler.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/test/view_wire_util.h"
#include "lib/tavo/view_proc.h"

namespace ns_testing {

// A decoded reply record; its texts and buffers go with it.
template <auto Proc, class Reply>
struct Decoded {
    Reply record{};
    uint32_t rpc = 0xffffffffu;
    uint32_t length = 0;  // bytes of the encoded reply

    Decoded() = default;
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    ~Decoded() {
        xdr_stream xdrs{};
        xdrmem_create(&xdrs, nullptr, 0, XDR_OP_FREE);
        Proc(&xdrs, &record);
    }
    tbs_status_t status() const { return record.hdr.status; }
};

inline constexpr uint32_t k_call_header = 28;

// Serves request (encoded by RequestProc) as procedure; the reply lands in
// out, decoded by ReplyProc when the RPC status is 0.
template <auto RequestProc, auto ReplyProc, class Request, class Reply>
void tavo_call(uint32_t procedure, Request request, Decoded<ReplyProc, Reply>* out,
               uint32_t size = KXA_TAVO_BUFFER_SIZE) {
    using view_testing::bytes;
    const bytes record = view_testing::encode<RequestProc>(&request);
    ASSERT_LE(record.size() + k_call_header, size);
    bytes passed(size, 0);
    tavo_wire_put_u32(passed.data(), size);
    tavo_wire_put_u32(passed.data() + 4, k_call_header);
    tavo_wire_put_u32(passed.data() + 8, procedure);
    tavo_wire_put_u32(passed.data() + 12, static_cast<uint32_t>(record.size()));
    tavo_wire_put_u32(passed.data() + 16, size - k_call_header);
    std::copy(record.begin(), record.end(), passed.begin() + k_call_header);
    bytes kept(size, 0);
    ASSERT_TRUE(KXAgent_TAVO_Thread_Win::serve_request(
        passed.data(), k_call_header + static_cast<uint32_t>(record.size()), kept.data(), size));
    out->rpc = tavo_wire_get_u32(kept.data() + 8);
    out->length = tavo_wire_get_u32(kept.data() + 12);
    ASSERT_LE(out->length, size - k_call_header);
    if (out->rpc == VIEW_RPC_SUCCESS) {
        const bytes reply(kept.begin() + k_call_header, kept.begin() + k_call_header + out->length);
        ASSERT_TRUE(view_testing::decode<ReplyProc>(reply, &out->record));
    }
}

}  // namespace ns_testing
