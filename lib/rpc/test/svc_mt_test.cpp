// The worker pool and the resume of requests set aside.
#include "lib/rpc/svc.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/rpc/test/svc_test_util.h"

namespace {

using namespace std::chrono_literals;
using svc_test::bytes;
using svc_test::eventually;
using svc_test::registered_sockets;
using svc_test::units;

// Raw record-marked calls are sent over TCP to a dispatcher whose services block, set their
// request aside or resume another one. They report through global atomics and latches, which the
// tests read to learn what happened inside the server. The Pool fixture runs the same services
// with worker threads or with the loop alone, since releasing a request behaves differently in the
// two modes. The globals are not reset and an opened latch stays open, so each test counts on a
// fresh process.
constexpr uint32_t kProg = 0x20000555;

// kHold and kResume work as a pair: the first publishes its key and releases its request, the
// second resumes by that key. kHoldAlone releases with nobody to resume it.
enum : uint32_t { kEcho = 1, kBlock = 2, kHold = 10, kResume = 11, kHoldAlone = 12 };

// A latch the services wait on, each wait bounded.
struct latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Returns false after ten seconds, so a broken test fails instead of hanging. The flag is
    // checked before sleeping, so a release that came before the wait is not lost.
    bool wait() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

std::atomic<int> g_in_service{0};
// The highest value g_in_service has reached; it shows a brief excess that a later look at the
// current count would miss.
std::atomic<int> g_most_in_service{0};
latch g_blocked;

// What the hold and resume services saw.
std::mutex g_key_lock;
// Written by the held call and read by the resuming one, which run on different workers in the
// pool, hence the lock.
std::string g_key;
latch g_released;
latch g_resumed;
// The three results start at -1, which none of the tests expects, so a service that did not run
// cannot pass for a success of 0.
std::atomic<int32_t> g_release_result{-1};
std::atomic<int32_t> g_resume_first{-1};
std::atomic<int32_t> g_resume_second{-1};

void reply_u(svc_xprt* x, uint32_t v) { ks_svc_sendreply(x, xdr_proc<xdr_u_int>, &v); }

void dispatch(rpc_request* r, svc_xprt* x) {
    switch (r->proc) {
    case kEcho: {
        char* s = nullptr;
        if (x->ops->getargs(x, xdr_proc<xdr_wrapstring>, &s)) ks_svc_sendreply(x, xdr_proc<xdr_wrapstring>, &s);
        x->ops->freeargs(x, xdr_proc<xdr_wrapstring>, &s);
        return;
    }
    case kBlock: {
        const int now = g_in_service.fetch_add(1) + 1;
        int seen = g_most_in_service.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // so the loop ends once now is stored or another thread has recorded at least as much.
        while (now > seen && !g_most_in_service.compare_exchange_weak(seen, now)) {}
        g_blocked.wait();
        g_in_service.fetch_sub(1);
        reply_u(x, kBlock);
        return;
    }
    case kHold: {
        char key[KS_SVC_RESUME_KEY_SIZE];
        ASSERT_TRUE(ks_svc_resume_get_key(x, key));
        {
            std::lock_guard<std::mutex> lock(g_key_lock);
            g_key = key;
        }
        svc_xprt* mine = x;
        // The release writes to the pointer it is given, so it gets a copy; mine keeps the
        // transport for the reply.
        svc_xprt* handed = x;
        g_release_result.store(ks_svc_resume_operation(KS_SVC_RESUME_RELEASE, key, &handed));
        int pool = 0;
        ks_rpc_control(KS_RPC_SVC_MTMODE_GET, &pool);
        // In the pool the release returns at once and takes the transport away, so this worker
        // waits until another one has resumed the request. Without a pool the release itself
        // serves other calls and returns once the request is resumed, so there is nothing left to
        // wait for.
        if (pool) {
            EXPECT_EQ(handed, nullptr);
            // Signalled after the result is stored, so a test that waited on this latch can read
            // g_release_result and send its next call.
            g_released.release();
            g_resumed.wait();
        }
        reply_u(mine, kHold);
        return;
    }
    case kResume: {
        std::string key;
        {
            std::lock_guard<std::mutex> lock(g_key_lock);
            key = g_key;
        }
        svc_xprt* xp = x;
        g_resume_first.store(ks_svc_resume_operation(KS_SVC_RESUME_RESUME, key.c_str(), &xp));
        // The pointer is set again so that the second attempt starts from the same transport,
        // whatever the first left in it.
        xp = x;
        g_resume_second.store(ks_svc_resume_operation(KS_SVC_RESUME_RESUME, key.c_str(), &xp));
        // Comes after both attempts: had the held worker been woken between them, it could have
        // replied and finished, and the second attempt would no longer meet a request in progress.
        g_resumed.release();
        return;  // the connection went back to the held call
    }
    case kHoldAlone: {
        char key[KS_SVC_RESUME_KEY_SIZE];
        ASSERT_TRUE(ks_svc_resume_get_key(x, key));
        svc_xprt* xp = x;
        // Sends the result code of the release as the reply, so the client can see that it timed
        // out.
        reply_u(x, static_cast<uint32_t>(ks_svc_resume_operation(KS_SVC_RESUME_RELEASE, key, &xp)));
        return;
    }
    default: ks_svcerr_noproc(x);
    }
}

// TCP carries calls as records, so the call bytes are wrapped in a record mark.
bytes call(uint32_t xid, uint32_t proc, const bytes& args = {}) {
    return svc_test::record(svc_test::call_bytes(xid, kProg, 1, proc, 0, {}, args));
}

// Gives 0 when no reply could be read or its body is not exactly one XDR integer. The xid check
// tells which of several calls on a connection was answered.
uint32_t reply_value(int s, uint32_t xid, int timeout_ms = 10000) {
    svc_test::reply r;
    if (!svc_test::parse_reply(svc_test::read_record(s, timeout_ms), &r)) return 0;
    EXPECT_EQ(r.xid, xid);
    return r.rest.size() == 4
               ? (uint32_t{r.rest[0]} << 24 | uint32_t{r.rest[1]} << 16 | uint32_t{r.rest[2]} << 8 | r.rest[3])
               : 0;
}

class Pool : public testing::Test {
protected:
    void start(bool threaded) {
        threaded_ = threaded;
        if (threaded) {
            // Thread mode and the workers are set up before the listener is made and before the
            // loop can hand out work.
            int on = 1;
            ASSERT_TRUE(ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &on));
            ASSERT_TRUE(ks_svc_setup_threads());  // 16 workers by default
        }
        const int sock = svc_test::loopback_socket(SOCK_STREAM, &port_);
        listener_ = ks_svc_vc_create(sock, 0, 0);
        ASSERT_NE(listener_, nullptr);
        ASSERT_TRUE(ks_svc_reg(listener_, kProg, 1, dispatch, nullptr));
        // Taken with the listener registered and no client connected, so anything above it is a
        // connection the server has accepted.
        base_ = registered_sockets();
        loop_ = std::make_unique<svc_test::server_loop>();
    }
    void TearDown() override {
        // Opens the latches first, so that workers still inside kBlock or kHold after a failed
        // test can finish without using up their ten seconds.
        g_blocked.release();
        g_resumed.release();
        for (int s : clients_) close(s);
        // Workers let go of closed connections before the pool stops.
        if (threaded_) eventually([this] { return registered_sockets() == base_; });
        // The loop stops before the pool, because it is what hands work to the workers.
        loop_.reset();
        if (threaded_) ks_svc_stop_threads();
    }
    int client() {
        const int s = svc_test::connect_tcp(port_);
        EXPECT_GE(s, 0);
        clients_.push_back(s);
        return s;
    }
    // Connects n clients and waits until the server has taken each in.
    std::vector<int> clients(size_t n) {
        std::vector<int> out;
        for (size_t i = 0; i < n; ++i) out.push_back(client());
        // A finished connect only means that the kernel queued the connection, so the helper waits
        // for the server's own count.
        EXPECT_TRUE(eventually([&] { return registered_sockets() == base_ + n; }));
        return out;
    }

    bool threaded_ = false;
    svc_xprt* listener_ = nullptr;
    uint16_t port_ = 0;
    size_t base_ = 0;
    std::unique_ptr<svc_test::server_loop> loop_;
    std::vector<int> clients_;
};

TEST_F(Pool, WithSixteenWorkersBusyASeventeenthTransportWaits) {
    start(true);
    const std::vector<int> cs = clients(17);
    // One call on each connection, because work is spread by transport.
    for (uint32_t i = 0; i < 17; ++i) ASSERT_TRUE(svc_test::send_all(cs[i], call(i + 1, kBlock)));
    ASSERT_TRUE(eventually([] { return g_in_service.load() == 16; }));
    // Gives a seventeenth service time to start, if one could, before the count is looked at
    // again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_in_service.load(), 16);  // the seventeenth waits for a worker
    g_blocked.release();
    for (uint32_t i = 0; i < 17; ++i) EXPECT_EQ(reply_value(cs[i], i + 1), kBlock);
    // The peak covers the time after the release too: the last call began only once another had
    // left.
    EXPECT_EQ(g_most_in_service.load(), 16);
}

TEST_F(Pool, AHalfSentRecordStallsNoOtherConnection) {
    start(true);
    const std::vector<int> cs = clients(2);
    const bytes stalled = call(1, kEcho, svc_test::xdr_string_bytes("never finished"));
    // Twenty bytes are the record mark and the first four words of the call, so the server has
    // begun a record whose end does not come.
    ASSERT_TRUE(svc_test::send_all(cs[0], bytes(stalled.begin(), stalled.begin() + 20)));
    // Gives a worker time to take up the unfinished record before the second connection sends its
    // call.
    std::this_thread::sleep_for(100ms);
    const auto start_time = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc_test::send_all(cs[1], call(2, kEcho, svc_test::xdr_string_bytes("ok"))));
    svc_test::reply r;
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_record(cs[1], 5000), &r));
    EXPECT_EQ(r.xid, 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 5s);
}

TEST_F(Pool, ReleaseThenResumeAnswersTheHeldCall) {
    start(true);
    const int s = clients(1)[0];
    ASSERT_TRUE(svc_test::send_all(s, call(100, kHold)));
    // Waits until the request has been set aside; sent earlier, the resuming call could find
    // nothing to resume.
    ASSERT_TRUE(g_released.wait());
    EXPECT_EQ(g_release_result.load(), 0);
    // Another call on the same connection, served while the first is held.
    ASSERT_TRUE(svc_test::send_all(s, call(101, kResume)));
    // The held call answers with its own xid on the connection it got back.
    EXPECT_EQ(reply_value(s, 100), kHold);
    EXPECT_EQ(g_resume_first.load(), 0);
    EXPECT_EQ(g_resume_second.load(), 4);  // its worker holds the connection already
    // One more call checks that the connection still serves requests after being released and
    // given back.
    ASSERT_TRUE(svc_test::send_all(s, call(102, kEcho, svc_test::xdr_string_bytes("go on"))));
    svc_test::reply r;
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_record(s, 5000), &r));
    EXPECT_EQ(r.xid, 102u);
}

TEST_F(Pool, SingleThreadedReleaseServesOtherCallsUntilResumed) {
    start(false);
    const int s = clients(1)[0];
    ASSERT_TRUE(svc_test::send_all(s, call(200, kHold)));
    // Time for the loop to reach the held call and start serving others from within it.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(svc_test::send_all(s, call(201, kResume)));
    // The answer to call 200 depends on call 201 being served while call 200 is still unfinished,
    // on the same connection and the same thread.
    EXPECT_EQ(reply_value(s, 200), kHold);
    EXPECT_EQ(g_release_result.load(), 0);
    EXPECT_EQ(g_resume_first.load(), 0);
}

TEST_F(Pool, IdleConnectionsBeyondTheRegistryLockNoClientOut) {
    // Accepted by workers: each connection beyond the registry closes the
    // one idle longest while the loop hands out what is ready.
    ASSERT_TRUE(svc_test::allow_descriptors(2 * KS_SVC_MAX_XPRTS + 256));
    start(true);
    // A second listen on the same socket only raises its backlog, so the flood of connects can
    // queue while the server catches up.
    ASSERT_EQ(listen(listener_->sock, static_cast<int>(KS_SVC_MAX_XPRTS)), 0);
    // The listener has a place in the registry too, so these connections already exceed it before
    // the last client arrives.
    for (uint32_t i = 0; i < KS_SVC_MAX_XPRTS; ++i) client();
    const int s = client();
    ASSERT_TRUE(svc_test::send_all(s, call(500, kEcho, svc_test::xdr_string_bytes("answered"))));
    svc_test::reply r;
    ASSERT_TRUE(svc_test::parse_reply(svc_test::read_record(s, 60000), &r));
    EXPECT_EQ(r.xid, 500u);
    EXPECT_EQ(r.rest, svc_test::xdr_string_bytes("answered"));
}

TEST_F(Pool, AFullRegistryClosesNoConnectionWhoseCallIsSetAside) {
    // The held connection is the one idle longest when the registry fills in
    // the nested loop; the room for new connections is made elsewhere.
    ks_svc_resume_set_timeout(60);
    ASSERT_TRUE(svc_test::allow_descriptors(2 * KS_SVC_MAX_XPRTS + 256));
    start(false);
    const int s = clients(1)[0];
    ASSERT_TRUE(svc_test::send_all(s, call(400, kHold)));
    // The key is published just before the release, so once it is there the held call has reached
    // its service and its connection is the oldest one.
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(g_key_lock);
        return !g_key.empty();
    }));
    // Room for the connections the loop has not accepted yet.
    ASSERT_EQ(listen(listener_->sock, static_cast<int>(KS_SVC_MAX_XPRTS)), 0);
    for (uint32_t i = 0; i < KS_SVC_MAX_XPRTS; ++i) client();
    // Connects last, so its call comes from a connection that needed room made in the full
    // registry.
    const int resumer = client();
    ASSERT_TRUE(svc_test::send_all(resumer, call(401, kResume)));
    // Served once the loop has taken in every connection before it.
    EXPECT_EQ(reply_value(s, 400, 60000), kHold);
    EXPECT_EQ(g_resume_first.load(), 0);
}

TEST_F(Pool, SingleThreadedReleaseWithoutResumeTimesOut) {
    // The setter returns the timeout in force afterwards. Zero and negative values change nothing:
    // 0 reports the default of 315, 1 is taken, and -4 still gives 1.
    EXPECT_EQ(ks_svc_resume_set_timeout(0), 315);
    EXPECT_EQ(ks_svc_resume_set_timeout(1), 1);
    EXPECT_EQ(ks_svc_resume_set_timeout(-4), 1);
    start(false);
    const int s = clients(1)[0];
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc_test::send_all(s, call(300, kHoldAlone)));
    // 6 is the release's result when the time runs out, here after the one second set above.
    EXPECT_EQ(reply_value(s, 300), 6u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Resume, KeysThatNameNoRequest) {
    const std::string pid = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    struct tc {
        std::string key;
        int32_t op;
        int32_t expect;
    };
    // A key is made of process id, thread id and a number, with thread 0 when there is no pool. A
    // key with missing parts gives 1, another process's id 2, an unknown operation 7, and a
    // well-formed key that nobody waits for 3.
    const tc cases[] = {
        {"12.5", KS_SVC_RESUME_RESUME, 1},         {"", KS_SVC_RESUME_GET, 1},
        {other + ".0.1", KS_SVC_RESUME_RESUME, 2}, {pid + ".0.1", 9, 7},
        {pid + ".0.77", KS_SVC_RESUME_RESUME, 3},  // no nested loop waits for it
        {pid + ".0.77", KS_SVC_RESUME_GET, 3},
    };
    for (const tc& c : cases) {
        svc_xprt* x = nullptr;
        EXPECT_EQ(ks_svc_resume_operation(c.op, c.key.c_str(), &x), c.expect) << c.key;
    }
    EXPECT_EQ(ks_svc_resume_operation(KS_SVC_RESUME_GET, nullptr, nullptr), 1);
}

TEST_F(Pool, ThreadedKeysOfNoBusyWorker) {
    start(true);
    svc_xprt* x = nullptr;
    // The key is well formed and names a live thread, but that is the test's own thread and not a
    // worker, so the result is 5 and not the 1 for a malformed key.
    const std::string key = std::to_string(getpid()) + "." + std::to_string(gettid()) + ".1";
    EXPECT_EQ(ks_svc_resume_operation(KS_SVC_RESUME_GET, key.c_str(), &x), 5);
    char buf[KS_SVC_RESUME_KEY_SIZE];
    // A blank transport has no request being served, so no key can be made for it.
    svc_xprt none{};
    EXPECT_FALSE(ks_svc_resume_get_key(&none, buf));
}

// Threads are limited per user: as nobody, with room for three more, the pool
// of sixteen cannot start; the three it made are told to stop and end.
[[noreturn]] void start_pool_as_nobody() {
    std::thread([] {}).join();  // a sanitizer starts its own thread with the first one
    const size_t before = svc_test::thread_count();
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // With one thread running before, the limit is 4, so three workers start and the fourth is
    // refused. Root is exempt from this limit, hence the change of user.
    const rlim_t limit = before + 3;
    const rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(11);
    int on = 1;
    ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &on);
    if (ks_svc_setup_threads()) _exit(12);
    // Polls for up to five seconds (500 times 10 ms), since the workers end on their own time
    // after being told to stop.
    for (int i = 0; i < 500 && svc_test::thread_count() != before; ++i) usleep(10000);
    // The codes 10 to 13 tell which step failed; only 0 means that every worker made is gone.
    _exit(svc_test::thread_count() == before ? 0 : 13);
}

TEST(PoolStart, AFailedStartStopsTheWorkersItMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The death test runs the function in a child process, so the lost privileges and the thread
    // limit do not reach the test runner.
    EXPECT_EXIT(start_pool_as_nobody(), testing::ExitedWithCode(0), "");
}

}  // namespace
