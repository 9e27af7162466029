// One channel buffer through the agent's end of the driver channel: the
// header words held to the buffer, the reply built in the other buffer, and
// the RPC statuses of the procedure table and of a handler's run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/ns/channel/ns_tavo_abstract_op.h"
#include "lib/ns/channel/ns_tavo_request_handler.h"
#include "lib/ns/channel/test/ns_tavo_fill_op.h"
#include "lib/ns/testing/ns_testing.h"
#include "lib/tavo/tavo_wire.h"
#include "lib/tavo/test/view_wire_util.h"

namespace {

using view_testing::bytes;
using view_testing::wire;

constexpr uint32_t k_size = KXA_TAVO_BUFFER_SIZE;
constexpr uint32_t k_header = 28;

uint32_t word(const bytes& b, size_t offset) { return tavo_wire_get_u32(b.data() + offset); }

// A request as the driver lays it into a buffer of size bytes: the five
// words, opaque bytes up to the header length, the record.
bytes request(uint32_t procedure, const bytes& record, uint32_t capacity, uint32_t header = k_header,
              uint32_t size = k_size) {
    bytes b(size, 0);
    tavo_wire_put_u32(b.data(), header + static_cast<uint32_t>(record.size()));
    tavo_wire_put_u32(b.data() + 4, header);
    tavo_wire_put_u32(b.data() + 8, procedure);
    tavo_wire_put_u32(b.data() + 12, static_cast<uint32_t>(record.size()));
    tavo_wire_put_u32(b.data() + 16, capacity);
    for (uint32_t i = 20; i < header && i < size; ++i) b[i] = static_cast<uint8_t>(0xc0 + i);
    for (size_t i = 0; i < record.size() && header + i < size; ++i) b[header + i] = record[i];
    return b;
}

// A Readlink request record asking for n bytes, with transaction id xid.
bytes readlink(uint32_t n, uint32_t xid = 77) {
    view_hdr_req_t hdr = view_testing::sample_hdr_req();
    hdr.xid = xid;
    return wire().hdr_req(hdr).fh(view_testing::sample_fh(3)).u32(n).b;
}

struct Reply {
    bool sent;
    bytes buffer;
};

// Serves the buffer passed, of which the channel call returned received bytes
// (all of them when not given).
Reply serve(const bytes& passed, uint32_t received = UINT32_MAX) {
    const uint32_t size = static_cast<uint32_t>(passed.size());
    Reply r{false, bytes(passed.size(), 0xee)};
    r.sent = KXAgent_TAVO_Thread_Win::serve_request(passed.data(), std::min(received, size), r.buffer.data(), size);
    return r;
}

class TavoChannel : public ::testing::Test {
protected:
    void SetUp() override { ns_testing::set_handler_for_test(KXA_TAVO_FILL_PROC, KXAgent_TAVO_Fill::make); }
    void TearDown() override { ns_testing::set_handler_for_test(KXA_TAVO_FILL_PROC, nullptr); }
};

TEST_F(TavoChannel, TheTableAnswersNullAndUnknownProcedures) {
    view_hdr_req_t hdr = view_testing::sample_hdr_req();
    bytes header_only = wire().hdr_req(hdr).b;
    struct {
        uint32_t procedure;
        bytes record;
        uint32_t rpc;
    } cases[] = {
        {VIEW_PROC_NULL, {}, VIEW_RPC_SUCCESS},    {VIEW_PROC_NULL, bytes{1, 2, 3}, VIEW_RPC_SUCCESS},  // not decoded
        {1, header_only, VIEW_RPC_PROC_UNAVAIL},   {200, header_only, VIEW_RPC_PROC_UNAVAIL},
        {200, bytes{1, 2}, VIEW_RPC_PROC_UNAVAIL},  // also when the header does not decode
        {2, readlink(4), VIEW_RPC_PROC_UNAVAIL},    // a whole record for an unknown number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.procedure);
        Reply r = serve(request(c.procedure, c.record, 100));
        ASSERT_TRUE(r.sent);
        EXPECT_EQ(word(r.buffer, 8), c.rpc);
        EXPECT_EQ(word(r.buffer, 12), 0u);
    }
}

TEST_F(TavoChannel, TheReplyEchoesTheHeaderAndCarriesTheRecord) {
    for (uint32_t header : {uint32_t{20}, k_header, uint32_t{21}, uint32_t{64}}) {
        SCOPED_TRACE(header);
        bytes passed = request(KXA_TAVO_FILL_PROC, readlink(4), 500, header);
        Reply r = serve(passed);
        ASSERT_TRUE(r.sent);
        // Size word, header length, capacity and the opaque bytes come back.
        EXPECT_EQ(bytes(r.buffer.begin(), r.buffer.begin() + 8), bytes(passed.begin(), passed.begin() + 8));
        EXPECT_EQ(bytes(r.buffer.begin() + 16, r.buffer.begin() + header),
                  bytes(passed.begin() + 16, passed.begin() + header));
        EXPECT_EQ(word(r.buffer, 8), VIEW_RPC_SUCCESS);
        bytes expected = wire().u32(77).i32(0).u32(4).pname("ffff").b;
        ASSERT_EQ(word(r.buffer, 12), expected.size());
        EXPECT_EQ(bytes(r.buffer.begin() + header, r.buffer.begin() + header + expected.size()), expected);
    }
}

TEST_F(TavoChannel, ARecordCutShortGetsStatusFourAndTheRecordStatus1001) {
    bytes whole = readlink(8, 91);
    // The header decodes, the rest does not: the reply still names the xid,
    // and carries no body after status 1001.
    bytes cut(whole.begin(), whole.end() - 4);
    Reply r = serve(request(KXA_TAVO_FILL_PROC, cut, 500));
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(word(r.buffer, 8), VIEW_RPC_GARBAGE_ARGS);
    bytes expected = wire().u32(91).i32(1001).b;
    ASSERT_EQ(word(r.buffer, 12), expected.size());
    EXPECT_EQ(bytes(r.buffer.begin() + k_header, r.buffer.begin() + k_header + expected.size()), expected);

    // A header that does not decode gives xid 0.
    Reply none = serve(request(KXA_TAVO_FILL_PROC, bytes{0, 0, 0}, 500));
    EXPECT_EQ(word(none.buffer, 8), VIEW_RPC_GARBAGE_ARGS);
    EXPECT_EQ(word(none.buffer, k_header), 0u);
}

TEST_F(TavoChannel, AReplyBeyondTheCapacityGetsStatusFive) {
    const uint32_t needed = KXAgent_TAVO_Fill::reply_size(10);
    struct {
        uint32_t capacity;
        uint32_t rpc;
    } cases[] = {{0, VIEW_RPC_SYSTEM_ERR}, {needed - 1, VIEW_RPC_SYSTEM_ERR}, {needed, VIEW_RPC_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        Reply r = serve(request(KXA_TAVO_FILL_PROC, readlink(10), c.capacity));
        EXPECT_EQ(word(r.buffer, 8), c.rpc);
        // What was written before the failure counts, never more than the capacity.
        EXPECT_LE(word(r.buffer, 12), c.capacity);
    }
    // NULL and unknown procedures write nothing, so a capacity of 0 is enough.
    EXPECT_EQ(word(serve(request(VIEW_PROC_NULL, {}, 0)).buffer, 8), VIEW_RPC_SUCCESS);
    EXPECT_EQ(word(serve(request(300, readlink(1), 0)).buffer, 8), VIEW_RPC_PROC_UNAVAIL);
}

TEST_F(TavoChannel, TheCapacityIsCutToTheBufferLessTheHeader) {
    // The driver claims room for any reply; the buffer has size - 28 bytes.
    constexpr uint32_t size = 512;
    const uint32_t room = size - k_header;
    for (uint32_t n : {room - 16, room - 15, 100000u}) {
        SCOPED_TRACE(n);
        Reply r = serve(request(KXA_TAVO_FILL_PROC, readlink(n), 0xffffffffu, k_header, size));
        ASSERT_TRUE(r.sent);
        EXPECT_EQ(word(r.buffer, 8), KXAgent_TAVO_Fill::reply_size(n) <= room ? VIEW_RPC_SUCCESS : VIEW_RPC_SYSTEM_ERR);
        EXPECT_LE(word(r.buffer, 12), room);
    }
}

TEST_F(TavoChannel, ARequestIsReadFromTheBytesReceivedOnly) {
    // The whole request lies in the buffer, as the record of an earlier
    // request does behind a shorter one: only what the call returned counts.
    const bytes record = readlink(4, 31);
    const bytes passed = request(KXA_TAVO_FILL_PROC, record, 500);
    const uint32_t whole = k_header + static_cast<uint32_t>(record.size());
    struct {
        uint32_t received;
        bool sent;
        uint32_t rpc;
    } cases[] = {
        {whole, true, VIEW_RPC_SUCCESS},         {whole - 1, true, VIEW_RPC_GARBAGE_ARGS},
        {k_header, true, VIEW_RPC_GARBAGE_ARGS}, {k_header - 1, false, 0},  // the opaque header is cut
        {KXA_TAVO_HDR_WORDS - 1, false, 0},      {0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        Reply r = serve(passed, c.received);
        ASSERT_EQ(r.sent, c.sent);
        if (!c.sent) {
            EXPECT_EQ(word(r.buffer, 4), 0u);
            continue;
        }
        EXPECT_EQ(word(r.buffer, 8), c.rpc);
        if (c.rpc != VIEW_RPC_SUCCESS) {
            EXPECT_EQ(word(r.buffer, 12), 0u);
        }
    }
    // A count beyond the buffer (no channel returns one) counts as the buffer.
    bytes kept(passed.size(), 0);
    EXPECT_TRUE(KXAgent_TAVO_Thread_Win::serve_request(passed.data(), UINT32_MAX, kept.data(),
                                                       static_cast<uint32_t>(passed.size())));
    EXPECT_EQ(word(kept, 8), VIEW_RPC_SUCCESS);
}

TEST_F(TavoChannel, HeaderOrRecordBeyondTheBufferIsRefused) {
    constexpr uint32_t size = 64;
    // No header to echo: no reply at all, and the buffer passed next is empty.
    for (uint32_t header : {uint32_t{0}, uint32_t{19}, size + 1, 0xffffffffu}) {
        SCOPED_TRACE(header);
        Reply r = serve(request(VIEW_PROC_NULL, {}, 10, header, size));
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(word(r.buffer, 4), 0u);
    }
    // A header that fills the buffer exactly is served.
    Reply full = serve(request(VIEW_PROC_NULL, {}, 10, size, size));
    EXPECT_TRUE(full.sent);
    EXPECT_EQ(word(full.buffer, 8), VIEW_RPC_SUCCESS);

    // A record beyond the buffer: refused with status 4, nothing decoded.
    for (uint32_t length : {size - k_header + 1, 0xffffffffu}) {
        SCOPED_TRACE(length);
        bytes passed = request(KXA_TAVO_FILL_PROC, {}, 10, k_header, size);
        tavo_wire_put_u32(passed.data() + 12, length);
        Reply r = serve(passed);
        ASSERT_TRUE(r.sent);
        EXPECT_EQ(word(r.buffer, 4), k_header);
        EXPECT_EQ(word(r.buffer, 8), VIEW_RPC_GARBAGE_ARGS);
        EXPECT_EQ(word(r.buffer, 12), 0u);
    }
}

}  // namespace
