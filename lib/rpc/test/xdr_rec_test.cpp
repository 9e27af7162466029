/*
 * Exercises record-marked XDR streams over an in-memory connection, so fragment headers, read
 * sizes and write boundaries can be checked exactly. A test either fills `conn::in` with wire
 * bytes or inspects `conn::writes`, and sets the stream's direction itself before it encodes or
 * decodes. Blocking reads open each record with ks_xdrrec_skiprecord; non-blocking ones call
 * ks_xdrrec_getrec until it returns true, and only then decode. The connection also samples heap
 * use at each read, which lets a test bound what an announced length makes the decoder allocate.
 */
#include "lib/rpc/xdr_rec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rpc/test/svc_test_util.h"

namespace {

using svc_test::bytes;
using svc_test::cat;
using svc_test::units;

// A connection in memory: what the stream reads comes from `in`, at most
// `chunk` bytes a read; what it writes lands in `writes`, one entry a write.
struct conn {
    bytes in;
    // An index rather than an iterator, so a test can append to `in` between calls without
    // invalidating it.
    size_t pos = 0;
    size_t chunk = SIZE_MAX;
    bool would_block_at_end = false;  // non-blocking peer: 0 instead of end
    std::vector<bytes> writes;
    size_t peak_heap = 0;  // the heap in use, seen at each read

    static int read(void* h, char* buf, int len) {
        auto* c = static_cast<conn*>(h);
        // Sampled on entry, so memory taken for a read is counted even if it is released before
        // the decoder returns.
        c->peak_heap = std::max(c->peak_heap, svc_test::heap_in_use());
        const size_t left = c->in.size() - c->pos;
        if (left == 0) return c->would_block_at_end ? 0 : -1;
        // With 20 bytes left, a 4000-byte request and a chunk of 3, this hands out 3.
        const size_t n = std::min({left, static_cast<size_t>(len), c->chunk});
        std::memcpy(buf, c->in.data() + c->pos, n);
        c->pos += n;
        return static_cast<int>(n);
    }
    // Takes the whole buffer in one go, so a short write never occurs here. The bytes are copied,
    // and one entry stands for one call.
    static int write(void* h, char* buf, int len) {
        auto* c = static_cast<conn*>(h);
        c->writes.emplace_back(buf, buf + len);
        return len;
    }
};

// The stream is given the address of `c`, so a rec must stay where it was built. The destructor
// body runs before the members go, so the connection is still alive during xdrs_destroy.
struct rec {
    xdr_stream x{};
    conn c;
    rec(uint32_t sendsize, uint32_t recvsize) { ks_xdrrec_create(&x, sendsize, recvsize, &c, conn::read, conn::write); }
    ~rec() { xdrs_destroy(&x); }
};

// The top bit marks the last fragment of a record and the low 31 bits hold its length: frag(10,
// true) is 80 00 00 0A. A length of 2^31 or more would spill into the flag.
bytes frag(uint32_t len, bool last) { return units({(last ? 0x80000000u : 0u) | len}); }

TEST(XdrRecWrite, TenByteRecordIsOneLastFragment) {
    rec r(4000, 4000);
    r.x.op = XDR_OP_ENCODE;
    char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(r.x.ops->put_bytes(&r.x, data, 10));
    ASSERT_TRUE(ks_xdrrec_endofrecord(&r.x, 1));
    ASSERT_EQ(r.c.writes.size(), 1u);
    EXPECT_EQ(r.c.writes[0], (bytes{0x80, 0, 0, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(XdrRecWrite, AFullBufferGoesOutAsANonLastFragment) {
    rec r(100, 100);
    r.x.op = XDR_OP_ENCODE;
    bytes data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(r.x.ops->put_bytes(&r.x, data.data(), 200));
    ASSERT_GE(r.c.writes.size(), 1u);
    // A 100-byte send buffer holds the 4-byte header and 96 data bytes. 200 bytes cannot fit, so
    // the first write happens inside put_bytes, while the record is still open and its last bit
    // therefore clear.
    EXPECT_EQ(r.c.writes[0].size(), 100u);
    EXPECT_EQ(bytes(r.c.writes[0].begin(), r.c.writes[0].begin() + 4), frag(96, false));
    ASSERT_TRUE(ks_xdrrec_endofrecord(&r.x, 1));
    // Read back by a second stream: the 200 bytes, and nothing after them.
    rec back(100, 100);
    // Joining the writes drops their boundaries, so the reader has the headers alone to go by.
    for (const bytes& w : r.c.writes) back.c.in.insert(back.c.in.end(), w.begin(), w.end());
    back.x.op = XDR_OP_DECODE;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&back.x));
    bytes got(200);
    ASSERT_TRUE(back.x.ops->get_bytes(&back.x, got.data(), 200));
    EXPECT_EQ(got, data);
    char more;
    EXPECT_FALSE(back.x.ops->get_bytes(&back.x, &more, 1));
}

TEST(XdrRecWrite, RecordsShareASendUntilOneIsSentNow) {
    rec r(4000, 4000);
    r.x.op = XDR_OP_ENCODE;
    int32_t v = 7;
    ASSERT_TRUE(xdr_int(&r.x, &v));
    // With 0 the record is closed, header included, but stays in the buffer. The later call with 1
    // sends both: 2 x (4 header + 4 data) = 16 bytes in a single write.
    ASSERT_TRUE(ks_xdrrec_endofrecord(&r.x, 0));
    EXPECT_TRUE(r.c.writes.empty());
    ASSERT_TRUE(xdr_int(&r.x, &v));
    ASSERT_TRUE(ks_xdrrec_endofrecord(&r.x, 1));
    ASSERT_EQ(r.c.writes.size(), 1u);
    EXPECT_EQ(r.c.writes[0], cat({frag(4, true), units({7}), frag(4, true), units({7})}));
}

TEST(XdrRecRead, UnitsAcrossFragmentsAndNothingPastTheLast) {
    rec r(4000, 4000);
    // The 12 data bytes are split 6 and 6, so the second unit straddles the header: 00 00 ends one
    // fragment and 00 02 starts the next. Reads of 3 bytes split the headers as well.
    r.c.in = cat({frag(6, false), units({1}), bytes{0, 0}, frag(6, true), bytes{0, 2}, units({3})});
    r.c.chunk = 3;  // the connection hands out a few bytes at a time
    r.x.op = XDR_OP_DECODE;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&r.x));
    uint32_t a, b, c;
    ASSERT_TRUE(xdr_u_int(&r.x, &a));
    ASSERT_TRUE(xdr_u_int(&r.x, &b));
    ASSERT_TRUE(xdr_u_int(&r.x, &c));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_FALSE(xdr_u_int(&r.x, &a));
    EXPECT_TRUE(ks_xdrrec_eof(&r.x));
}

TEST(XdrRecRead, SkipRecordMovesToTheNextAndEofSeesWhatIsLeft) {
    rec r(4000, 4000);
    r.c.in = cat({frag(8, true), units({1, 2}), frag(4, true), units({9})});
    r.x.op = XDR_OP_DECODE;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&r.x));
    uint32_t v;
    ASSERT_TRUE(xdr_u_int(&r.x, &v));
    EXPECT_FALSE(ks_xdrrec_eof(&r.x));  // the second record is buffered
    // The unread unit 2 of the first record is dropped, which is why the next value is 9.
    ASSERT_TRUE(ks_xdrrec_skiprecord(&r.x));
    ASSERT_TRUE(xdr_u_int(&r.x, &v));
    EXPECT_EQ(v, 9u);
    EXPECT_TRUE(ks_xdrrec_eof(&r.x));
}

TEST(XdrRecRead, AHeaderOfZeroFailsInBothModes) {
    rec blocking(4000, 4000);
    // A non-last fragment of length zero. Skipping to the record succeeds and the failure shows up
    // at the first unit; the 1 behind the header must not be reached.
    blocking.c.in = cat({units({0}), units({1})});
    blocking.x.op = XDR_OP_DECODE;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&blocking.x));
    uint32_t v;
    EXPECT_FALSE(xdr_u_int(&blocking.x, &v));

    rec nonblocking(4000, 4000);
    ks_xdrrec_setnonblock(&nonblocking.x, 0);
    // The same empty fragment, this time with the last bit set. Here it is already the collecting
    // call that fails.
    nonblocking.c.in = cat({units({0x80000000u}), units({1})});
    int32_t stat = -1;
    EXPECT_FALSE(ks_xdrrec_getrec(&nonblocking.x, &stat, 1));
    EXPECT_EQ(stat, KS_XPRT_DIED);
}

TEST(XdrRecCollect, AHeaderInTwoPiecesThenTheFragment) {
    rec r(4000, 4000);
    ks_xdrrec_setnonblock(&r.x, 0);
    r.c.would_block_at_end = true;
    const bytes whole = cat({frag(8, true), units({5, 6})});
    int32_t stat = -1;
    // Half of the 4-byte header. The three calls below see 2, then 4, then all 12 bytes of the
    // record.
    r.c.in.assign(whole.begin(), whole.begin() + 2);
    EXPECT_FALSE(ks_xdrrec_getrec(&r.x, &stat, 1));
    EXPECT_EQ(stat, KS_XPRT_MOREREQS);
    r.c.in.insert(r.c.in.end(), whole.begin() + 2, whole.begin() + 4);
    EXPECT_FALSE(ks_xdrrec_getrec(&r.x, &stat, 1));  // the header, but no data yet
    EXPECT_EQ(stat, KS_XPRT_IDLE);
    r.c.in.insert(r.c.in.end(), whole.begin() + 4, whole.end());
    ASSERT_TRUE(ks_xdrrec_getrec(&r.x, &stat, 1));
    // The same status came with the false return above, so only the return value tells a whole
    // record from a partial one.
    EXPECT_EQ(stat, KS_XPRT_MOREREQS);
    r.x.op = XDR_OP_DECODE;
    uint32_t a, b;
    ASSERT_TRUE(xdr_u_int(&r.x, &a));
    ASSERT_TRUE(xdr_u_int(&r.x, &b));
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
    EXPECT_FALSE(xdr_u_int(&r.x, &a));  // a collected record ends where it ends
}

TEST(XdrRecCollect, SeveralFragmentsMakeOneRecord) {
    rec r(4000, 4000);
    ks_xdrrec_setnonblock(&r.x, 100);
    r.c.would_block_at_end = true;
    r.c.in = cat({frag(4, false), units({1}), frag(4, true), units({2})});
    int32_t stat = -1;
    // One call takes in one fragment, even though the second is already waiting. A caller has to
    // call again on MOREREQS.
    EXPECT_FALSE(ks_xdrrec_getrec(&r.x, &stat, 1));
    EXPECT_EQ(stat, KS_XPRT_MOREREQS);
    ASSERT_TRUE(ks_xdrrec_getrec(&r.x, &stat, 1));
    r.x.op = XDR_OP_DECODE;
    uint32_t a, b;
    ASSERT_TRUE(xdr_u_int(&r.x, &a) && xdr_u_int(&r.x, &b));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
}

TEST(XdrRecCollect, OverTheMaximumRecordSizeIsDead) {
    struct tc {
        const char* name;
        bytes input;
    };
    // The maximum is 100. The first case fails on its header alone, as no data follows; in the
    // second each fragment fits, but 60 + 60 = 120 does not.
    const tc cases[] = {
        {"one fragment over", cat({frag(101, true)})},
        {"fragments adding up over", cat({frag(60, false), bytes(60), frag(60, true)})},
    };
    for (const tc& c : cases) {
        rec r(4000, 4000);
        ks_xdrrec_setnonblock(&r.x, 100);
        r.c.would_block_at_end = true;
        r.c.in = c.input;
        int32_t stat = -1;
        bool got = false;
        // A call may stop after one fragment, so the loop allows several before the stream has to
        // report its death.
        for (int i = 0; i < 4 && stat != KS_XPRT_DIED; ++i) got = ks_xdrrec_getrec(&r.x, &stat, 1);
        EXPECT_FALSE(got) << c.name;
        EXPECT_EQ(stat, KS_XPRT_DIED) << c.name;
    }
}

TEST(XdrRecCollect, EndOfStreamWhenDataWasExpectedIsDead) {
    rec r(4000, 4000);
    ks_xdrrec_setnonblock(&r.x, 0);
    r.c.would_block_at_end = true;
    int32_t stat = -1;
    // The last argument says whether data is expected: with 1 an empty read means the peer is
    // gone, with 0 the stream is merely idle.
    EXPECT_FALSE(ks_xdrrec_getrec(&r.x, &stat, 1));
    EXPECT_EQ(stat, KS_XPRT_DIED);
    EXPECT_FALSE(ks_xdrrec_getrec(&r.x, &stat, 0));
    EXPECT_EQ(stat, KS_XPRT_IDLE);
}

// A record that announces a 2 GiB string is refused before anything of that
// size is allocated, whether it ends at once or goes on for a while.
TEST(XdrRecHostile, AnnouncedLengthIsAllocatedOnlyAsItsBytesArrive) {
    struct tc {
        const char* name;
        bool nonblocking;
        size_t carried;  // bytes of the string actually sent
    };
    const tc cases[] = {
        {"blocking, record ends", false, 4}, {"blocking, 1 MiB sent", false, 1 << 20}, {"collected record", true, 4}};
    for (const tc& c : cases) {
        rec r(4000, 4000);
        // Only the string's length lies. The fragment header below gives the true size of the
        // body.
        bytes body = units({0x80000000u});
        body.resize(4 + c.carried, 'a');
        r.c.in = cat({frag(static_cast<uint32_t>(body.size()), true), body});
        r.x.op = XDR_OP_DECODE;
        if (c.nonblocking) {
            // A 2 MiB maximum lets the 8-byte record through, so the refusal has to come from the
            // string decoder.
            ks_xdrrec_setnonblock(&r.x, 2 << 20);
            int32_t stat;
            ASSERT_TRUE(ks_xdrrec_getrec(&r.x, &stat, 1)) << c.name;
        } else {
            ASSERT_TRUE(ks_xdrrec_skiprecord(&r.x));
        }
        // Taken once the record is open, so the input and the stream's own buffers are part of the
        // baseline.
        const size_t before = svc_test::heap_in_use();
        char* s = nullptr;
        EXPECT_FALSE(xdr_string(&r.x, &s, XDR_NO_LIMIT)) << c.name;
        EXPECT_EQ(s, nullptr) << c.name;
        const size_t peak = std::max(r.c.peak_heap, svc_test::heap_in_use());
        // 16 MiB leaves room for a buffer growing with the 1 MiB that is sent, yet lies far below
        // the announced 2 GiB.
        EXPECT_LT(peak, before + (16u << 20)) << c.name;
    }
}

// What a decoder legitimately announces is read across fragments, refills and
// buffer growth, and comes out whole.
TEST(XdrRecRead, LargeAnnouncedItemsAcrossManyFragments) {
    std::string text(300000, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    bytes body = svc_test::xdr_string_bytes(text);
    const bytes tail = units({0xABCD});
    body.insert(body.end(), tail.begin(), tail.end());
    // Fragments of 1000 bytes, the last one shorter.
    bytes wire;
    // 4 + 300000 + 4 = 300008 bytes make 301 fragments. The last carries 8: the final four letters
    // and the trailing unit.
    for (size_t off = 0; off < body.size(); off += 1000) {
        const size_t n = std::min<size_t>(1000, body.size() - off);
        const bytes h = frag(static_cast<uint32_t>(n), off + n == body.size());
        wire.insert(wire.end(), h.begin(), h.end());
        wire.insert(wire.end(), body.begin() + static_cast<long>(off), body.begin() + static_cast<long>(off + n));
    }
    rec r(4000, 4000);
    r.c.in = wire;
    // 777 does not divide the 1004 bytes of a fragment with its header, so reads end at shifting
    // places in both.
    r.c.chunk = 777;
    r.x.op = XDR_OP_DECODE;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&r.x));
    char* s = nullptr;
    ASSERT_TRUE(xdr_string(&r.x, &s, XDR_NO_LIMIT));
    EXPECT_EQ(std::string(s), text);
    uint32_t v;
    // The unit after the string comes out right only if the decoder stopped exactly at the
    // string's end.
    ASSERT_TRUE(xdr_u_int(&r.x, &v));
    EXPECT_EQ(v, 0xABCDu);
    xdr_free(xdr_proc<xdr_string>, &s);
}

TEST(XdrRecMisc, PositionsAndInlineRoom) {
    rec r(4000, 4000);
    // A record stream has no usable position: UINT32_MAX is the answer for "unknown", and setting
    // one fails.
    EXPECT_EQ(xdrs_getpos(&r.x), UINT32_MAX);
    EXPECT_FALSE(xdrs_setpos(&r.x, 0));
    r.x.op = XDR_OP_ENCODE;
    EXPECT_NE(xdrs_inline(&r.x, 16), nullptr);
    EXPECT_EQ(xdrs_inline(&r.x, 5000), nullptr);
    r.c.in = cat({frag(8, true), units({1, 2})});
    r.x.op = XDR_OP_DECODE;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&r.x));
    uint32_t v;
    ASSERT_TRUE(xdr_u_int(&r.x, &v));          // fills the buffer
    // 4 of the fragment's 8 bytes are left. The refused request consumes nothing, so the one for 4
    // still succeeds.
    EXPECT_EQ(xdrs_inline(&r.x, 8), nullptr);  // past the fragment
    EXPECT_NE(xdrs_inline(&r.x, 4), nullptr);
}

}  // namespace
