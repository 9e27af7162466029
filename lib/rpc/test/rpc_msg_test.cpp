// RPC call and reply messages and the server's reply functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/rpc/rpc_msg.h"
#include "lib/rpc/svc_xprt.h"
#include "lib/rpc/xdrstg.h"

namespace {

using msg_bytes = std::vector<uint8_t>;

// Writes each unit as four bytes, most significant first, as XDR lays out integers: 0x11223344
// becomes 11 22 33 44. The expected messages can then be written as lists of 32-bit values.
msg_bytes be(std::initializer_list<uint32_t> units) {
    msg_bytes out;
    for (uint32_t u : units) {
        out.push_back(static_cast<uint8_t>(u >> 24));
        out.push_back(static_cast<uint8_t>(u >> 16));
        out.push_back(static_cast<uint8_t>(u >> 8));
        out.push_back(static_cast<uint8_t>(u));
    }
    return out;
}

msg_bytes msg_cat(msg_bytes a, const msg_bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A connection-like transport over memory: a reply becomes one record in
// `sent`; a streamed reply stays open in a growable stream until finished.
struct mem_transport {
    svc_xprt xprt{};
    // reply() stamps this into each message it encodes, which is why the expected replies begin
    // with 0x11223344.
    uint32_t call_xid = 0x11223344;
    std::vector<msg_bytes> sent;
    // Holds a live buffer only while open is true; reply() fills it and reply_finish() or the
    // destructor releases it.
    xdr_stream stream{};
    bool open = false;
    bool fail_replies = false;
    // Five bytes, so that the encoded verifier needs three bytes of padding.
    char verf_body[5] = {'V', 'E', 'R', 'F', '!'};

    // p1 is set to this in the constructor, so a mem_transport must stay at its address and not be
    // copied.
    static mem_transport* of(svc_xprt* x) { return static_cast<mem_transport*>(x->p1); }

    static bool_t reply(svc_xprt* x, rpc_msg* msg) {
        mem_transport* t = of(x);
        if (t->fail_replies) return 0;
        msg->xid = t->call_xid;
        xdr_stream out;
        // xdrstg_create returns 0 on success, unlike the bool_t functions around it. 16 bytes are
        // fewer than any reply in these tests takes (a denied one has 20), so the stream has to
        // grow each time.
        if (xdrstg_create(&out, 16, XDR_OP_ENCODE) != 0) return 0;
        if (!xdr_ks_replymsg(&out, msg)) {
            // On a failed encode nobody else takes over the buffer, so it is released here.
            xdrstg_destroy(&out);
            return 0;
        }
        if (x->streaming) {
            // The struct copy hands the buffer to the transport; out must not be destroyed on this
            // path, or later pieces would go into freed memory.
            t->stream = out;  // the record stays open
            t->open = true;
            return 1;
        }
        // Only the bytes up to the current position belong to the reply; they are copied before
        // the buffer goes away.
        t->sent.emplace_back(out.base, out.base + xdrs_getpos(&out));
        xdrstg_destroy(&out);
        return 1;
    }
    // Gives null before a streamed reply has started and again once it is finished.
    static xdr_stream* reply_stream(svc_xprt* x) { return of(x)->open ? &of(x)->stream : nullptr; }
    static bool_t reply_finish(svc_xprt* x, rpc_msg*) {
        mem_transport* t = of(x);
        // Refuses unless a streamed reply was really opened, so a finish after a failed start
        // records nothing.
        if (!x->streaming || !t->open) return 0;
        t->sent.emplace_back(t->stream.base, t->stream.base + xdrs_getpos(&t->stream));
        xdrstg_destroy(&t->stream);
        // Cleared together with the destroy above, so the destructor does not release the same
        // buffer again.
        t->open = false;
        x->streaming = 0;
        return 1;
    }

    mem_transport() {
        // Static because xprt.ops keeps a pointer to it beyond the constructor. The entries go by
        // position, with null for operations these tests do not supply.
        static const svc_xprt_ops ops = {nullptr,      nullptr,      nullptr, reply,
                                         reply_stream, reply_finish, nullptr, nullptr};
        xprt.sock = -1;
        xprt.ops = &ops;
        xprt.type = 3;
        xprt.verf = opaque_auth{1, verf_body, 5};
        xprt.p1 = this;
    }
    ~mem_transport() {
        // Releases the stream of a test that ends before reply_finish() has run.
        if (open) xdrstg_destroy(&stream);
    }
};

// xid, reply, accepted, the transport's verifier.
msg_bytes accepted_head() { return msg_cat(be({0x11223344, 1, 0, 1, 5}), msg_bytes{'V', 'E', 'R', 'F', '!', 0, 0, 0}); }

TEST(SvcReply, AcceptedLayouts) {
    struct row {
        const char* name;
        bool_t (*send)(svc_xprt*);
        msg_bytes tail;
    };
    // Each tail begins with the accept status. For "progvers" the lowest and highest supported
    // versions follow it (2, then 3), and the result -2 is sent in two's complement as 0xFFFFFFFE.
    // The lambdas capture nothing, so they convert to the plain function pointer.
    const row rows[] = {
        {"noprog", ks_svcerr_noprog, be({1})},
        {"progvers", [](svc_xprt* x) { return ks_svcerr_progvers(x, 2, 3); }, be({2, 2, 3})},
        {"noproc", ks_svcerr_noproc, be({3})},
        {"decode: nothing after the status", ks_svcerr_decode, be({4})},
        {"systemerr", ks_svcerr_systemerr, be({5})},
        {"sendreply",
         [](svc_xprt* x) {
             int32_t result = -2;
             return ks_svc_sendreply(x, xdr_proc<xdr_int>, &result);
         },
         be({0, 0xFFFFFFFE})},
        {"sendreply void", [](svc_xprt* x) { return ks_svc_sendreply(x, xdr_proc<xdr_void>, nullptr); }, be({0})},
    };
    for (const row& r : rows) {
        // A new transport for each row keeps the count of sent records at one.
        mem_transport t;
        ASSERT_TRUE(r.send(&t.xprt)) << r.name;
        ASSERT_EQ(t.sent.size(), 1u) << r.name;
        EXPECT_EQ(t.sent[0], msg_cat(accepted_head(), r.tail)) << r.name;
    }
}

TEST(SvcReply, DeniedLayouts) {
    mem_transport t;
    ASSERT_TRUE(ks_svcerr_auth(&t.xprt, 2));
    ASSERT_TRUE(ks_svcerr_weakauth(&t.xprt));
    ASSERT_EQ(t.sent.size(), 2u);
    // A denied reply carries no verifier: xid, reply, denied, authentication error, then the
    // reason. ks_svcerr_auth passes on the caller's 2, while ks_svcerr_weakauth supplies 5 itself.
    EXPECT_EQ(t.sent[0], be({0x11223344, 1, 1, 1, 2}));
    EXPECT_EQ(t.sent[1], be({0x11223344, 1, 1, 1, 5}));
}

TEST(SvcReply, ReturnsTheTransportsResult) {
    mem_transport t;
    // reply() now returns 0 before it encodes, and both the error path and the result path have to
    // hand that on.
    t.fail_replies = true;
    EXPECT_FALSE(ks_svcerr_decode(&t.xprt));
    EXPECT_FALSE(ks_svc_sendreply(&t.xprt, xdr_proc<xdr_void>, nullptr));
}

TEST(SvcStreamedReply, PiecesGoIntoOneRecord) {
    mem_transport t;
    EXPECT_EQ(ks_svc_sendreply_get_xdrs(&t.xprt), nullptr);
    int32_t first = 10, second = 20, last = 30;
    ASSERT_TRUE(ks_svc_sendreply_start(&t.xprt, xdr_proc<xdr_int>, &first));
    EXPECT_EQ(t.xprt.streaming, 1);
    // The first piece is already encoded, but a record only reaches sent through reply_finish().
    EXPECT_TRUE(t.sent.empty());
    xdr_stream* xdrs = ks_svc_sendreply_get_xdrs(&t.xprt);
    ASSERT_NE(xdrs, nullptr);
    ASSERT_TRUE(xdr_int(xdrs, &second));
    ASSERT_TRUE(ks_svc_sendreply_finish(&t.xprt, xdr_proc<xdr_int>, &last));
    EXPECT_EQ(t.xprt.streaming, 0);
    EXPECT_EQ(t.xprt.pending, nullptr);
    ASSERT_EQ(t.sent.size(), 1u);
    // One head and one status 0, then the three pieces in order: 10 from the start, 20 written
    // straight to the stream, 30 from the finish.
    EXPECT_EQ(t.sent[0], msg_cat(accepted_head(), be({0, 10, 20, 30})));
    EXPECT_EQ(ks_svc_sendreply_get_xdrs(&t.xprt), nullptr);
}

TEST(SvcStreamedReply, FinishWithoutResultSendsWhatIsBuffered) {
    mem_transport t;
    int32_t first = 1;
    ASSERT_TRUE(ks_svc_sendreply_start(&t.xprt, xdr_proc<xdr_int>, &first));
    // With a null procedure nothing is encoded, and the record closes after the first piece.
    ASSERT_TRUE(ks_svc_sendreply_finish(&t.xprt, nullptr, nullptr));
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0], msg_cat(accepted_head(), be({0, 1})));
}

TEST(SvcStreamedReply, FailedStartLeavesNothingOpen) {
    mem_transport t;
    t.fail_replies = true;
    int32_t first = 1;
    EXPECT_FALSE(ks_svc_sendreply_start(&t.xprt, xdr_proc<xdr_int>, &first));
    EXPECT_EQ(t.xprt.streaming, 0);
    EXPECT_EQ(t.xprt.pending, nullptr);  // and leak checking shows it was freed
    // With the failed start undone there is no reply to finish, so this is refused as well.
    EXPECT_FALSE(ks_svc_sendreply_finish(&t.xprt, nullptr, nullptr));
}

TEST(SvcStreamedReply, SecondStartIsRefused) {
    mem_transport t;
    int32_t v = 1;
    ASSERT_TRUE(ks_svc_sendreply_start(&t.xprt, xdr_proc<xdr_int>, &v));
    // Kept to show that the refused start neither replaces nor drops the message of the reply in
    // progress.
    rpc_msg* pending = t.xprt.pending;
    EXPECT_FALSE(ks_svc_sendreply_start(&t.xprt, xdr_proc<xdr_int>, &v));
    EXPECT_EQ(t.xprt.pending, pending);
    ASSERT_TRUE(ks_svc_sendreply_finish(&t.xprt, nullptr, nullptr));
    // The value 1 appears once, so the refused start wrote nothing into the open record.
    EXPECT_EQ(t.sent[0], msg_cat(accepted_head(), be({0, 1})));
}

TEST(SvcStreamedReply, FailingPieceFailsAndFreesTheMessage) {
    mem_transport t;
    int32_t v = 1;
    ASSERT_TRUE(ks_svc_sendreply_start(&t.xprt, xdr_proc<xdr_int>, &v));
    auto failing = [](xdr_stream*, void*, uint32_t) -> bool_t { return 0; };
    EXPECT_FALSE(ks_svc_sendreply_finish(&t.xprt, failing, &v));
    EXPECT_EQ(t.xprt.pending, nullptr);
}

TEST(SvcStreamedReply, DatagramTransportHasNoStream) {
    mem_transport t;
    static const svc_xprt_ops dgram = {nullptr, nullptr, nullptr, mem_transport::reply,
                                       nullptr, nullptr, nullptr, nullptr};
    t.xprt.ops = &dgram;
    // Set by hand so that the null result comes from the missing reply_stream operation and not
    // from an idle transport.
    t.xprt.streaming = 1;
    EXPECT_EQ(ks_svc_sendreply_get_xdrs(&t.xprt), nullptr);
    t.xprt.streaming = 0;
}

// Decoding replies.
struct decoded_reply {
    rpc_msg m{};
    int32_t result = 0;
    xdr_stream x{};
    msg_bytes in;
    // The decoder stores the result through results.where using results.proc, so both must be set
    // before decode(). The stream reads directly from in, which is why the bytes are kept as a
    // member and are moved in before xdrmem_create.
    explicit decoded_reply(msg_bytes b) : in(std::move(b)) {
        m.reply.accepted.results.where = &result;
        m.reply.accepted.results.proc = xdr_proc<xdr_int>;
        xdrmem_create(&x, in.data(), static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    }
    bool_t decode() { return xdr_ks_replymsg(&x, &m); }
    ~decoded_reply() {
        // Only an accepted reply has a verifier body to free. m starts zeroed, so a body that was
        // never filled in is null, which free accepts.
        if (m.reply.stat == KS_MSG_ACCEPTED) std::free(m.reply.accepted.verf.body);
    }
};

TEST(ReplyMsg, DecodesAcceptedAndRejected) {
    decoded_reply ok(msg_cat(accepted_head(), be({0, 77})));
    ASSERT_TRUE(ok.decode());
    EXPECT_EQ(ok.m.xid, 0x11223344u);
    EXPECT_EQ(ok.result, 77);
    ASSERT_EQ(ok.m.reply.accepted.verf.length, 5u);
    EXPECT_EQ(std::memcmp(ok.m.reply.accepted.verf.body, "VERF!", 5), 0);

    // After xid, reply and accepted come an empty verifier (0, 0), status 2 for a version
    // mismatch, and the range 4 to 6.
    decoded_reply vers(be({1, 1, 0, 0, 0, 2, 4, 6}));
    ASSERT_TRUE(vers.decode());
    EXPECT_EQ(vers.m.reply.accepted.mismatch.low, 4u);
    EXPECT_EQ(vers.m.reply.accepted.mismatch.high, 6u);

    // Here the mismatch is in a denied reply: reject status 0, then the lowest and highest RPC
    // version, both 2.
    decoded_reply mismatch(be({1, 1, 1, 0, 2, 2}));
    ASSERT_TRUE(mismatch.decode());
    EXPECT_EQ(mismatch.m.reply.rejected.stat, KS_RPC_MISMATCH);
    EXPECT_EQ(mismatch.m.reply.rejected.mismatch.high, 2u);
}

TEST(ReplyMsg, RefusesMalformedReplies) {
    const msg_bytes bad[] = {
        be({1, 0, 0, 0, 0, 0}),  // direction 0: a call
        be({1, 1, 1, 2}),        // reject status 2
        be({1, 1, 2, 0}),        // reply status 2
        be({1, 1, 0, 0, 401}),   // verifier over 400 bytes
        be({1, 1, 0, 0, 0}),     // cut after the verifier
    };
    for (const msg_bytes& b : bad) {
        decoded_reply r(b);
        EXPECT_FALSE(r.decode());
    }
}

// Call messages.
struct call {
    // Both bodies have room for eight bytes; the constructor's lengths decide how much of them
    // counts and must not exceed that. The message points into this object, so a copy would still
    // refer to the original's arrays.
    char cred_body[8] = {'c', 'r', 'e', 'd', 's', 0, 0, 0};
    char verf_body[8] = {'v', 'v', 'v', 'v', 0, 0, 0, 0};
    rpc_msg m{};
    call(uint32_t cred_len, uint32_t verf_len) {
        m.xid = 0xCAFE;
        m.direction = KS_RPC_CALL;
        m.call = ks_call_body{KS_RPC_VERSION, 100003, 3, 6, {127, cred_body, cred_len}, {1, verf_body, verf_len}};
    }
};

msg_bytes call_golden() {
    // Five credential bytes take three zeros of padding, while the four verifier bytes need none.
    // The whole message is 32 + 8 + 8 + 4 = 52 bytes.
    return msg_cat(msg_cat(be({0xCAFE, 0, 2, 100003, 3, 6, 127, 5}), msg_bytes{'c', 'r', 'e', 'd', 's', 0, 0, 0}),
                   msg_cat(be({1, 4}), msg_bytes{'v', 'v', 'v', 'v'}));
}

TEST(CallMsg, EncodesTheLayoutWithZeroPadBothWays) {
    for (int offset : {0, 1}) {  // inline room, then the unit-wise path
        call c(5, 4);
        alignas(8) uint8_t buf[128];
        std::memset(buf, 0xAA, sizeof buf);  // stale bytes must not become the pad
        xdr_stream x;
        // Offset 1 leaves the buffer misaligned, which is what rules out the inline path. The
        // bytes must be the same either way.
        xdrmem_create(&x, buf + offset, 100, XDR_OP_ENCODE);
        ASSERT_TRUE(xdr_ks_callmsg(&x, &c.m)) << offset;
        EXPECT_EQ(msg_bytes(buf + offset, buf + offset + xdrs_getpos(&x)), call_golden()) << offset;
    }
}

TEST(CallMsg, DecodesInlineAndUnitWise) {
    const msg_bytes in = call_golden();
    for (int offset : {0, 1}) {
        alignas(8) uint8_t buf[128];
        std::memcpy(buf + offset, in.data(), in.size());
        xdr_stream x;
        xdrmem_create(&x, buf + offset, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
        rpc_msg m{};
        ASSERT_TRUE(xdr_ks_callmsg(&x, &m)) << offset;
        EXPECT_EQ(m.xid, 0xCAFEu);
        EXPECT_EQ(m.call.prog, 100003u);
        EXPECT_EQ(m.call.proc, 6u);
        ASSERT_EQ(m.call.cred.length, 5u);
        EXPECT_EQ(std::memcmp(m.call.cred.body, "creds", 5), 0);
        ASSERT_EQ(m.call.verf.length, 4u);
        EXPECT_EQ(std::memcmp(m.call.verf.body, "vvvv", 4), 0);
        // The position shows that the padding was consumed too, and not just the five credential
        // bytes.
        EXPECT_EQ(xdrs_getpos(&x), in.size());
        // The decoder allocated both bodies; xdr_free releases them through the message's own
        // procedure and leaves the pointers null.
        xdr_free(xdr_proc<xdr_ks_callmsg>, &m);
        EXPECT_EQ(m.call.cred.body, nullptr);
        EXPECT_EQ(m.call.verf.body, nullptr);
    }
}

TEST(CallMsg, FourHundredAndOneBytesOfCredentialsFail) {
    std::vector<char> big(401, 'x');
    call c(0, 0);
    c.m.call.cred = opaque_auth{1, big.data(), 401};
    alignas(8) uint8_t buf[1024];
    xdr_stream x;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_ks_callmsg(&x, &c.m));
    // The length is checked before anything is written, so no partial header stays in the stream.
    EXPECT_EQ(xdrs_getpos(&x), 0u);

    msg_bytes in = be({1, 0, 2, 1, 1, 1, 1, 401});
    // 401 bytes pad to 404, and 8 more make an empty verifier. The input is therefore complete,
    // and only the limit of 400 can make the decode fail.
    in.resize(in.size() + 404 + 8, 0);
    for (int offset : {0, 1}) {
        std::memcpy(buf + offset, in.data(), in.size());
        xdrmem_create(&x, buf + offset, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
        rpc_msg m{};
        EXPECT_FALSE(xdr_ks_callmsg(&x, &m)) << offset;
        EXPECT_EQ(m.call.cred.body, nullptr);
    }
}

TEST(CallMsg, RefusesOtherDirectionsAndVersions) {
    // The first message has direction 1 (a reply), the second RPC version 3. The rest is a
    // well-formed call with empty credentials and verifier, so nothing else can cause the refusal.
    const msg_bytes bad[] = {be({1, 1, 2, 1, 1, 1, 0, 0, 0, 0}), be({1, 0, 3, 1, 1, 1, 0, 0, 0, 0})};
    for (const msg_bytes& in : bad) {
        for (int offset : {0, 1}) {
            alignas(8) uint8_t buf[64];
            std::memcpy(buf + offset, in.data(), in.size());
            xdr_stream x;
            xdrmem_create(&x, buf + offset, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
            rpc_msg m{};
            EXPECT_FALSE(xdr_ks_callmsg(&x, &m));
        }
    }
    call c(0, 0);
    // The encoder checks the direction as well, not just the decoder.
    c.m.direction = KS_RPC_REPLY;
    alignas(8) uint8_t buf[64];
    xdr_stream x;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_ks_callmsg(&x, &c.m));
}

TEST(CallMsg, VerifierOfLengthZeroEndsTheMessage) {
    // Credentials and verifier are both flavor 0 with length 0. The message ends right after the
    // last length, and no body is allocated, so there is nothing to free.
    const msg_bytes in = be({7, 0, 2, 1, 2, 3, 0, 0, 0, 0});
    alignas(8) uint8_t buf[64];
    std::memcpy(buf, in.data(), in.size());
    xdr_stream x;
    xdrmem_create(&x, buf, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    rpc_msg m{};
    ASSERT_TRUE(xdr_ks_callmsg(&x, &m));
    EXPECT_EQ(m.call.cred.body, nullptr);
    EXPECT_EQ(m.call.verf.body, nullptr);
    EXPECT_EQ(m.call.proc, 3u);
}

TEST(CallHdr, FixedHeaderInEncodeModeOnly) {
    call c(0, 0);
    // Direction 5 and version 9 are deliberately wrong: the bytes below still show 0 and 2, so the
    // header takes these two from constants and not from the message.
    c.m.direction = 5;
    c.m.call.rpcvers = 9;
    alignas(8) uint8_t buf[64];
    xdr_stream x;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_ks_callhdr(&x, &c.m));
    // Five units only; the procedure number is not part of this header.
    EXPECT_EQ(msg_bytes(buf, buf + xdrs_getpos(&x)), be({0xCAFE, 0, 2, 100003, 3}));
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_DECODE);
    EXPECT_FALSE(xdr_ks_callhdr(&x, &c.m));
}

TEST(OpaqueAuth, DesBlockIsEightBytes) {
    ks_des_block b = {{1, 2, 3, 4, 5, 6, 7, 8}};
    alignas(8) uint8_t buf[16];
    xdr_stream x;
    xdrmem_create(&x, buf, sizeof buf, XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_ks_des_block(&x, &b));
    // Eight raw bytes with no length word in front, since the size is fixed.
    EXPECT_EQ(xdrs_getpos(&x), 8u);
}

}  // namespace
