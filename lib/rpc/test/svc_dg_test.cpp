// The datagram transport: short datagrams and the duplicate-request cache.
#include "lib/rpc/svc.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "lib/rpc/test/svc_test_util.h"

namespace {

using svc_test::bytes;
using svc_test::units;

// A datagram server runs in the background and is sent hand-built calls, so that xid, procedure
// and length can be chosen byte by byte. Procedures other than 3 answer with a running count,
// which tells a reply from the cache (the old number) from a call served again (a new one). The
// count is shared by the whole process and not reset, so the exact numbers expected need a process
// for each test. The cache is set up before the loop starts.
constexpr uint32_t kDgProg = 0x20000777;
std::atomic<uint32_t> g_served{0};

// 3 echoes a string; the others answer with the number of calls served so
// far.
void count_dispatch(rpc_request* r, svc_xprt* x) {
    if (r->proc == 3) {
        // Null lets the decoder allocate the string. It is freed only after the reply, which is
        // encoded from it, and also when decoding failed partway.
        char* s = nullptr;
        if (x->ops->getargs(x, xdr_proc<xdr_wrapstring>, &s)) {
            ks_svc_sendreply(x, xdr_proc<xdr_wrapstring>, &s);
        } else {
            ks_svcerr_decode(x);
        }
        x->ops->freeargs(x, xdr_proc<xdr_wrapstring>, &s);
        return;
    }
    // fetch_add returns the value before the addition, so the first call is answered with 1 and 0
    // stays free to mean "no reply" in ask().
    uint32_t n = g_served.fetch_add(1) + 1;
    ks_svc_sendreply(x, xdr_proc<xdr_u_int>, &n);
}

class DgServer : public testing::Test {
protected:
    void start(uint32_t cache) {
        const int sock = svc_test::loopback_socket(SOCK_DGRAM, &port_);
        ASSERT_GE(sock, 0);
        xprt_ = ks_svc_dg_create(sock, 0, 0);
        ASSERT_NE(xprt_, nullptr);
        // A size of 0 leaves the transport without a cache, so a repeated call would be served
        // again.
        if (cache > 0) {
            ASSERT_TRUE(svc_enablecache(xprt_, cache));
        }
        ASSERT_TRUE(ks_svc_reg(xprt_, kDgProg, 1, count_dispatch, nullptr));
        loop_ = std::make_unique<svc_test::server_loop>();
    }
    void TearDown() override {
        loop_.reset();
        for (int s : clients_) close(s);
    }
    // Connecting a datagram socket fixes its peer, so plain sends reach the server and only its
    // datagrams are received. Two clients have different ports, which makes them different senders
    // to the cache.
    int client() {
        uint16_t unused;
        const int s = svc_test::loopback_socket(SOCK_DGRAM, &unused);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port_);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        clients_.push_back(s);
        return s;
    }
    // The count in the reply to the call, or 0 when no reply came.
    static uint32_t ask(int s, const bytes& call, uint32_t xid) {
        EXPECT_TRUE(svc_test::send_all(s, call));
        svc_test::reply r;
        const bytes got = svc_test::read_datagram(s, 5000);
        if (!svc_test::parse_reply(got, &r)) return 0;
        EXPECT_EQ(r.xid, xid);
        EXPECT_EQ(r.stat, 0u);
        // The count is a big-endian XDR integer: the bytes 0, 0, 0, 3 give 3.
        return r.rest.size() >= 4
                   ? (uint32_t{r.rest[0]} << 24 | uint32_t{r.rest[1]} << 16 | uint32_t{r.rest[2]} << 8 | r.rest[3])
                   : 0;
    }
    static bytes call(uint32_t xid, uint32_t proc = 1) { return svc_test::call_bytes(xid, kDgProg, 1, proc); }

    uint16_t port_ = 0;
    svc_xprt* xprt_ = nullptr;
    std::unique_ptr<svc_test::server_loop> loop_;
    std::vector<int> clients_;
};

TEST_F(DgServer, AFifteenByteDatagramGetsNoReply) {
    start(0);
    const int c = client();
    // Fifteen bytes are one short of four XDR units.
    ASSERT_TRUE(svc_test::send_all(c, bytes(15, 0)));
    EXPECT_EQ(ask(c, call(5), 5), 1u);  // the first reply is the real call's
    // Waits a little longer for a late answer to the short datagram; the count below shows that it
    // did not reach the dispatcher either.
    EXPECT_TRUE(svc_test::read_datagram(c, 200).empty());
    EXPECT_EQ(g_served.load(), 1u);
}

TEST_F(DgServer, ARepeatIsAnsweredFromTheCache) {
    start(4);
    const int a = client();
    const int b = client();
    EXPECT_EQ(ask(a, call(10), 10), 1u);
    EXPECT_EQ(ask(a, call(10), 10), 1u);  // the same reply, not served again
    EXPECT_EQ(g_served.load(), 1u);
    EXPECT_EQ(ask(b, call(10), 10), 2u);     // same xid, another sender
    EXPECT_EQ(ask(a, call(10, 2), 10), 3u);  // same xid, another procedure
    EXPECT_EQ(g_served.load(), 3u);
}

TEST_F(DgServer, WithTwoEntriesTheThirdEvictsTheFirst) {
    // Calls 1 and 2 fill both entries and call 3 takes the place of call 1. The repeats of 3 and 2
    // return their old counts, so when call 1 comes back it is the fourth one served.
    start(2);
    const int a = client();
    EXPECT_EQ(ask(a, call(1), 1), 1u);
    EXPECT_EQ(ask(a, call(2), 2), 2u);
    EXPECT_EQ(ask(a, call(3), 3), 3u);
    EXPECT_EQ(ask(a, call(3), 3), 3u);  // still cached
    EXPECT_EQ(ask(a, call(2), 2), 2u);
    EXPECT_EQ(ask(a, call(1), 1), 4u);  // evicted: served again
    EXPECT_EQ(g_served.load(), 4u);
}

// A datagram cut short is decoded from what arrived, never from what an
// earlier, longer one left in the buffer.
TEST_F(DgServer, ACutCallIsNotCompletedFromAnEarlierDatagram) {
    start(0);
    const int c = client();
    // The argument is a length word of 64 followed by 64 bytes of text.
    const bytes whole =
        svc_test::call_bytes(20, kDgProg, 1, 3, 0, {}, svc_test::xdr_string_bytes(std::string(64, 'q')));
    ASSERT_TRUE(svc_test::send_all(c, whole));
    svc_test::reply r;
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_datagram(c, 5000), &r));
    EXPECT_EQ(r.stat, 0u);
    // The length word still says 64 but only 32 bytes of text follow. Had the decoder read on into
    // the remains of the first call, it would have found 32 more and echoed a full string with
    // status 0.
    bytes cut(whole.begin(), whole.end() - 32);
    // The xid is the first big-endian word, so byte 3 is its low byte and 20 becomes 21.
    cut[3] = 21;  // another xid
    ASSERT_TRUE(svc_test::send_all(c, cut));
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_datagram(c, 5000), &r));
    EXPECT_EQ(r.xid, 21u);
    EXPECT_EQ(r.stat, 4u);  // garbage arguments
}

TEST_F(DgServer, EnableTwiceOrEmpty) {
    start(0);
    testing::internal::CaptureStderr();
    // Size 0 is refused without counting as enabled, so the next call can still succeed; only the
    // third finds a cache in place.
    EXPECT_FALSE(svc_enablecache(xprt_, 0));
    EXPECT_TRUE(svc_enablecache(xprt_, 3));
    EXPECT_FALSE(svc_enablecache(xprt_, 3));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("svc_enablecache: cache already enabled"), std::string::npos) << err;
}

}  // namespace
