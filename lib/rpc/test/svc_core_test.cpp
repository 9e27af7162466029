// The server core: the transport table and its socket set, the wake-up pair,
// control requests, services, the raw transport and the event loop's switch.
#include "lib/rpc/svc.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"
#include "lib/rpc/svc_internal.h"
#include "lib/rpc/test/svc_test_util.h"

namespace {

using svc_test::bytes;
using svc_test::units;

// A transport record that only the registry looks at.
std::vector<svc_xprt> fake_transports(size_t n, int first_sock) {
    // The socket numbers are just labels for the set to record. The registry is given pointers to
    // these elements, so the vector must not be resized or destroyed while they are registered.
    std::vector<svc_xprt> out(n);
    for (size_t i = 0; i < n; ++i) out[i].sock = first_sock + static_cast<int>(i);
    return out;
}

// Works on a copy of the set, so later registrations do not show in the result; only the first
// fd_count slots are filled.
std::vector<int> fdset() {
    sock_fd_set s;
    ks_svc_fdset_read(&s);
    return std::vector<int>(s.fd_array, s.fd_array + s.fd_count);
}

TEST(SvcRegistry, The1024thTransportIsRefused) {
    // One record more than the table holds; the last is the one refused.
    auto xprts = fake_transports(KS_SVC_MAX_XPRTS + 1, 100000);
    for (uint32_t i = 0; i < KS_SVC_MAX_XPRTS; ++i) ASSERT_TRUE(ks_xprt_register(&xprts[i])) << i;
    EXPECT_FALSE(ks_xprt_register(&xprts[KS_SVC_MAX_XPRTS]));
    EXPECT_EQ(fdset().size(), KS_SVC_MAX_XPRTS);
    // Removing the record with socket 100005 frees one place, which the record refused before can
    // then take.
    ks_xprt_unregister(&xprts[5]);
    const std::vector<int> left = fdset();
    EXPECT_EQ(left.size(), KS_SVC_MAX_XPRTS - 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), 100005), 0);
    EXPECT_TRUE(ks_xprt_register(&xprts[KS_SVC_MAX_XPRTS]));
    // The table is shared by the whole process, so it is emptied here. The loop also passes the
    // record already removed, which must change nothing.
    for (auto& x : xprts) ks_xprt_unregister(&x);
    EXPECT_TRUE(fdset().empty());
}

// Counts the unread bytes without consuming them. If the ioctl fails, -1 remains and matches none
// of the expected counts.
int bytes_waiting(int sock) {
    int n = -1;
    ioctl(sock, FIONREAD, &n);
    return n;
}

TEST(SvcRegistry, OneWakeUpByteForManyRegistrationsDuringAWait) {
    ks_mk_update_select_pipe();
    // The reading end of the wake-up pair is itself a member of the set. With no transport
    // registered it is the sole entry, which is how the test finds it.
    const std::vector<int> set = fdset();
    ASSERT_EQ(set.size(), 1u);
    const int pipe_end = set[0];
    EXPECT_EQ(bytes_waiting(pipe_end), 0);

    auto xprts = fake_transports(5, 200000);
    for (auto& x : xprts) ASSERT_TRUE(ks_xprt_register(&x));
    // Five registrations leave one byte: a wake-up already pending covers the later ones, so the
    // pipe cannot fill up however many transports are added.
    EXPECT_EQ(bytes_waiting(pipe_end), 1);

    // The loop wakes, reads the byte and waits again: the next change wakes it.
    sock_fd_set ready{};
    sock_fd_set_add(pipe_end, &ready);
    // Handling the pipe end as ready drains the byte and also re-arms the signal; without that the
    // registration further down would send nothing.
    ks_svc_getreqset(&ready);
    EXPECT_EQ(bytes_waiting(pipe_end), 0);
    for (auto& x : xprts) ks_xprt_unregister(&x);
    EXPECT_EQ(bytes_waiting(pipe_end), 0);  // removals need no wake-up
    ASSERT_TRUE(ks_xprt_register(&xprts[0]));
    EXPECT_EQ(bytes_waiting(pipe_end), 1);
    ks_xprt_unregister(&xprts[0]);
}

TEST(SvcControl, RequestsAndTheirLimits) {
    struct tc {
        int32_t request;
        int value;
        bool_t done;
    };
    // Refused values come first and must leave no trace, as the reads below expect the last
    // accepted ones: 100, 1 and 8. Requests 6 and -1 stand for numbers outside the known range.
    const tc cases[] = {
        {KS_RPC_SVC_MTMODE_SET, 2, 0},
        {KS_RPC_SVC_THRMAX_SET, 0, 0},
        {KS_RPC_SVC_CONNMAXREC_SET, 0, 0},
        {KS_RPC_SVC_CONNMAXREC_SET, 100, 1},
        {KS_RPC_SVC_MTMODE_SET, 1, 1},
        {KS_RPC_SVC_THRMAX_SET, 8, 1},
        {6, 1, 0},
        {-1, 1, 0},
    };
    for (const tc& c : cases) {
        int v = c.value;
        EXPECT_EQ(ks_rpc_control(c.request, &v), c.done) << c.request << " " << c.value;
    }
    int v = 0;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_CONNMAXREC_GET, &v));
    EXPECT_EQ(v, 100);
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_MTMODE_GET, &v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_THRMAX_GET, &v));
    EXPECT_EQ(v, 8);
}

// The first setup succeeds without creating a thread and the second is refused. The setup is
// process-wide and not undone here, while StartAndStopWorkers needs the mode change to be
// accepted, so without a reset the two cannot follow each other in one process.
TEST(SvcPool, SingleThreadedSetupStartsNothingOnce) {
    const size_t before = svc_test::thread_count();
    EXPECT_TRUE(ks_svc_setup_threads());
    EXPECT_FALSE(ks_svc_setup_threads());
    EXPECT_EQ(svc_test::thread_count(), before);
    EXPECT_TRUE(fdset().empty());  // no wake-up pair either
    int on = 1;
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &on));  // settled once started
}

TEST(SvcPool, StartAndStopWorkers) {
    std::thread([] {}).join();  // a sanitizer starts its own thread with the first one
    const size_t before = svc_test::thread_count();
    int on = 1;
    int three = 3;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &on));
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &three));
    ASSERT_TRUE(ks_svc_setup_threads());
    // The limit set above is also the number of workers started: all three exist as soon as setup
    // returns.
    EXPECT_EQ(svc_test::thread_count(), before + 3);
    EXPECT_EQ(fdset().size(), 1u);  // the wake-up pair
    EXPECT_FALSE(ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &three));
    ks_svc_stop_threads();
    // The workers may still be ending when the stop call returns, so the count is polled for up to
    // 200 * 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && svc_test::thread_count() != before; ++i) usleep(10000);
    EXPECT_EQ(svc_test::thread_count(), before);
    EXPECT_TRUE(ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &three));  // may be set up again
}

// ---- Services ----

void dispatch_a(rpc_request*, svc_xprt* x) { ks_svc_sendreply(x, xdr_proc<xdr_void>, nullptr); }
// The registration test needs two different function addresses; it makes no call that would run
// either one.
void dispatch_b(rpc_request*, svc_xprt* x) { ks_svcerr_systemerr(x); }

TEST(SvcServices, RegistrationRules) {
    uint16_t port;
    const int sock = svc_test::loopback_socket(SOCK_STREAM, &port);
    svc_xprt* x = ks_svc_vc_create(sock, 0, 0);
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(ks_svc_reg(x, 300000, 1, dispatch_a, nullptr));
    EXPECT_STREQ(x->netid, "tcp");  // from the socket
    // Repeating a registration with the same function succeeds. Another function for the same
    // program and version is refused, while a different version is independent.
    EXPECT_TRUE(ks_svc_reg(x, 300000, 1, dispatch_a, nullptr));
    EXPECT_FALSE(ks_svc_reg(x, 300000, 1, dispatch_b, nullptr));
    EXPECT_TRUE(ks_svc_reg(x, 300000, 2, dispatch_b, nullptr));
    // rpcbind cannot be reached from here: a registration with it fails.
    EXPECT_FALSE(ks_svc_reg(x, 300001, 1, dispatch_a, ks_getnetconfigent("tcp")));
    // Protocol 0 keeps the registration local, like the null netconfig above; with IPPROTO_TCP
    // rpcbind would have to be told, and the call fails.
    EXPECT_TRUE(ks_svc_register(x, 300002, 1, dispatch_a, 0));
    EXPECT_FALSE(ks_svc_register(x, 300002, 1, dispatch_b, 0));
    EXPECT_FALSE(ks_svc_register(x, 300003, 1, dispatch_a, IPPROTO_TCP));
    ks_svc_unreg(300000, 1);
    // Once the old entry is gone, the same program and version may go to another function.
    EXPECT_TRUE(ks_svc_reg(x, 300000, 1, dispatch_b, nullptr));
    ks_svc_unregister(300002, 1);
    EXPECT_TRUE(ks_svc_register(x, 300002, 1, dispatch_b, 0));
    x->ops->destroy(x);
}

TEST(SvcServices, AListenerHasNoArguments) {
    uint16_t port;
    const int sock = svc_test::loopback_socket(SOCK_STREAM, &port);
    svc_xprt* x = ks_svc_vc_create(sock, 0, 0);
    ASSERT_NE(x, nullptr);
    // The death check runs the call in a child process, so the transport in this process is intact
    // and still has to be destroyed.
    EXPECT_DEATH(x->ops->getargs(x, xdr_proc<xdr_void>, nullptr), "");
    x->ops->destroy(x);
}

// ---- The raw transport ----

uint32_t g_raw_proc;
// Doubles its single argument, so the reply shows that decoding and encoding both took place: 21
// comes back as 42. Arguments that do not decode get an error reply and nothing else.
void raw_dispatch(rpc_request* r, svc_xprt* x) {
    g_raw_proc = r->proc;
    uint32_t v = 0;
    if (!x->ops->getargs(x, xdr_proc<xdr_u_int>, &v)) {
        ks_svcerr_decode(x);
        return;
    }
    v *= 2;
    ks_svc_sendreply(x, xdr_proc<xdr_u_int>, &v);
}

TEST(SvcRaw, ACallThroughTheSharedBuffer) {
    svc_xprt* x = ks_svc_raw_create();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ks_svc_raw_create(), x);
    EXPECT_TRUE(fdset().empty());  // it never waits in select
    ASSERT_TRUE(ks_svc_reg(x, 400000, 1, raw_dispatch, nullptr));
    const bytes call = svc_test::call_bytes(77, 400000, 1, 3, 0, {}, units({21}));
    char* buf = detail::rpc_raw_buffer();
    // The call and its reply use the same buffer, so the reply overwrites these bytes. No socket
    // is involved, so the test calls the dispatcher itself instead of waiting for the loop.
    std::memcpy(buf, call.data(), call.size());
    detail::svc_dispatch(x, nullptr);
    EXPECT_EQ(g_raw_proc, 3u);
    svc_test::reply r;
    // An accepted reply with an empty verifier has a 24-byte header; with the 4-byte result that
    // is 28, so 40 bytes cover it.
    ASSERT_TRUE(svc_test::parse_reply(bytes(buf, buf + 40), &r));
    EXPECT_EQ(r.reply_stat, 0u);
    EXPECT_EQ(r.stat, 0u);
    EXPECT_EQ(bytes(r.rest.begin(), r.rest.begin() + 4), units({42}));
}

// ---- The event loop's switch ----

TEST(SvcRt, WorkerThreadsSwitchedThroughTheEventLoop) {
    // No installation call: linking the library installs the switch.
    pfm_init();
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int count = -1;
    ASSERT_EQ(rt_get_worker_threads(&count), 0);
    EXPECT_EQ(count, 0);
    // Setting a count does three things seen below: it stores the number, turns the multithreaded
    // mode on and starts the pool.
    ASSERT_EQ(rt_set_worker_threads(3), 0);
    ASSERT_EQ(rt_get_worker_threads(&count), 0);
    EXPECT_EQ(count, 3);
    int v = 0;
    ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_MTMODE_GET, &v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(fdset().size(), 1u);  // the pool is running with its wake-up pair
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt_set_worker_threads(5), 1);  // settled once the pool runs
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to set multithread mode"), std::string::npos) << err;
    // Ends the three workers, which would otherwise outlive the test.
    ks_svc_stop_threads();
}

}  // namespace
