// Our clients: against the system library's servers, against servers played
// by hand (xids, senders, silence), in-process through the raw transport, and
// the creation calls over socket addresses.
#include "lib/rpc/clnt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/sysutl_clnt.h"
#include "lib/rpc/test/svc_test_util.h"
#include "lib/rpc/test/tirpc_server_util.h"

namespace {

using namespace std::chrono_literals;
using svc_test::bytes;
using steady = std::chrono::steady_clock;

// Program number shared by the servers, clients and raw registration below. Cases that need an
// unregistered program use kProg + 1, so neither number may be given to another service in the
// same test.
constexpr uint32_t kProg = 0x20000451;
// The wait for calls that should be answered. It is generous, so a slow machine does not turn a
// success into a time-out; cases about time-outs pass or set their own short values.
constexpr ks_timeval kWait{10, 0};

// A client over a socket of its own for the "tcp" or "udp" entry.
ks_client* client_to(bool tcp, uint16_t port, uint32_t prog, uint32_t vers) {
    // The -1 passed below asks the creator to open the socket itself. The two zeros leave the send
    // and receive sizes to the library. A null result has its reason in ks_rpc_get_createerr(), in
    // the calling thread.
    sockaddr_in sin = svc_test::loopback_addr(port);
    ks_netbuf addr{sizeof sin, sizeof sin, &sin};
    return ks_clnt_tli_create(-1, ks_getnetconfigent(tcp ? "tcp" : "udp"), &addr, prog, vers, 0, 0);
}

ks_clnt_stat echo(ks_client* c, const std::string& text, std::string* out) {
    // The string filter works on a char*, so both directions pass the address of a pointer. With
    // got null, decoding allocates the string, which ks_clnt_freeres releases.
    const char* in = text.c_str();
    char* got = nullptr;
    const ks_clnt_stat st =
        ks_clnt_call(c, tirpc_test::kEcho, xdr_proc<xdr_wrapstring>, &in, xdr_proc<xdr_wrapstring>, &got, kWait);
    // The copy must come before ks_clnt_freeres, which releases what got points to. On a failure
    // out keeps its old value, so callers check the status first.
    if (st == KS_RPC_SUCCESS) *out = got;
    ks_clnt_freeres(c, xdr_proc<xdr_wrapstring>, &got);
    return st;
}

ks_clnt_stat null_call(ks_client* c, ks_timeval wait = kWait) {
    // Procedure 0 takes and returns nothing, so only the message headers travel. On a client from
    // udp_client the total set by control wins over wait, which is why those cases can time out in
    // well under 10 s with the default.
    return ks_clnt_call(c, 0, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, wait);
}

// ---- Against the system library's servers ----

class TirpcServer : public testing::TestWithParam<bool> {
protected:
    // The parameter is true for TCP and false for UDP; each case picks its port and its
    // expectations from it.
    bool tcp() const { return GetParam(); }
    uint16_t port() const { return tcp() ? server_.tcp_port() : server_.udp_port(); }
    // Serves versions 2 to 3 of kProg. A fresh one is made for each case, so nothing carries over
    // between TCP and UDP runs.
    tirpc_test::tirpc_server server_{kProg, 2, 3};
};

TEST_P(TirpcServer, NullAndEcho) {
    ASSERT_TRUE(server_.ok());
    ks_client* c = client_to(tcp(), port(), kProg, 2);
    ASSERT_NE(c, nullptr) << ks_rpc_get_createerr()->cf_stat;
    EXPECT_STREQ(c->cl_netid, tcp() ? "tcp" : "udp");
    EXPECT_EQ(null_call(c), KS_RPC_SUCCESS);
    // Three encodings: the empty string is a length word alone, "hello" needs three bytes of
    // padding to reach a multiple of four, and 5000 bytes need none.
    for (const std::string& text : {std::string(), std::string("hello"), std::string(5000, 'q')}) {
        std::string out;
        ASSERT_EQ(echo(c, text, &out), KS_RPC_SUCCESS);
        EXPECT_EQ(out, text);
    }
    ks_clnt_destroy(c);
}

TEST_P(TirpcServer, ErrorsCarryTheirDetails) {
    ASSERT_TRUE(server_.ok());
    ks_client* c = client_to(tcp(), port(), kProg, 3);
    ASSERT_NE(c, nullptr);
    // Version 3 is served but procedure 9 is not, so the failure is about the procedure. The next
    // two steps move the same client to a bad version and then to a bad program.
    EXPECT_EQ(ks_clnt_call(c, 9, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, kWait), KS_RPC_PROCUNAVAIL);

    uint32_t vers = 7;
    ASSERT_TRUE(ks_clnt_control(c, KS_CLSET_VERS, &vers));
    EXPECT_EQ(null_call(c), KS_RPC_PROGVERSMISMATCH);
    ks_rpc_err err{};
    // Read before the next call, whose outcome replaces it. The range reported, 2 to 3, is what
    // server_ was built with, not the 7 that was asked for.
    ks_clnt_geterr(c, &err);
    EXPECT_EQ(err.re_status, KS_RPC_PROGVERSMISMATCH);
    EXPECT_EQ(err.re_vers.low, 2u);
    EXPECT_EQ(err.re_vers.high, 3u);

    // The version is still 7 here, yet the answer is about the program: a server that lacks the
    // program has no version range to report.
    uint32_t prog = kProg + 1;
    ASSERT_TRUE(ks_clnt_control(c, KS_CLSET_PROG, &prog));
    EXPECT_EQ(null_call(c), KS_RPC_PROGUNAVAIL);
    ks_clnt_destroy(c);
}

// Arguments the server cannot decode (over TCP, where the record ends; the
// system's datagram server decodes past the datagram), and a result we
// cannot.
TEST_P(TirpcServer, UndecodableEitherWay) {
    ASSERT_TRUE(server_.ok());
    ks_client* c = client_to(tcp(), port(), kProg, 2);
    ASSERT_NE(c, nullptr);
    if (tcp()) {
        EXPECT_EQ(ks_clnt_call(c, tirpc_test::kEcho, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, kWait),
                  KS_RPC_CANTDECODEARGS);
    }
    // An empty string comes back: four bytes where a hyper needs eight.
    const char* in = "";
    int64_t out = 0;
    EXPECT_EQ(ks_clnt_call(c, tirpc_test::kEcho, xdr_proc<xdr_wrapstring>, &in, xdr_proc<xdr_hyper>, &out, kWait),
              KS_RPC_CANTDECODERES);
    // The client stays usable.
    EXPECT_EQ(null_call(c), KS_RPC_SUCCESS);
    ks_clnt_destroy(c);
}

TEST_P(TirpcServer, SocketAddressCallsReachTheServer) {
    ASSERT_TRUE(server_.ok());
    sockaddr_in sin = svc_test::loopback_addr(port());
    // -1 asks the creator to open a socket and write its descriptor back here; the control request
    // below must then name the same one.
    int sock = -1;
    ks_client* c =
        tcp() ? sysutl_clnttcp_create(reinterpret_cast<sockaddr*>(&sin), kProg, 2, &sock, 0, 0)
              : sysutl_clntudp_create(reinterpret_cast<sockaddr*>(&sin), kProg, 2, ks_timeval{1, 0}, &sock, 0, 0);
    ASSERT_NE(c, nullptr) << ks_rpc_get_createerr()->cf_stat;
    EXPECT_GE(sock, 0);
    int fd = -1;
    ASSERT_TRUE(ks_clnt_control(c, KS_CLGET_FD, &fd));
    EXPECT_EQ(fd, sock);
    std::string out;
    EXPECT_EQ(echo(c, "over the older calls", &out), KS_RPC_SUCCESS);
    EXPECT_EQ(out, "over the older calls");
    // Our own socket, bound to a port of the library's range.
    EXPECT_GE(svc_test::local_port(sock), 49152);
    ks_clnt_destroy(c);
}

// Runs each TirpcServer case twice, with the suffix Tcp or Udp in its name.
INSTANTIATE_TEST_SUITE_P(Transports, TirpcServer, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Udp"; });

// ---- Servers played by hand ----

uint32_t be32(const uint8_t* p) {
    // Each byte is widened before the shift: a plain uint8_t would become a signed int, and a top
    // byte of 0x80 or more would not fit after shifting by 24. The tests use this on the first
    // word of a message, its xid.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// An accepted reply with a void result.
bytes success_reply(uint32_t xid) { return svc_test::units({xid, 1, 0, 0, 0, 0}); }

// A UDP socket on loopback answering each call through answer (which may
// send nothing), for as long as the test runs.
class udp_peer {
public:
    // The socket is bound before the thread starts, so port() is valid once the constructor
    // returns, and a datagram sent before the thread first polls waits in the socket. answer runs
    // on the peer's thread: what it captures by reference must outlive the peer and be fit for use
    // from two threads.
    explicit udp_peer(std::function<void(int sock, const bytes& call, const sockaddr_in& from)> answer)
        : answer_(std::move(answer)) {
        sock_ = svc_test::loopback_socket(SOCK_DGRAM, &port_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // The short poll lets the loop look at stop_ about every 20 ms; a blocking receive
                // would leave the destructor waiting in join.
                pollfd pfd{sock_, POLLIN, 0};
                if (poll(&pfd, 1, 20) <= 0) continue;
                // Larger than any UDP payload over IPv4, so a call is not cut short; it is then
                // trimmed to the length received.
                bytes call(65536);
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(sock_, call.data(), call.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                call.resize(static_cast<size_t>(n));
                {
                    // The call is recorded before it is answered, so a client that has its reply
                    // can count on finding the call in calls(). The lock is released before
                    // answer_ runs, so a handler does not hold up readers.
                    std::lock_guard<std::mutex> guard(lock_);
                    calls_.push_back(call);
                    arrivals_.push_back(steady::now());
                }
                answer_(sock_, call, from);
            }
        });
    }
    ~udp_peer() {
        // The order matters: the thread uses sock_ until it has been joined, and a descriptor
        // closed earlier could be reused by another socket meanwhile.
        stop_.store(true);
        thread_.join();
        close(sock_);
    }
    uint16_t port() const { return port_; }
    std::vector<bytes> calls() {
        // Returns a copy made under the lock, since the thread may append while the test reads.
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    std::vector<steady::time_point> arrivals() {
        std::lock_guard<std::mutex> guard(lock_);
        return arrivals_;
    }

private:
    std::function<void(int, const bytes&, const sockaddr_in&)> answer_;
    int sock_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<bytes> calls_;
    std::vector<steady::time_point> arrivals_;
    std::thread thread_;
};

void reply_to(int sock, const bytes& data, const sockaddr_in& to) {
    sendto(sock, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

ks_client* udp_client(uint16_t port, ks_timeval retry, ks_timeval total) {
    ks_client* c = client_to(false, port, kProg, 1);
    if (c == nullptr) return nullptr;
    // retry is the first wait before sending again, total the limit for the whole call. The total
    // set here replaces the wait that ks_clnt_call is given: null_call passes 10 s, and the cases
    // below still time out by total.
    ks_clnt_control(c, KS_CLSET_RETRY_TIMEOUT, &retry);
    ks_clnt_control(c, KS_CLSET_TIMEOUT, &total);
    return c;
}

// Control 10 gives each call's xid as the peer saw it. Control 11 stores the
// value given moved by step in network byte order; the next call moves the
// word back as this little-endian host reads it, so its first byte on the
// wire changes: wire is what goes out.
template <class Peer>
void expect_wire_xids(ks_client* c, Peer& peer, int32_t step, uint32_t wire) {
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(null_call(c), KS_RPC_SUCCESS);
        uint32_t xid = 0;
        ASSERT_TRUE(ks_clnt_control(c, KS_CLGET_XID, &xid));
        // Exactly i calls after i rounds also shows that nothing was sent twice, so the last call
        // recorded belongs to the xid just read.
        ASSERT_EQ(peer.calls().size(), i);
        EXPECT_EQ(xid, be32(peer.calls().back().data()));
    }
    const uint32_t want = 0x01020304;
    uint32_t set = want;
    ASSERT_TRUE(ks_clnt_control(c, KS_CLSET_XID, &set));
    uint32_t stored = 0;
    ASSERT_TRUE(ks_clnt_control(c, KS_CLGET_XID, &stored));
    EXPECT_EQ(stored, want + static_cast<uint32_t>(step));
    ASSERT_EQ(null_call(c), KS_RPC_SUCCESS);
    // Traced for datagrams, step -1: 0x01020304 is stored as 0x01020303, bytes 01 02 03 03. The
    // host reads them as 0x03030201, adds 1 and sends 02 02 03 03. For connections, step +1: bytes
    // 01 02 03 05 read as 0x05030201, less 1, go out as 00 02 03 05.
    EXPECT_EQ(be32(peer.calls().back().data()), wire);
}

TEST(DatagramClient, XidControlIsTheWireXid) {
    udp_peer peer([](int sock, const bytes& call, const sockaddr_in& from) {
        reply_to(sock, success_reply(be32(call.data())), from);
    });
    // The first retry is a whole second away, far longer than a loopback answer takes, so the
    // exact call counts in expect_wire_xids hold.
    ks_client* c = udp_client(peer.port(), ks_timeval{1, 0}, ks_timeval{5, 0});
    ASSERT_NE(c, nullptr);
    expect_wire_xids(c, peer, -1, 0x02020303);
    ks_clnt_destroy(c);
}

TEST(DatagramClient, ReplyOfAnotherXidIsIgnoredUntilTheTimeout) {
    udp_peer peer([](int sock, const bytes& call, const sockaddr_in& from) {
        reply_to(sock, success_reply(be32(call.data()) + 1), from);
    });
    // With doubling waits the call is sent at 0 and 0.2 s; the second wait of 0.4 s takes it past
    // the 0.3 s total. Hence at least two calls at the peer, and a reply with a wrong xid does not
    // end the waiting.
    ks_client* c = udp_client(peer.port(), ks_timeval{0, 200000}, ks_timeval{0, 300000});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c), KS_RPC_TIMEDOUT);
    EXPECT_GE(peer.calls().size(), 2u);
    ks_clnt_destroy(c);
}

// The safe form of a datagram reply: only the address the call went to
// answers it.
TEST(DatagramClient, ReplyFromAnotherAddressIsIgnored) {
    uint16_t other_port = 0;
    const int other = svc_test::loopback_socket(SOCK_DGRAM, &other_port);
    ASSERT_GE(other, 0);
    std::atomic<bool> from_right{false};
    {
        // The peer's thread answers through other until it is gone.
        udp_peer peer([&](int sock, const bytes& call, const sockaddr_in& from) {
            // Both answers carry the right xid and differ only in the sending socket, so the
            // sender's address alone decides. The flag is atomic because the test sets it while
            // the peer's thread reads it.
            reply_to(from_right.load() ? sock : other, success_reply(be32(call.data())), from);
        });
        ks_client* c = udp_client(peer.port(), ks_timeval{0, 200000}, ks_timeval{0, 300000});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(null_call(c), KS_RPC_TIMEDOUT);
        from_right.store(true);
        // The same client succeeds once the address is right, which shows that the time-out above
        // came from the sender and not from the reply's contents.
        EXPECT_EQ(null_call(c), KS_RPC_SUCCESS);
        ks_clnt_destroy(c);
    }
    // Closed only after the inner block has ended and the peer's thread has been joined, as its
    // handler may still send through this socket.
    close(other);
}

// The retry rule scaled down: 250 ms doubling, 1 s in all: sends at 0,
// 0.25 and 0.75 s, time-out after 0.25 + 0.5 + 1 s.
TEST(DatagramClient, RetransmitsAtDoublingIntervals) {
    udp_peer peer([](int, const bytes&, const sockaddr_in&) {});
    ks_client* c = udp_client(peer.port(), ks_timeval{0, 250000}, ks_timeval{1, 0});
    ASSERT_NE(c, nullptr);
    const auto start = steady::now();
    EXPECT_EQ(null_call(c), KS_RPC_TIMEDOUT);
    const auto took = steady::now() - start;
    const auto arrivals = peer.arrivals();
    // Exactly three: after the waits of 0.25 and 0.5 s, 0.75 s is still under the 1 s total, so a
    // third call goes out; its 1 s wait brings the sum to 1.75 s and ends the call.
    ASSERT_EQ(arrivals.size(), 3u);
    const std::chrono::milliseconds expected[] = {0ms, 250ms, 750ms};
    for (size_t i = 0; i < 3; ++i) {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - start);
        // The margins are uneven on purpose: a send can hardly come early, so 20 ms covers clock
        // rounding, while a busy machine can delay the peer's thread much more.
        EXPECT_GE(at, expected[i] - 20ms) << i;
        EXPECT_LE(at, expected[i] + 300ms) << i;
    }
    EXPECT_GE(took, 1730ms);
    EXPECT_LE(took, 2300ms);
    ks_clnt_destroy(c);
}

TEST(DatagramClient, ZeroTotalTimeoutSendsOnce) {
    udp_peer peer([](int sock, const bytes& call, const sockaddr_in& from) {
        reply_to(sock, success_reply(be32(call.data())), from);
    });
    // Made with client_to and not udp_client, because a total set by control would replace the
    // zero wait given to the call.
    ks_client* c = client_to(false, peer.port(), kProg, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c, ks_timeval{0, 0}), KS_RPC_TIMEDOUT);
    // The call returns without waiting, so the peer's thread may not have read the datagram yet;
    // the count has to be polled for.
    EXPECT_TRUE(svc_test::eventually([&] { return peer.calls().size() == 1; }));
    ks_clnt_destroy(c);
}

// A TCP peer: accepts one connection and answers each record through answer.
class tcp_peer {
public:
    // answer returns true to go on with the next record, or false to close the connection and end
    // the thread. The listener exists before the thread starts, so a client may connect as soon as
    // the constructor returns.
    explicit tcp_peer(std::function<bool(int conn, const bytes& call)> answer) : answer_(std::move(answer)) {
        listener_ = svc_test::loopback_socket(SOCK_STREAM, &port_);
        thread_ = std::thread([this] {
            pollfd pfd{listener_, POLLIN, 0};
            // If no client connects within 5 s the thread ends with conn_ still -1, so a case that
            // fails early cannot hang the destructor's join for good.
            if (poll(&pfd, 1, 5000) <= 0) return;
            conn_ = accept(listener_, nullptr, nullptr);
            while (!stop_.load()) {
                const bytes call = svc_test::read_record(conn_, 100);
                // An empty result means that no record was read; the loop goes round to look at
                // stop_ again.
                if (call.empty()) continue;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    calls_.push_back(call);
                }
                if (!answer_(conn_, call)) {
                    close(conn_);
                    // Marks the connection as closed, so the destructor does not close the same
                    // number a second time.
                    conn_ = -1;
                    return;
                }
            }
        });
    }
    ~tcp_peer() {
        stop_.store(true);
        // conn_ is written by the thread without the lock; it may be read here only because the
        // join comes first.
        thread_.join();
        if (conn_ >= 0) close(conn_);
        close(listener_);
    }
    uint16_t port() const { return port_; }
    std::vector<bytes> calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

private:
    std::function<bool(int, const bytes&)> answer_;
    int listener_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<bytes> calls_;
    std::thread thread_;
};

TEST(ConnectionClient, XidControlIsTheWireXid) {
    tcp_peer peer([](int conn, const bytes& call) {
        return svc_test::send_all(conn, svc_test::record(success_reply(be32(call.data()))));
    });
    ks_client* c = client_to(true, peer.port(), kProg, 1);
    ASSERT_NE(c, nullptr);
    // The step has the opposite sign to the datagram client's, so the same input gives another
    // word on the wire.
    expect_wire_xids(c, peer, 1, 0x00020305);
    ks_clnt_destroy(c);
}

TEST(ConnectionClient, RecordsOfAnotherXidAreSkipped) {
    tcp_peer peer([](int conn, const bytes& call) {
        const uint32_t xid = be32(call.data());
        // One send carries three records: a full reply with a wrong xid, a record of only three
        // words where a reply here has six, and the real reply. The client has to drop each of the
        // first two at its record boundary to find the third.
        return svc_test::send_all(
            conn, svc_test::cat({svc_test::record(success_reply(xid + 7)), svc_test::record(svc_test::units({1, 2, 3})),
                                 svc_test::record(success_reply(xid))}));
    });
    ks_client* c = client_to(true, peer.port(), kProg, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c), KS_RPC_SUCCESS);
    ks_clnt_destroy(c);
}

TEST(ConnectionClient, OnlyAnotherXidTimesOut) {
    tcp_peer peer([](int conn, const bytes& call) {
        // Flipping the top bit gives an xid that is sure to differ from the call's.
        return svc_test::send_all(conn, svc_test::record(success_reply(be32(call.data()) ^ 0x80000000u)));
    });
    ks_client* c = client_to(true, peer.port(), kProg, 1);
    ASSERT_NE(c, nullptr);
    const auto start = steady::now();
    // No total was set by control, so the wait given to this call applies. The lower bound below
    // allows 10 ms for clock rounding.
    EXPECT_EQ(null_call(c, ks_timeval{0, 300000}), KS_RPC_TIMEDOUT);
    EXPECT_GE(steady::now() - start, 290ms);
    ks_clnt_destroy(c);
}

TEST(ConnectionClient, ServerClosingIsAReset) {
    // The handler returns false, so the peer closes after reading the whole call. The client meets
    // the end of the stream and reports it as ECONNRESET.
    tcp_peer peer([](int, const bytes&) { return false; });
    ks_client* c = client_to(true, peer.port(), kProg, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c), KS_RPC_CANTRECV);
    ks_rpc_err err{};
    ks_clnt_geterr(c, &err);
    EXPECT_EQ(err.re_errno, ECONNRESET);
    ks_clnt_destroy(c);
}

TEST(ConnectionClient, NoReplyAwaitedWithoutResultAndTimeout) {
    tcp_peer peer([](int, const bytes&) { return true; });
    ks_client* c = client_to(true, peer.port(), kProg, 1);
    ASSERT_NE(c, nullptr);
    // Batched: nothing is awaited. Then a zero wait times out at once.
    EXPECT_EQ(ks_clnt_call(c, 5, xdr_proc<xdr_void>, nullptr, nullptr, nullptr, ks_timeval{0, 0}), KS_RPC_SUCCESS);
    EXPECT_EQ(null_call(c, ks_timeval{0, 0}), KS_RPC_TIMEDOUT);
    // Two records show that the batched call did go out, although its success said nothing about
    // arrival.
    EXPECT_TRUE(svc_test::eventually([&] { return peer.calls().size() == 2; }));
    ks_clnt_destroy(c);
}

// ---- Control requests ----

TEST(Controls, ConnectionAndDatagram) {
    tcp_peer tpeer([](int, const bytes&) { return true; });
    udp_peer upeer([](int, const bytes&, const sockaddr_in&) {});
    ks_client* vc = client_to(true, tpeer.port(), kProg, 4);
    ks_client* dg = client_to(false, upeer.port(), kProg, 4);
    ASSERT_NE(vc, nullptr);
    ASSERT_NE(dg, nullptr);
    for (ks_client* c : {vc, dg}) {
        // Both kinds run through the same requests; where they differ, the datagram client accepts
        // and the connection client refuses.
        const bool is_dg = c == dg;
        ks_timeval tv{3, 500};
        EXPECT_TRUE(ks_clnt_control(c, KS_CLSET_TIMEOUT, &tv));
        ks_timeval got{};
        EXPECT_TRUE(ks_clnt_control(c, KS_CLGET_TIMEOUT, &got));
        EXPECT_EQ(got.tv_sec, 3);
        EXPECT_EQ(got.tv_usec, 500);
        // A negative time is refused on a connection but accepted by a datagram client.
        ks_timeval minus{-1, -1};
        EXPECT_EQ(ks_clnt_control(c, KS_CLSET_TIMEOUT, &minus), is_dg ? 1 : 0);
        ks_timeval too_long{100000001, 0};
        EXPECT_FALSE(ks_clnt_control(c, KS_CLSET_TIMEOUT, &too_long));
        ks_timeval retry{2, 0};
        EXPECT_EQ(ks_clnt_control(c, KS_CLSET_RETRY_TIMEOUT, &retry), is_dg ? 1 : 0);
        EXPECT_EQ(ks_clnt_control(c, KS_CLGET_RETRY_TIMEOUT, &got), is_dg ? 1 : 0);
        uint32_t v = 0;
        EXPECT_TRUE(ks_clnt_control(c, KS_CLGET_VERS, &v));
        EXPECT_EQ(v, 4u);
        EXPECT_TRUE(ks_clnt_control(c, KS_CLGET_PROG, &v));
        EXPECT_EQ(v, kProg);
        int fd = -1;
        EXPECT_TRUE(ks_clnt_control(c, KS_CLGET_FD, &fd));
        EXPECT_GE(fd, 0);
        ks_netbuf nb{};
        EXPECT_TRUE(ks_clnt_control(c, KS_CLGET_SVC_ADDR, &nb));
        ASSERT_EQ(nb.len, sizeof(sockaddr_in));
        sockaddr_in sin{};
        EXPECT_TRUE(ks_clnt_control(c, KS_CLGET_SERVER_ADDR, &sin));
        EXPECT_EQ(ntohs(sin.sin_port), is_dg ? upeer.port() : tpeer.port());
        EXPECT_FALSE(ks_clnt_control(c, KS_CLGET_FD, nullptr));
        // Leaves the descriptor open when the client is destroyed; the two close calls at the end
        // of the case depend on it.
        EXPECT_TRUE(ks_clnt_control(c, KS_CLSET_FD_NCLOSE, nullptr));
        EXPECT_FALSE(ks_clnt_control(c, 99, &v));
        // Hands back the address just read, so the datagram client's target does not change.
        EXPECT_EQ(ks_clnt_control(c, KS_CLSET_SVC_ADDR, &nb), is_dg ? 1 : 0);
    }
    int vfd = -1;
    int dfd = -1;
    // Fetched before the clients are destroyed, as afterwards there is nothing left to ask.
    ks_clnt_control(vc, KS_CLGET_FD, &vfd);
    ks_clnt_control(dg, KS_CLGET_FD, &dfd);
    ks_clnt_destroy(vc);
    ks_clnt_destroy(dg);
    // Told not to close them: still ours.
    EXPECT_EQ(close(vfd), 0);
    EXPECT_EQ(close(dfd), 0);
}

// ---- Raw ----

// Runs before the raw server transport is made: the process keeps it.
// The raw transport is the process's and lives as long: one case sees it
// missing, then made.
TEST(RawClient, NothingDecodesUntilTheRawServerIsMadeThenCallsAreServedInTheCallingThread) {
    ks_client* c = ks_clnt_raw_create(kProg, 1);
    ASSERT_NE(c, nullptr);
    // No raw server exists yet, so nothing has written a reply and decoding the result fails. This
    // must stay ahead of ks_svc_raw_create, which cannot be undone within the process.
    EXPECT_EQ(null_call(c), KS_RPC_CANTDECODERES);

    svc_xprt* raw = ks_svc_raw_create();
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(ks_svc_reg(raw, kProg, 1, svc_test::echo_dispatch, nullptr));
    EXPECT_EQ(ks_clnt_raw_create(kProg, 1), c);
    EXPECT_EQ(null_call(c), KS_RPC_SUCCESS);
    std::string out;
    EXPECT_EQ(echo(c, "through the shared buffer", &out), KS_RPC_SUCCESS);
    EXPECT_EQ(out, "through the shared buffer");
    EXPECT_EQ(ks_clnt_call(c, 9, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, kWait), KS_RPC_PROCUNAVAIL);
    ks_client* other = ks_clntraw_create(kProg + 1, 1);
    EXPECT_EQ(other, c);  // one raw client per process
    // Creating the client again with kProg + 1 changed the program of the one shared client, so
    // from here on calls through c go to the unregistered program too.
    EXPECT_EQ(null_call(other), KS_RPC_PROGUNAVAIL);
    ks_clnt_destroy(c);
}

// ---- Creation ----

TEST(Creation, ErrorsAreTheCallingThreads) {
    EXPECT_EQ(ks_clnt_dg_create(-1, nullptr, kProg, 1, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);
    // Started after this thread has recorded a failure: a record shared between threads would show
    // KS_RPC_UNKNOWNADDR here, while a new thread's own one starts at success.
    std::thread([] { EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_SUCCESS); }).join();

    // An address of another family than the socket.
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(9);
    ks_netbuf v6{sizeof sin6, sizeof sin6, &sin6};
    EXPECT_EQ(ks_clnt_tli_create(-1, ks_getnetconfigent("tcp"), &v6, kProg, 1, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNHOST);

    // Nobody listens: the port is held by a TCP socket that does not listen,
    // so no other program can listen on it meanwhile.
    uint16_t port = 0;
    const int s = svc_test::loopback_socket(SOCK_STREAM, &port, false);
    EXPECT_EQ(client_to(true, port, kProg, 1), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_SYSTEMERROR);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_error.re_errno, ECONNREFUSED);
    close(s);

    // No entry for an own socket.
    EXPECT_EQ(ks_clnt_tli_create(-1, nullptr, &v6, kProg, 1, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);
}

TEST(Creation, Ipv6AddressNeedsAPort) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // The port is left at 0. For IPv6 that is an error, EINVAL, and no socket is handed back: sock
    // is still -1 and can be used for the next attempt.
    sin6.sin6_addr = in6addr_loopback;
    int sock = -1;
    EXPECT_EQ(ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr*>(&sin6), kProg, 1, &sock, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_SYSTEMERROR);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_error.re_errno, EINVAL);
    EXPECT_EQ(sock, -1);

    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(ks_clntudp_create_sockaddr(reinterpret_cast<sockaddr*>(&other), kProg, 1, ks_timeval{1, 0}, &sock, 0, 0),
              nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);
}

// An IPv6 server of ours on ::1, reached through the socket-address calls.
TEST(Creation, Ipv6SocketAddressCalls) {
    const int ts = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int us = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port for each socket; getsockname reads it back when
    // the clients are made.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (bind(ts, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(listen(ts, 8), 0);
    ASSERT_EQ(bind(us, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    svc_xprt* tx = ks_svc_vc_create(ts, 0, 0);
    svc_xprt* ux = ks_svc_dg_create(us, 0, 0);
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(ux, nullptr);
    // Registered once, through the TCP transport, yet the UDP client's call is expected to be
    // served as well: the dispatcher is found by program and version, not by transport.
    ASSERT_TRUE(ks_svc_reg(tx, kProg, 1, svc_test::echo_dispatch, nullptr));
    svc_test::server_loop loop;

    std::vector<std::pair<ks_client*, int>> made;
    for (int fd : {ts, us}) {
        sockaddr_in6 to{};
        socklen_t len = sizeof to;
        getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len);
        int sock = -1;
        ks_client* c =
            fd == ts ? sysutl_clnttcp_create_ext(reinterpret_cast<sockaddr*>(&to), kProg, 1, &sock, 0, 0)
                     : sysutl_clntudp_create(reinterpret_cast<sockaddr*>(&to), kProg, 1, ks_timeval{1, 0}, &sock, 0, 0);
        ASSERT_NE(c, nullptr) << ks_rpc_get_createerr()->cf_stat;
        EXPECT_STREQ(c->cl_netid, fd == ts ? "tcp" : "udp");
        std::string out;
        EXPECT_EQ(echo(c, "over IPv6", &out), KS_RPC_SUCCESS);
        EXPECT_EQ(out, "over IPv6");
        made.emplace_back(c, sock);
    }
    for (auto& [c, sock] : made) {
        EXPECT_GE(sock, 0);
        ks_clnt_destroy(c);
    }
    // The loop has to stop before the transports are destroyed, or it could still be serving one
    // of them.
    loop.stop();
    tx->ops->destroy(tx);
    ux->ops->destroy(ux);
}

TEST(Creation, GetMyAddress) {
    sockaddr_in sin;
    // Fills the record with a pattern first, so that a field the call leaves unset fails the
    // checks below.
    std::memset(&sin, 0xAB, sizeof sin);
    EXPECT_EQ(ks_get_myaddress(&sin), 0);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    // Read byte by byte to check network order: 0x006F is 111, the port mapper's port, followed by
    // 127.0.0.1.
    EXPECT_EQ(b[2], 0x00);
    EXPECT_EQ(b[3], 0x6F);
    EXPECT_EQ(b[4], 127);
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(b[6], 0);
    EXPECT_EQ(b[7], 1);
}

// One entry for each hook call: 't' or 'u' for the hook that ran, and whether it was given a
// client. It is global because the hooks are lambdas without captures.
std::vector<std::pair<char, bool>> g_metered;

TEST(Creation, MeteringHooksSeeEachOlderClient) {
    tirpc_test::tirpc_server server(kProg, 1, 1);
    ASSERT_TRUE(server.ok());
    ks_client_metering_enable([](uint32_t, uint32_t, ks_client* c) { g_metered.emplace_back('t', c != nullptr); },
                              [](uint32_t, uint32_t, ks_client* c) { g_metered.emplace_back('u', c != nullptr); });
    sockaddr_in sin = svc_test::loopback_addr(server.tcp_port());
    int sock = -1;
    ks_client* t = ks_clnttcp_create(&sin, kProg, 1, &sock, 0, 0);
    sin = svc_test::loopback_addr(server.udp_port());
    // Reset to -1 before each creation, or the next client would be given the previous client's
    // socket.
    sock = -1;
    ks_client* u = ks_clntudp_create(&sin, kProg, 1, ks_timeval{1, 0}, &sock);
    sockaddr_in6 no_port{};
    no_port.sin6_family = AF_INET6;
    sock = -1;
    // Fails for want of a port, but the TCP hook still runs, with a null client; that is the {'t',
    // false} entry expected below.
    EXPECT_EQ(ks_clnttcp_create_sockaddr(reinterpret_cast<sockaddr*>(&no_port), kProg, 1, &sock, 0, 0), nullptr);
    ks_client_metering_disable();
    sin = svc_test::loopback_addr(server.udp_port());
    sock = -1;
    ks_client* unseen = ks_clntudp_create(&sin, kProg, 1, ks_timeval{1, 0}, &sock);
    // Three entries for four creations: the last client was made after metering was disabled. It
    // must still work, which the loop below checks.
    EXPECT_EQ(g_metered, (std::vector<std::pair<char, bool>>{{'t', true}, {'u', true}, {'t', false}}));
    for (ks_client* c : {t, u, unseen}) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(null_call(c), KS_RPC_SUCCESS);
        ks_clnt_destroy(c);
    }
}

}  // namespace
