// The stream transports: records written by hand, in blocking and in
// non-blocking (collecting) mode.
#include "lib/rpc/svc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/rpc/test/svc_test_util.h"

namespace {

using namespace std::chrono_literals;
using svc_test::bytes;
using svc_test::cat;
using svc_test::registered_sockets;
using svc_test::units;

constexpr uint32_t kVcProg = 0x20000999;

// Holds the server loop in a call until released; each wait bounded.
struct hold {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    void enter() {
        std::unique_lock<std::mutex> lock(m);
        held = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [this] { return released; });
    }
    bool wait_held() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};
hold* g_hold;

// 1: echo a string; 2: a reply streamed in three pieces; 3: nothing, once
// g_hold is released.
void dispatch(rpc_request* r, svc_xprt* x) {
    if (r->proc == 3) {
        g_hold->enter();
        ks_svc_sendreply(x, xdr_proc<xdr_void>, nullptr);
        return;
    }
    if (r->proc == 1) {
        char* s = nullptr;
        if (!x->ops->getargs(x, xdr_proc<xdr_wrapstring>, &s)) {
            ks_svcerr_decode(x);
        } else {
            ks_svc_sendreply(x, xdr_proc<xdr_wrapstring>, &s);
        }
        x->ops->freeargs(x, xdr_proc<xdr_wrapstring>, &s);
        return;
    }
    if (r->proc == 2) {
        uint32_t v = 1;
        ASSERT_TRUE(ks_svc_sendreply_start(x, xdr_proc<xdr_u_int>, &v));
        v = 2;
        ASSERT_TRUE(xdr_u_int(ks_svc_sendreply_get_xdrs(x), &v));
        v = 3;
        ASSERT_TRUE(ks_svc_sendreply_finish(x, xdr_proc<xdr_u_int>, &v));
        return;
    }
    ks_svcerr_noproc(x);
}

bytes echo_call(uint32_t xid, const std::string& text) {
    return svc_test::record(svc_test::call_bytes(xid, kVcProg, 1, 1, 0, {}, svc_test::xdr_string_bytes(text)));
}

class VcServer : public testing::Test {
protected:
    void start(int maxrec) {
        if (maxrec > 0) {
            ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_CONNMAXREC_SET, &maxrec));
        }
        const int sock = svc_test::loopback_socket(SOCK_STREAM, &port_);
        ASSERT_GE(sock, 0);
        listener_ = ks_svc_vc_create(sock, 0, 0);
        svc_xprt* listener = listener_;
        ASSERT_NE(listener, nullptr);
        // The process-wide setting stays once set: the listener takes the
        // mode of this test whatever ran before.
        ASSERT_TRUE(listener->ctl->control(listener, KS_SVCSET_CONNMAXREC, &maxrec));
        ASSERT_TRUE(ks_svc_reg(listener, kVcProg, 1, dispatch, nullptr));
        base_ = registered_sockets();
        loop_ = std::make_unique<svc_test::server_loop>();
    }
    void TearDown() override {
        // The server closes its ends before the next test registers anything.
        for (int s : clients_) close(s);
        if (loop_ != nullptr) {
            EXPECT_TRUE(svc_test::eventually([this] { return registered_sockets() <= base_; }));
        }
        loop_.reset();
    }
    int client() {
        const int s = svc_test::connect_tcp(port_);
        EXPECT_GE(s, 0);
        clients_.push_back(s);
        return s;
    }
    static void expect_echo(int s, uint32_t xid, const std::string& text) {
        svc_test::reply r;
        ASSERT_TRUE(svc_test::parse_reply(svc_test::read_record(s, 5000), &r)) << xid;
        EXPECT_EQ(r.xid, xid);
        EXPECT_EQ(r.stat, 0u);
        EXPECT_EQ(r.rest, svc_test::xdr_string_bytes(text));
    }
    static bool closed_by_server(int s) {
        pollfd pfd{s, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) return false;
        char c;
        return recv(s, &c, 1, 0) <= 0;
    }

    uint16_t port_ = 0;
    svc_xprt* listener_ = nullptr;
    size_t base_ = 0;
    std::unique_ptr<svc_test::server_loop> loop_;
    std::vector<int> clients_;
};

class VcModes : public VcServer, public testing::WithParamInterface<int> {
protected:
    void SetUp() override { start(GetParam()); }
};

TEST_P(VcModes, RecordsBackToBackAreAllAnswered) {
    const int s = client();
    ASSERT_TRUE(svc_test::send_all(s, cat({echo_call(1, "one"), echo_call(2, "two"), echo_call(3, "three")})));
    expect_echo(s, 1, "one");
    expect_echo(s, 2, "two");
    expect_echo(s, 3, "three");
}

TEST_P(VcModes, AHalfSentRecordIsServedOnceComplete) {
    const int s = client();
    const bytes call = echo_call(7, "slowly");
    ASSERT_TRUE(svc_test::send_all(s, bytes(call.begin(), call.begin() + 2)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(svc_test::send_all(s, bytes(call.begin() + 2, call.begin() + 10)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(svc_test::send_all(s, bytes(call.begin() + 10, call.end())));
    expect_echo(s, 7, "slowly");
}

TEST_P(VcModes, AnAnnounced2GiBStringIsRefusedAndTheServerGoesOn) {
    const int s = client();
    const bytes args = cat({units({0x80000000u}), bytes(8, 'z')});
    ASSERT_TRUE(svc_test::send_all(s, svc_test::record(svc_test::call_bytes(9, kVcProg, 1, 1, 0, {}, args))));
    svc_test::reply r;
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_record(s, 5000), &r));
    EXPECT_EQ(r.xid, 9u);
    EXPECT_EQ(r.stat, 4u);  // garbage arguments
    ASSERT_TRUE(svc_test::send_all(s, echo_call(10, "after")));
    expect_echo(s, 10, "after");
}

TEST_P(VcModes, AStreamedReplyIsOneRecord) {
    const int s = client();
    ASSERT_TRUE(svc_test::send_all(s, svc_test::record(svc_test::call_bytes(4, kVcProg, 1, 2))));
    svc_test::reply r;
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_record(s, 5000), &r));
    EXPECT_EQ(r.xid, 4u);
    EXPECT_EQ(r.rest, units({1, 2, 3}));
}

TEST_P(VcModes, AnUndecodableCallEndsTheConnection) {
    const int s = client();
    ASSERT_TRUE(svc_test::send_all(s, svc_test::record(units({1, 1, 2}))));  // a "reply", cut
    EXPECT_TRUE(closed_by_server(s));
    const int other = client();
    ASSERT_TRUE(svc_test::send_all(other, echo_call(11, "still here")));
    expect_echo(other, 11, "still here");
}

TEST_P(VcModes, IdleConnectionsBeyondTheRegistryLockNoClientOut) {
    // More idle connections than the registry holds: each one accepted
    // beyond it closes the connection idle longest, the oldest first.
    const size_t idle = KS_SVC_MAX_XPRTS + 40;
    ASSERT_TRUE(svc_test::allow_descriptors(2 * idle + 256));
    // Room for the connections the loop has not accepted yet.
    ASSERT_EQ(listen(listener_->sock, static_cast<int>(idle)), 0);
    std::vector<int> idle_clients;
    for (size_t i = 0; i < idle; ++i) idle_clients.push_back(client());
    const int s = client();
    ASSERT_TRUE(svc_test::send_all(s, echo_call(12, "answered")));
    // Answered once the loop has taken in every connection before it.
    svc_test::reply r;
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_record(s, 60000), &r));
    EXPECT_EQ(r.xid, 12u);
    EXPECT_EQ(r.rest, svc_test::xdr_string_bytes("answered"));
    EXPECT_TRUE(closed_by_server(idle_clients.front()));
}

TEST_P(VcModes, AFullRegistryClosesNoConnectionWhoseCallWaits) {
    // The connection idle longest has a call waiting when the accept that
    // overfills the registry is served: the next idlest makes room.
    ASSERT_TRUE(svc_test::allow_descriptors(2 * KS_SVC_MAX_XPRTS + 256));
    ASSERT_EQ(listen(listener_->sock, static_cast<int>(KS_SVC_MAX_XPRTS)), 0);
    std::vector<int> idle;
    while (base_ + idle.size() < KS_SVC_MAX_XPRTS) idle.push_back(client());
    ASSERT_TRUE(svc_test::eventually([] { return registered_sockets() == KS_SVC_MAX_XPRTS; }, 60s));
    hold h;
    g_hold = &h;
    // The loop serves the newest; meanwhile the oldest calls and one more
    // client connects, so that the loop finds both ready at once.
    ASSERT_TRUE(svc_test::send_all(idle.back(), svc_test::record(svc_test::call_bytes(20, kVcProg, 1, 3))));
    ASSERT_TRUE(h.wait_held());
    ASSERT_TRUE(svc_test::send_all(idle.front(), echo_call(21, "waited")));
    const int late = client();
    h.release();
    expect_echo(idle.front(), 21, "waited");
    EXPECT_TRUE(closed_by_server(idle[1]));
    ASSERT_TRUE(svc_test::send_all(late, echo_call(22, "late")));
    expect_echo(late, 22, "late");
}

INSTANTIATE_TEST_SUITE_P(Modes, VcModes, testing::Values(0, 1024), [](const testing::TestParamInfo<int>& i) {
    return i.param == 0 ? std::string("Blocking") : std::string("Collecting");
});

// When another thread than the loop's reads the set, as a test or a monitor
// does: before it destroys a transport, or right after.
enum class set_read { never, before, after };

class VcDestroyed : public VcServer, public testing::WithParamInterface<set_read> {};

TEST_P(VcDestroyed, InAnotherThreadTheTransportLeavesTheLoopWaiting) {
    start(0);
    uint16_t port = 0;
    svc_xprt* other = ks_svc_vc_create(svc_test::loopback_socket(SOCK_STREAM, &port), 0, 0);
    ASSERT_NE(other, nullptr);
    auto two_more_waits = [this] {
        const uint64_t seen = loop_->rounds();
        return svc_test::eventually([&] { return loop_->rounds() >= seen + 2; });
    };
    // Destroyed here while the loop waits on a copy of the set holding its
    // socket; the loop goes on waiting, and serving, whoever read the set.
    ASSERT_TRUE(two_more_waits());
    if (GetParam() == set_read::before) registered_sockets();
    other->ops->destroy(other);
    if (GetParam() == set_read::after) registered_sockets();
    ASSERT_TRUE(two_more_waits()) << "the server loop ended";
    const int s = client();
    ASSERT_TRUE(svc_test::send_all(s, echo_call(30, "still waiting")));
    expect_echo(s, 30, "still waiting");
}

INSTANTIATE_TEST_SUITE_P(SetRead, VcDestroyed, testing::Values(set_read::never, set_read::before, set_read::after),
                         [](const testing::TestParamInfo<set_read>& i) {
                             return i.param == set_read::never    ? std::string("Never")
                                    : i.param == set_read::before ? std::string("Before")
                                                                  : std::string("After");
                         });

// A transport destroyed in another thread while the loop holds its socket in
// the copy it waits on, without a time limit, or in the last copy of a loop
// that has stopped: the socket ends at once for its peers (a listener takes
// no more connections, a client reads the end of input) and for a waiting
// loop, which wakes; only the descriptor waits for the loop's next copy.
enum class xprt_kind { listener, connection, datagram };
struct deferred_case {
    xprt_kind kind;
    bool loop_stopped;
    const char* name;
};

class DeferredClose : public testing::TestWithParam<deferred_case> {};

TEST_P(DeferredClose, EndsTheSocketAtOnce) {
    const deferred_case c = GetParam();
    uint16_t port = 0;
    int peer = -1;
    svc_xprt* x = nullptr;
    switch (c.kind) {
    case xprt_kind::listener: x = ks_svc_vc_create(svc_test::loopback_socket(SOCK_STREAM, &port), 0, 0); break;
    case xprt_kind::connection: {
        const int l = svc_test::loopback_socket(SOCK_STREAM, &port);
        peer = svc_test::connect_tcp(port);
        const int s = accept(l, nullptr, nullptr);
        close(l);
        x = ks_svc_fd_create(s, 0, 0);
        break;
    }
    case xprt_kind::datagram: x = ks_svc_dg_create(svc_test::loopback_socket(SOCK_DGRAM, &port), 0, 0); break;
    }
    ASSERT_NE(x, nullptr);
    const int sock = x->sock;
    svc_test::server_loop loop(-1);
    ASSERT_TRUE(svc_test::eventually([&] { return loop.copies() >= 1; }));
    if (c.loop_stopped) loop.stop();
    x->ops->destroy(x);
    if (c.kind == xprt_kind::listener) {
        const int late = svc_test::connect_tcp(port);
        EXPECT_LT(late, 0) << "the destroyed listener still accepts";
        if (late >= 0) close(late);
    }
    if (c.kind == xprt_kind::connection) {
        pollfd pfd{peer, POLLIN, 0};
        char byte;
        EXPECT_TRUE(poll(&pfd, 1, 5000) == 1 && recv(peer, &byte, 1, 0) == 0) << "the client sees no end";
        close(peer);
    }
    if (!c.loop_stopped) {
        EXPECT_TRUE(svc_test::eventually([&] { return loop.rounds() >= 1; })) << "the loop's wait goes on";
        EXPECT_TRUE(svc_test::eventually([&] { return fcntl(sock, F_GETFD) < 0; })) << "the socket stays open";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeferredClose,
                         testing::Values(deferred_case{xprt_kind::listener, false, "ListenerLoopWaiting"},
                                         deferred_case{xprt_kind::listener, true, "ListenerLoopStopped"},
                                         deferred_case{xprt_kind::connection, false, "ConnectionLoopWaiting"},
                                         deferred_case{xprt_kind::connection, true, "ConnectionLoopStopped"},
                                         deferred_case{xprt_kind::datagram, false, "DatagramLoopWaiting"}),
                         [](const testing::TestParamInfo<deferred_case>& i) { return std::string(i.param.name); });

TEST_F(VcServer, AFragmentOverTheMaximumRecordSizeKillsTheConnection) {
    start(64);
    const int s = client();
    ASSERT_TRUE(svc_test::send_all(s, echo_call(1, "fits")));
    expect_echo(s, 1, "fits");
    ASSERT_TRUE(svc_test::send_all(s, cat({units({0x80000000u | 65}), bytes(65, 0)})));
    EXPECT_TRUE(closed_by_server(s));
}

}  // namespace
