// Network types and NETPATH, universal addresses, the size rule and ports of
// the library's range.
#include "lib/rpc/netconfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/test/svc_test_util.h"

namespace {

// Copies each nc_netid into a string before ks_rpc_endconf closes the walk. A refused type gives
// the one entry "<refused>", so it can be told apart from a type that is accepted but selects
// nothing.
std::vector<std::string> selected(const char* nettype) {
    std::vector<std::string> ids;
    ks_nettype_walk* walk = ks_rpc_setconf(nettype);
    if (walk == nullptr) return {"<refused>"};
    while (const ks_netconfig* nc = ks_rpc_getconf(walk)) ids.emplace_back(nc->nc_netid);
    ks_rpc_endconf(walk);
    return ids;
}

class NetpathEnv : public testing::Test {
protected:
    // Runs after a failed ASSERT too, so a NETPATH set by one case cannot reach the next one in
    // the same process.
    void TearDown() override { unsetenv("NETPATH"); }
};

TEST_F(NetpathEnv, NetworkTypesSelect) {
    // The variable may be inherited from the shell, and TearDown only clears it after a case has
    // run.
    unsetenv("NETPATH");
    struct row {
        const char* nettype;
        std::vector<std::string> ids;
    };
    // The order of the ids counts: the IPv6 entry comes first. "circuit_n" is accepted but empty
    // without NETPATH, while "bogus" gets no walk at all.
    const std::vector<row> rows = {
        {"tcp", {"tcp6", "tcp"}},
        {"TCP", {"tcp6", "tcp"}},
        {"udp", {"udp6", "udp"}},
        {"visible", {}},
        {"circuit_v", {}},
        {"datagram_v", {}},
        // Without NETPATH the list is the visible entries: none.
        {"netpath", {}},
        {"", {}},
        {nullptr, {}},
        {"circuit_n", {}},
        {"bogus", {"<refused>"}},
    };
    for (const row& r : rows) {
        // One row has a null nettype, so the failure label needs a text of its own.
        EXPECT_EQ(selected(r.nettype), r.ids) << (r.nettype != nullptr ? r.nettype : "(null)");
    }
}

TEST_F(NetpathEnv, NetpathListsIdentifiers) {
    struct row {
        const char* netpath;
        const char* nettype;
        std::vector<std::string> ids;
    };
    // The C++ literals double each backslash: "a\\:b:udp" reaches the library as a\:b:udp. The ids
    // come out in NETPATH order, not table order, so tcp precedes tcp6 in the circuit_n row, which
    // also drops both udp entries.
    const std::vector<row> rows = {
        {"tcp:udp6", "netpath", {"tcp", "udp6"}},
        // a\:b is one identifier, not in the table.
        {"a\\:b:udp", "netpath", {"udp"}},
        // The colon stays inside the identifier: no "tcp" appears.
        {"udp\\:tcp", "netpath", {}},
        // Two backslashes are one, and the colon after them separates.
        {"tcp\\\\:udp", "netpath", {"udp"}},
        {"::tcp6::", "netpath", {"tcp6"}},
        {"tcp:udp6:udp:tcp6", "circuit_n", {"tcp", "tcp6"}},
        {"tcp:udp6:udp:tcp6", "datagram_n", {"udp6", "udp"}},
        // The table types ignore NETPATH.
        {"udp", "tcp", {"tcp6", "tcp"}},
    };
    for (const row& r : rows) {
        // The last argument lets each row overwrite the value of the row before. It has to be set
        // before selected() opens its walk.
        setenv("NETPATH", r.netpath, 1);
        EXPECT_EQ(selected(r.nettype), r.ids) << r.netpath << " / " << r.nettype;
    }
}

TEST_F(NetpathEnv, EndRefusesWhatIsNoHandle) {
    setenv("NETPATH", "tcp", 1);
    void* handle = ks_setnetpath();
    ASSERT_NE(handle, nullptr);
    const ks_netconfig* nc = ks_getnetpath(handle);
    ASSERT_NE(nc, nullptr);
    EXPECT_STREQ(nc->nc_netid, "tcp");
    // NETPATH names a single identifier, so the second call has reached the end of the list.
    EXPECT_EQ(ks_getnetpath(handle), nullptr);
    EXPECT_EQ(ks_endnetpath(handle), 0);
    // Zeroed, aligned memory of 64 bytes: the calls have something valid to look at, and must
    // still tell that it did not come from ks_setnetpath.
    uint64_t not_a_handle[8] = {};
    EXPECT_EQ(ks_endnetpath(not_a_handle), -1);
    EXPECT_EQ(ks_getnetpath(not_a_handle), nullptr);
}

TEST(Netconfig, TableWalkAndIpEntries) {
    std::vector<std::string> ids;
    ks_netconfig_walk* walk = ks_setnetconfig();
    ASSERT_NE(walk, nullptr);
    while (const ks_netconfig* nc = ks_getnetconfig(walk)) ids.emplace_back(nc->nc_netid);
    EXPECT_EQ(ks_endnetconfig(walk), 0);
    EXPECT_EQ(ids, (std::vector<std::string>{"udp6", "tcp6", "udp", "tcp"}));
    EXPECT_STREQ(ks_rpc_getconfip("udp")->nc_netid, "udp");
    EXPECT_STREQ(ks_rpc_getconfip("tcp")->nc_netid, "tcp");
    // "tcp6" is in the table, as the walk above shows, yet this lookup answers only to the plain
    // protocol names.
    EXPECT_EQ(ks_rpc_getconfip("tcp6"), nullptr);
}

TEST(Netconfig, SizeRule) {
    struct row {
        int proto;
        int size;
        uint32_t expected;
    };
    // A request above 262144 (256 * 1024) is cut to it, so 300000 gives 262144. Size 0 picks a
    // default by protocol: 8192 for TCP, 8800 for UDP and 9000 for protocol 0. A size within the
    // limit, such as 400, is kept.
    for (const row& r : {row{IPPROTO_TCP, 300000, 262144}, row{IPPROTO_TCP, 0, 8192}, row{IPPROTO_UDP, 0, 8800},
                         row{0, 0, 9000}, row{IPPROTO_UDP, 400, 400}}) {
        EXPECT_EQ(ks_rpc_get_t_size(AF_INET, r.proto, r.size), r.expected) << r.proto << " " << r.size;
    }
}

TEST(Netconfig, SocketsForEntriesAndBoundTest) {
    const int fd = ks_rpc_nconf2fd(ks_getnetconfigent("udp6"));
    ASSERT_GE(fd, 0);
    ks_rpc_sockinfo si{};
    ASSERT_TRUE(ks_rpc_fd2sockinfo(fd, &si));
    EXPECT_EQ(si.si_af, AF_INET6);
    EXPECT_EQ(si.si_socktype, SOCK_DGRAM);
    EXPECT_FALSE(ks_rpc_sockisbound(fd));
    // The port stays 0, so the kernel picks one. The address is still :: after the bind, which
    // leaves the port as the only sign that the socket is bound.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_TRUE(ks_rpc_sockisbound(fd));
    close(fd);
}

// ---- Universal addresses ----

std::string uaddr_of(const char* netid, const sockaddr* sa, socklen_t len) {
    // The cast is needed because ks_netbuf holds a pointer to non-const data; the address is only
    // meant to be read here.
    ks_netbuf nb{len, len, const_cast<sockaddr*>(sa)};
    char* u = ks_taddr2uaddr(ks_getnetconfigent(netid), &nb);
    std::string out = u != nullptr ? u : "<none>";
    // The string belongs to the caller. Freeing null does nothing, so the refused case needs no
    // branch.
    std::free(u);
    return out;
}

TEST(UniversalAddress, FromAddresses) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &sin.sin_addr);
    // The port becomes two decimal bytes, high one first: 1025 = 4 * 256 + 1 gives ".4.1", and 111
    // further down gives ".0.111".
    sin.sin_port = htons(1025);
    EXPECT_EQ(uaddr_of("tcp", reinterpret_cast<sockaddr*>(&sin), sizeof sin), "10.1.2.3.4.1");
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr);
    sin6.sin6_port = htons(111);
    EXPECT_EQ(uaddr_of("udp6", reinterpret_cast<sockaddr*>(&sin6), sizeof sin6), "fe80::1.0.111");
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(uaddr_of("tcp", reinterpret_cast<sockaddr*>(&other), sizeof other), "<none>");
}

TEST(UniversalAddress, ToAddresses) {
    ks_netbuf* nb = ks_uaddr2taddr(ks_getnetconfigent("udp"), "0.0.0.0.0.111");
    ASSERT_NE(nb, nullptr);
    ASSERT_EQ(nb->len, sizeof(sockaddr_in));
    sockaddr_in sin;
    // Copying into a typed struct avoids reading the buffer through a pointer it may not be
    // aligned for.
    std::memcpy(&sin, nb->buf, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin.sin_port), 111);
    EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_ANY));
    // Released here because nb is used again for the IPv6 address.
    ks_netbuf_free(nb);

    nb = ks_uaddr2taddr(ks_getnetconfigent("tcp6"), "::1.4.1");
    ASSERT_NE(nb, nullptr);
    sockaddr_in6 sin6;
    std::memcpy(&sin6, nb->buf, sizeof sin6);
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sin6.sin6_port), 1025);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr));
    ks_netbuf_free(nb);

    // What does not translate.
    for (const char* bad : {"/run/rpcbind.sock", "127.0.0.1.256.1", "127.0.0.1.1.-1", "127.0.0.1.1.x", "127.0.0.1.1",
                            "::1.0.111", "no.such.host.0.111", "", "1.2"}) {
        // A port part must be a number from 0 to 255, which rules out 256, -1 and x. "127.0.0.1.1"
        // loses its last two parts to the port, and 127.0.0 is no address. "::1.0.111" is well
        // formed but does not fit the IPv4 entry.
        EXPECT_EQ(ks_uaddr2taddr(ks_getnetconfigent("tcp"), bad), nullptr) << bad;
    }
    EXPECT_EQ(ks_uaddr2taddr(nullptr, "127.0.0.1.0.111"), nullptr);
}

TEST(UniversalAddress, LinkLocalTakesTheServersScope) {
    sockaddr_in6 got{};
    got.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::5", &got.sin6_addr);
    sockaddr_in6 via{};
    via.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &via.sin6_addr);
    via.sin6_scope_id = 7;
    // Both netbufs point at the local structs, so a scope written by the call shows up in got
    // directly.
    ks_netbuf g{sizeof got, sizeof got, &got};
    ks_netbuf v{sizeof via, sizeof via, &via};
    EXPECT_EQ(ks_rpc_fixup_addr(&g, &v), 1);
    EXPECT_EQ(got.sin6_scope_id, 7u);
    inet_pton(AF_INET6, "2001:db8::5", &got.sin6_addr);
    // The first call left 7 here; without the reset the last check could not show that a global
    // address is left alone.
    got.sin6_scope_id = 0;
    EXPECT_EQ(ks_rpc_fixup_addr(&g, &v), 0);
    EXPECT_EQ(got.sin6_scope_id, 0u);
}

// ---- Ports of the library's range ----

// How far the counter moved from a to b in the range 49152-65535.
uint32_t steps(uint16_t a, uint16_t b) { return (uint32_t{b} + 16384 - a) % 16384; }

// The counter starts at the millisecond tick count (the monotonic clock)
// modulo 16384, in the first binding of the process (each case runs in its
// own).
TEST(Bindresvport, FirstPortFollowsTheTickCount) {
    const auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int64_t before = ms();
    ASSERT_EQ(ks_bindresvport(s, nullptr), 0);
    const int64_t after = ms();
    // With before = 20000 the remainder is 3616, so the first port expected is 52768.
    const uint16_t first = static_cast<uint16_t>(49152 + before % 16384);
    // The clock was read somewhere between before and after, so the port may lie that many
    // milliseconds further on. The extra 64 allows for ports held by others. A port below first
    // counts as nearly 16384 steps and fails.
    EXPECT_LE(steps(first, svc_test::local_port(s)), static_cast<uint32_t>(after - before) + 64);
    close(s);
}

TEST(Bindresvport, PortsComeFromTheRangeOneAfterAnother) {
    const int a = socket(AF_INET, SOCK_STREAM, 0);
    const int b = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_EQ(ks_bindresvport(a, nullptr), 0);
    // The family, the socket type and the entry point all differ from the first bind, yet both
    // must draw on the same counter.
    ASSERT_EQ(ks_bindresvport_sa(b, nullptr, nullptr), 0);
    const uint16_t pa = svc_test::local_port(a);
    const uint16_t pb = svc_test::local_port(b);
    EXPECT_GE(pa, 49152);
    EXPECT_GE(pb, 49152);
    // The next port, or a later one where others hold ports.
    EXPECT_GE(steps(pa, pb), 1u);
    // The distance stays small even when the range wraps: from 65535 to 49152 it is (49152 + 16384
    // - 65535) % 16384 = 1.
    EXPECT_LT(steps(pa, pb), 64u);
    close(a);
    close(b);
}

TEST(Bindresvport, PortInUseMovesOn) {
    // Hold the next three ports, then bind: the counter moves past them.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ks_bindresvport(probe, nullptr), 0);
    const uint16_t p = svc_test::local_port(probe);
    // These sockets stay open until s is bound, since closing one would give its port back.
    std::vector<int> held;
    for (uint32_t i = 1; i <= 3; ++i) {
        const int h = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // Wraps at the end of the range: for p = 65535 and i = 1, (16383 + 1) % 16384 is 0, which
        // gives port 49152.
        sin.sin_port = htons(static_cast<uint16_t>(49152 + (p - 49152 + i) % 16384));
        // A port some other program holds is just as much in use.
        if (bind(h, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
            held.push_back(h);
        } else {
            close(h);
        }
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ASSERT_EQ(ks_bindresvport(s, &sin), 0);
    // The chosen port is also written back into the caller's address.
    EXPECT_EQ(ntohs(sin.sin_port), svc_test::local_port(s));
    // p+1 to p+3 are taken, so the fourth step is the earliest that can succeed.
    EXPECT_GE(steps(p, svc_test::local_port(s)), 4u);
    EXPECT_LT(steps(p, svc_test::local_port(s)), 64u);
    for (int h : held) close(h);
    close(probe);
    close(s);
}

TEST(Bindresvport, OtherFamiliesRefused) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    // Cleared so that the value checked below must come from the call.
    errno = 0;
    EXPECT_EQ(ks_bindresvport_sa(s, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPFNOSUPPORT);
    close(s);
}

TEST(Bindresvport, UdpWithPeerBindsThePeersAddress) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(9);
    ASSERT_EQ(ks_bindresvport_sa(s, nullptr, reinterpret_cast<sockaddr*>(&peer)), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // Only the address follows the peer; the port still comes from the range and not from the
    // peer's port 9.
    EXPECT_GE(ntohs(local.sin_port), 49152);
    close(s);
}

}  // namespace
