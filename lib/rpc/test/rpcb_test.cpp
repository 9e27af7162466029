// Against Debian's rpcbind in a namespace of the test's own: registrations as
// rpcinfo sees them, look-ups, translations, the portmapper, the address
// cache, and clients found by host.
#include "lib/rpc/rpcb_clnt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/test/rpcbind_util.h"
#include "lib/rpc/test/svc_test_util.h"
#include "lib/rpc/test/tirpc_server_util.h"

namespace {

// The program number that the tests register and look up; rpcinfo prints it in decimal, as
// 536872823.
constexpr uint32_t kRpcbProg = 0x20000777;
constexpr ks_timeval kRpcbWait{10, 0};

// Gives each test a sandbox with its own rpcbind and reads registrations back through rpcinfo, so
// the library's view is checked by an independent program. NETPATH is cleared after each test
// because setenv changes the whole process and would alter the transports later tests select.
class Rpcbind : public testing::Test {
protected:
    void SetUp() override { RPCB_TEST_START(sandbox_); }
    void TearDown() override { unsetenv("NETPATH"); }

    // The rows of rpcinfo's listing (-s or -p), split at blanks, whose first
    // word is the program.
    static std::vector<std::vector<std::string>> rows_of(const std::string& option, uint32_t prog) {
        std::string out;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void; on
        // failure the output is printed and parsing goes on.
        EXPECT_EQ(rpcb_test::run("/usr/sbin/rpcinfo " + option, &out), 0) << out;
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::vector<std::string> words;
            for (std::string w; in >> w;) words.push_back(w);
            // Blank lines yield no words, so emptiness is tested before the first word is read.
            if (!words.empty() && words[0] == std::to_string(prog)) rows.push_back(words);
        }
        return rows;
    }

    // "version netid address" of each registration of the program in
    // rpcinfo's full listing, sorted.
    static std::vector<std::string> listing_of(uint32_t prog) {
        std::vector<std::string> out;
        for (const auto& row : rows_of("", prog)) {
            // Shorter rows are skipped to keep the indexes in range. A kept row becomes, for
            // example, "3 tcp 0.0.0.0.156.65".
            if (row.size() >= 4) out.push_back(row[1] + " " + row[2] + " " + row[3]);
        }
        // Sorted so that comparisons do not depend on the order in which rpcbind lists its
        // entries.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The netids column of rpcinfo -s for the program, or empty.
    static std::string netids_of(uint32_t prog) {
        const auto rows = rows_of("-s", prog);
        return rows.empty() || rows[0].size() < 3 ? std::string() : rows[0][2];
    }

    rpcb_test::rpcbind_sandbox sandbox_;
};

// The host part stays zero, the wildcard address, which is why the listings show 0.0.0.0.
sockaddr_in any_port(uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    return sin;
}

// Copies the address out, so the buffer needs no particular alignment, but it must hold at least a
// whole sockaddr_in. The port is returned in host byte order.
uint16_t port_of(const ks_netbuf& nb) {
    sockaddr_in sin;
    std::memcpy(&sin, nb.buf, sizeof sin);
    return ntohs(sin.sin_port);
}

TEST_F(Rpcbind, SetGetaddrGetmapsUnsetAsRpcinfoSeesThem) {
    const ks_netconfig* tcp = ks_getnetconfigent("tcp");
    const ks_netconfig* udp = ks_getnetconfigent("udp");
    sockaddr_in sin = any_port(40001);
    ks_netbuf addr{sizeof sin, sizeof sin, &sin};
    ASSERT_TRUE(ks_rpcb_set(kRpcbProg, 3, tcp, &addr));
    // addr points at sin, so changing the port here changes what the next registration sends.
    sin.sin_port = htons(40002);
    ASSERT_TRUE(ks_rpcb_set(kRpcbProg, 3, udp, &addr));
    auto rows = rows_of("-s", kRpcbProg);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "3");
    EXPECT_NE(rows[0][2].find("tcp"), std::string::npos);
    EXPECT_NE(rows[0][2].find("udp"), std::string::npos);

    // The last two numbers are the port's high and low bytes: 40001 is 156 * 256 + 65, and 40002
    // ends in 66.
    const std::vector<std::string> listed = {"3 tcp 0.0.0.0.156.65", "3 udp 0.0.0.0.156.66"};
    EXPECT_EQ(listing_of(kRpcbProg), listed);

    // The ports rpcinfo lists.
    sockaddr_in found{};
    // The capacity is the full size and the length starts at 0; the look-up fills in the address.
    ks_netbuf out{sizeof found, 0, &found};
    ASSERT_TRUE(ks_rpcb_getaddr(kRpcbProg, 3, tcp, &out, "localhost"));
    EXPECT_EQ(port_of(out), 156 * 256 + 65);
    ASSERT_TRUE(ks_rpcb_getaddr(kRpcbProg, 3, udp, &out, "127.0.0.1"));
    EXPECT_EQ(port_of(out), 156 * 256 + 66);
    // A buffer too small for it.
    char tiny[4];
    // Four bytes cannot hold a sockaddr_in, so the look-up must fail although the program is
    // registered.
    ks_netbuf small{sizeof tiny, 0, tiny};
    EXPECT_FALSE(ks_rpcb_getaddr(kRpcbProg, 3, tcp, &small, "127.0.0.1"));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_FAILED);
    // Not registered (the portmapper answers for any version of a program).
    EXPECT_FALSE(ks_rpcb_getaddr(kRpcbProg + 1, 3, tcp, &out, "127.0.0.1"));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGNOTREGISTERED);

    // The registrations rpcinfo lists.
    ks_rpcblist* maps = ks_rpcb_getmaps(tcp, "127.0.0.1");
    ASSERT_NE(maps, nullptr);
    std::vector<std::string> ours;
    bool rpcbind_itself = false;
    for (ks_rpcblist* m = maps; m != nullptr; m = m->rpcb_next) {
        if (m->rpcb_map.r_prog == kRpcbProg) {
            ours.push_back(std::to_string(m->rpcb_map.r_vers) + " " + m->rpcb_map.r_netid + " " + m->rpcb_map.r_addr);
        }
        // rpcbind lists itself too, so finding its program shows that the list is not limited to
        // the test's entries.
        rpcbind_itself |= m->rpcb_map.r_prog == KS_RPCBPROG;
    }
    // Releases the whole list; ours holds its own copies of the strings and stays valid.
    xdr_free(xdr_proc<xdr_ks_rpcblist_ptr>, &maps);
    EXPECT_TRUE(rpcbind_itself);
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, listed);
    EXPECT_EQ(listing_of(kRpcbProg), listed);

    // Naming a transport removes that registration alone, so the udp one must survive.
    ASSERT_TRUE(ks_rpcb_unset(kRpcbProg, 3, tcp));
    EXPECT_EQ(netids_of(kRpcbProg), "udp");
    EXPECT_EQ(listing_of(kRpcbProg), std::vector<std::string>{"3 udp 0.0.0.0.156.66"});
    // Without an entry the removal is not tied to one transport; here it takes the remaining udp
    // registration.
    ASSERT_TRUE(ks_rpcb_unset(kRpcbProg, 3, nullptr));
    EXPECT_EQ(netids_of(kRpcbProg), "");
}

TEST_F(Rpcbind, SetRefusesWithoutEntryOrAddress) {
    sockaddr_in sin = any_port(40001);
    ks_netbuf addr{sizeof sin, sizeof sin, &sin};
    EXPECT_FALSE(ks_rpcb_set(kRpcbProg, 1, nullptr, &addr));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);
    EXPECT_FALSE(ks_rpcb_set(kRpcbProg, 1, ks_getnetconfigent("tcp"), nullptr));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);
    sockaddr_storage other{};
    // The buffer is large enough for any socket address, so it is the family, foreign to a tcp
    // entry, that cannot be translated.
    other.ss_family = AF_UNIX;
    ks_netbuf bad{sizeof other, sizeof other, &other};
    EXPECT_FALSE(ks_rpcb_set(kRpcbProg, 1, ks_getnetconfigent("tcp"), &bad));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_N2AXLATEFAILURE);
}

TEST_F(Rpcbind, GettimeAgreesWithTheClock) {
    int64_t local = 0;
    ASSERT_TRUE(ks_rpcb_gettime("", &local));
    // One second of slack, because the clock may tick between the two readings.
    EXPECT_LE(std::llabs(local - static_cast<int64_t>(std::time(nullptr))), 1);
    // Remote hosts go through NETPATH, which selects nothing unset.
    int64_t remote = 0;
    EXPECT_FALSE(ks_rpcb_gettime("127.0.0.1", &remote));
    // NETPATH is a colon-separated list of netids, so the second round offers two transports.
    for (const char* netpath : {"tcp", "udp6:udp"}) {
        setenv("NETPATH", netpath, 1);
        // Cleared so that the previous round's answer cannot pass for this one.
        remote = 0;
        ASSERT_TRUE(ks_rpcb_gettime("localhost", &remote)) << netpath;
        EXPECT_LE(std::llabs(remote - static_cast<int64_t>(std::time(nullptr))), 1) << netpath;
    }
}

TEST_F(Rpcbind, TranslationsByRpcbind) {
    const ks_netconfig* udp = ks_getnetconfigent("udp");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x0A010203);
    sin.sin_port = htons(1025);
    ks_netbuf addr{sizeof sin, sizeof sin, &sin};
    char* uaddr = ks_rpcb_taddr2uaddr(udp, &addr);
    ASSERT_NE(uaddr, nullptr) << ks_rpc_get_createerr()->cf_stat;
    EXPECT_STREQ(uaddr, "10.1.2.3.4.1");
    // Translating the text back must restore the family, host and port that went in.
    ks_netbuf* back = ks_rpcb_uaddr2taddr(udp, uaddr);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->len, sizeof sin);
    sockaddr_in got;
    std::memcpy(&got, back->buf, sizeof got);
    EXPECT_EQ(got.sin_family, AF_INET);
    EXPECT_EQ(got.sin_addr.s_addr, sin.sin_addr.s_addr);
    EXPECT_EQ(got.sin_port, sin.sin_port);
    // The two results are released differently: the netbuf by its own function, the string by
    // free.
    ks_netbuf_free(back);
    std::free(uaddr);

    EXPECT_EQ(ks_rpcb_taddr2uaddr(nullptr, &addr), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);
    EXPECT_EQ(ks_rpcb_uaddr2taddr(udp, nullptr), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNADDR);
}

TEST_F(Rpcbind, PortmapperRegistrations) {
    ASSERT_TRUE(ks_pmap_set(kRpcbProg, 2, IPPROTO_UDP, 40101));
    ASSERT_TRUE(ks_pmap_set(kRpcbProg, 2, IPPROTO_TCP, 40102));
    // Protocol 99 is neither UDP nor TCP and is refused, so no third registration appears.
    EXPECT_FALSE(ks_pmap_set(kRpcbProg, 2, 99, 40103));
    const auto rows = rows_of("-p", kRpcbProg);
    const std::string prog = std::to_string(kRpcbProg);
    // The row has to match word for word: program, version, protocol and port.
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::vector<std::string>{prog, "2", "udp", "40101"}), rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::vector<std::string>{prog, "2", "tcp", "40102"}), rows.end());

    sockaddr_in at = svc_test::loopback_addr(0);
    EXPECT_EQ(ks_pmap_getport(&at, kRpcbProg, 2, IPPROTO_UDP), 40101);
    // The port is the return value alone; the caller's address keeps port 0 and can be used for
    // the next query.
    EXPECT_EQ(at.sin_port, 0);
    EXPECT_EQ(ks_pmap_getport(&at, kRpcbProg, 2, IPPROTO_TCP), 40102);
    // Port 0 means failure, with the reason left in the creation error.
    EXPECT_EQ(ks_pmap_getport(&at, kRpcbProg + 1, 2, IPPROTO_TCP), 0);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGNOTREGISTERED);

    // Takes no protocol, so one call removes both the UDP and the TCP registration.
    ASSERT_TRUE(ks_pmap_unset(kRpcbProg, 2));
    EXPECT_TRUE(rows_of("-p", kRpcbProg).empty());
}

// Six hosts fit; the seventh drops the oldest.
TEST_F(Rpcbind, AddressCacheKeepsSixHosts) {
    const ks_netconfig* tcp = ks_getnetconfigent("tcp");
    // Hosts no other test uses; what earlier tests of the process cached
    // moves down the list.
    std::vector<std::string> hosts = ks_rpc::detail::rpcb_cache_hosts();
    // The whole 127 network is loopback on Linux, so the one rpcbind answers under seven different
    // host names.
    for (int i = 11; i <= 17; ++i) {
        const std::string host = "127.0.0." + std::to_string(i);
        ks_rpcblist* maps = ks_rpcb_getmaps(tcp, host.c_str());
        ASSERT_NE(maps, nullptr) << host;
        xdr_free(xdr_proc<xdr_ks_rpcblist_ptr>, &maps);
        // hosts models the cache, newest first and at most six long, and is compared with the real
        // one after each look-up.
        hosts.insert(hosts.begin(), host);
        if (hosts.size() > 6) hosts.pop_back();
        EXPECT_EQ(ks_rpc::detail::rpcb_cache_hosts(), hosts) << host;
    }
    // After .11 to .17 the list runs from .17 down to .12, so .11 has been dropped.
    EXPECT_EQ(hosts.back(), "127.0.0.12");
    // A host already cached is not entered again.
    ks_rpcblist* maps = ks_rpcb_getmaps(tcp, "127.0.0.15");
    xdr_free(xdr_proc<xdr_ks_rpcblist_ptr>, &maps);
    // Comparing the order as well shows that .15, third in the list, was neither duplicated nor
    // moved to the front.
    EXPECT_EQ(ks_rpc::detail::rpcb_cache_hosts(), hosts);
}

// ---- Clients found by host ----

class ByHost : public Rpcbind, public testing::WithParamInterface<const char*> {};

TEST_P(ByHost, CreateFindsTheServer) {
    tirpc_test::tirpc_server server(kRpcbProg, 1, 1, true);
    ASSERT_TRUE(server.ok());
    ks_client* c = ks_clnt_create("localhost", kRpcbProg, 1, GetParam());
    ASSERT_NE(c, nullptr) << ks_rpc_get_createerr()->cf_stat;
    // Procedure 0 is by RPC convention the null procedure: no arguments, no result, just a sign
    // that the server answers.
    EXPECT_EQ(ks_clnt_call(c, 0, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, kRpcbWait), KS_RPC_SUCCESS);
    const char* in = "found through rpcbind";
    // A null pointer makes the XDR decoder allocate the string, which is given back through
    // ks_clnt_freeres below.
    char* out = nullptr;
    ASSERT_EQ(
        ks_clnt_call(c, tirpc_test::kEcho, xdr_proc<xdr_wrapstring>, &in, xdr_proc<xdr_wrapstring>, &out, kRpcbWait),
        KS_RPC_SUCCESS);
    EXPECT_STREQ(out, in);
    ks_clnt_freeres(c, xdr_proc<xdr_wrapstring>, &out);
    // svc brings no buffer of its own, so the control call has to supply the address; the port is
    // read before the client is destroyed.
    ks_netbuf svc{};
    ASSERT_TRUE(ks_clnt_control(c, KS_CLGET_SVC_ADDR, &svc));
    const bool tcp = std::strcmp(GetParam(), "tcp") == 0;
    EXPECT_EQ(port_of(svc), tcp ? server.tcp_port() : server.udp_port());
    ks_clnt_destroy(c);
}

TEST_P(ByHost, CreateVersPicksTheHighestCommonVersion) {
    tirpc_test::tirpc_server server(kRpcbProg, 2, 3, true);
    ASSERT_TRUE(server.ok());
    uint32_t vers = 0;
    // The caller accepts 1 to 4 and the server offers 2 to 3, so 2 and 3 are common and 3 is
    // chosen and stored in vers.
    ks_client* c = ks_clnt_create_vers("localhost", kRpcbProg, &vers, 1, 4, GetParam());
    ASSERT_NE(c, nullptr) << ks_rpc_get_createerr()->cf_stat;
    EXPECT_EQ(vers, 3u);
    ks_clnt_destroy(c);
    // No common version.
    EXPECT_EQ(ks_clnt_create_vers("localhost", kRpcbProg, &vers, 5, 9, GetParam()), nullptr);
    // 5 to 9 lies wholly above the server's 2 to 3.
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGVERSMISMATCH);
}

TEST_P(ByHost, RpcCallKeepsItsClientWhileCallsSucceed) {
    tirpc_test::tirpc_server server(kRpcbProg, 1, 1, true);
    ASSERT_TRUE(server.ok());
    // Reports the port from which the server saw the call come. An equal port on the next call
    // means that the same client and socket were used again.
    auto caller_port = [&] {
        uint32_t port = 0;
        const ks_clnt_stat st = ks_rpc_call("localhost", kRpcbProg, 1, tirpc_test::kCallerPort, xdr_proc<xdr_void>,
                                            nullptr, xdr_proc<xdr_u_int>, &port, GetParam());
        EXPECT_EQ(st, KS_RPC_SUCCESS);
        return port;
    };
    const uint32_t first = caller_port();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(caller_port(), first);
    // A failed call: the next one makes a new client.
    EXPECT_EQ(
        ks_rpc_call("localhost", kRpcbProg, 1, 9, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, GetParam()),
        KS_RPC_PROCUNAVAIL);
    // A different port shows that the failed call's client was given up; the call after it must
    // then reuse the replacement.
    const uint32_t after = caller_port();
    EXPECT_NE(after, first);
    EXPECT_EQ(caller_port(), after);
}

// Runs each ByHost test over both transports and puts the netid into the test's name, as in
// CreateFindsTheServer/tcp.
INSTANTIATE_TEST_SUITE_P(Transports, ByHost, testing::Values("tcp", "udp"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(Rpcbind, CallrpcGoesOverUdp) {
    tirpc_test::tirpc_server server(kRpcbProg, 1, 1, true);
    ASSERT_TRUE(server.ok());
    const char* in = "one call";
    char* out = nullptr;
    ASSERT_EQ(ks_callrpc("127.0.0.1", kRpcbProg, 1, tirpc_test::kEcho, xdr_proc<xdr_wrapstring>, &in,
                         xdr_proc<xdr_wrapstring>, &out),
              KS_RPC_SUCCESS);
    EXPECT_STREQ(out, in);
    // ks_callrpc hands out no client, so the decoded string is released with xdr_free instead of
    // ks_clnt_freeres.
    xdr_free(xdr_proc<xdr_wrapstring>, &out);
}

// Debian's rpcbind mends a registered address before it answers, so one on
// port 111 plays it: over TCP on ::1 its GETADDR answers an address whose
// port bytes are no numbers 0-255, which does not translate; its portmapper
// (UDP on 127.0.0.1) answers the port of g_pmap_port.
uint32_t g_pmap_port;

// Serves both protocols. Procedure 3 is the address look-up in the rpcbind versions and the port
// look-up in the portmapper's, so one test covers both, and the version then decides which
// arguments to decode.
void mending_rpcbind(rpc_request* r, svc_xprt* x) {
    if (r->proc != 3) {
        ks_svcerr_noproc(x);
        return;
    }
    if (r->vers == KS_PMAPVERS) {
        ks_pmap args{};
        if (!x->ops->getargs(x, xdr_proc<xdr_ks_pmap>, &args)) {
            ks_svcerr_decode(x);
            return;
        }
        ks_svc_sendreply(x, xdr_proc<xdr_u_int>, &g_pmap_port);
        return;
    }
    ks_rpcb args{};
    if (!x->ops->getargs(x, xdr_proc<xdr_ks_rpcb>, &args)) {
        ks_svcerr_decode(x);
        return;
    }
    // The decoded strings can go before the reply, because the answer does not depend on them.
    x->ops->freeargs(x, xdr_proc<xdr_ks_rpcb>, &args);
    // The last two parts are the port bytes, and 300 does not fit into a byte.
    char uaddr[] = "::1.300.1";
    // xdr_wrapstring works on the address of a char pointer, which the array itself cannot
    // provide.
    char* reply = uaddr;
    ks_svc_sendreply(x, xdr_proc<xdr_wrapstring>, &reply);
}

// A universal address whose port bytes are no numbers 0-255 does not
// translate; creation by network type moves on to the next entry.
TEST_F(Rpcbind, UntranslatableAddressIsReported) {
    // The real rpcbind has to release port 111 before the sockets below can bind to it.
    sandbox_.stop();
    tirpc_test::tirpc_server server(kRpcbProg, 1, 1);
    ASSERT_TRUE(server.ok());
    // Set before the server loop starts, so the handler finds the value in place.
    g_pmap_port = server.tcp_port();

    const int s6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    sin6.sin6_port = htons(KS_PMAPPORT);
    ASSERT_EQ(bind(s6, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6), 0) << std::strerror(errno);
    ASSERT_EQ(listen(s6, 8), 0);
    const int s4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = svc_test::loopback_addr(KS_PMAPPORT);
    ASSERT_EQ(bind(s4, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << std::strerror(errno);
    svc_xprt* t = ks_svc_tli_create(s6, ks_getnetconfigent("tcp6"), nullptr, 0, 0);
    svc_xprt* u = ks_svc_dg_create(s4, 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    // The TCP transport gets the rpcbind versions and the UDP one the portmapper version, so the
    // transport a client uses decides which kind of answer it receives.
    for (uint32_t v : {KS_RPCBVERS, KS_RPCBVERS4}) ASSERT_TRUE(ks_svc_reg(t, KS_RPCBPROG, v, mending_rpcbind, nullptr));
    ASSERT_TRUE(ks_svc_reg(u, KS_RPCBPROG, KS_PMAPVERS, mending_rpcbind, nullptr));
    svc_test::server_loop loop;

    sockaddr_in6 found{};
    ks_netbuf out{sizeof found, 0, &found};
    // Asked for tcp6 alone, the look-up has no other entry to turn to and reports the failed
    // translation.
    EXPECT_FALSE(ks_rpcb_getaddr(kRpcbProg, 1, ks_getnetconfigent("tcp6"), &out, "localhost"));
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_N2AXLATEFAILURE);
    // The type "tcp" covers more than one entry: the tcp6 attempt fails on the bad address, and
    // the tcp one gets the server's real port from the portmapper.
    ks_client* c = ks_clnt_create("localhost", kRpcbProg, 1, "tcp");
    ASSERT_NE(c, nullptr) << ks_rpc_get_createerr()->cf_stat;
    EXPECT_STREQ(c->cl_netid, "tcp");
    EXPECT_EQ(ks_clnt_call(c, 0, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, kRpcbWait), KS_RPC_SUCCESS);
    ks_clnt_destroy(c);
    // The loop must stop before the transports go, or its thread could still be serving one while
    // it is destroyed.
    loop.stop();
    ks_svc_unregister(KS_RPCBPROG, KS_RPCBVERS);
    ks_svc_unregister(KS_RPCBPROG, KS_RPCBVERS4);
    ks_svc_unregister(KS_RPCBPROG, KS_PMAPVERS);
    t->ops->destroy(t);
    u->ops->destroy(u);
}

// A host name too long to keep: every call makes a client, and the next
// call destroys it.
TEST_F(Rpcbind, RpcCallKeepsNoClientForALongHostName) {
    const std::string longname(70, 'h');
    // The long name resolves to the IPv4 loopback address, so the calls reach the server by a name
    // of 70 characters.
    ASSERT_TRUE(rpcb_test::write_hosts("127.0.0.1 localhost " + longname + "\n::1 localhost\n"));
    tirpc_test::tirpc_server server(kRpcbProg, 1, 1, true);
    ASSERT_TRUE(server.ok());
    auto caller_port = [&] {
        uint32_t port = 0;
        EXPECT_EQ(ks_rpc_call(longname.c_str(), kRpcbProg, 1, tirpc_test::kCallerPort, xdr_proc<xdr_void>, nullptr,
                              xdr_proc<xdr_u_int>, &port, "udp"),
                  KS_RPC_SUCCESS);
        return port;
    };
    const uint32_t first = caller_port();
    // Counted after the first call, whose client is still open. A later call closes one client and
    // opens another, so four more must leave the number unchanged.
    const size_t descriptors = svc_test::open_descriptors();
    uint32_t previous = first;
    for (int i = 0; i < 4; ++i) {
        const uint32_t port = caller_port();
        // A new port on consecutive calls shows that no client was reused.
        EXPECT_NE(port, previous);
        previous = port;
    }
    EXPECT_EQ(svc_test::open_descriptors(), descriptors);
}

// Without NETPATH the default network type selects nothing.
TEST_F(Rpcbind, NetpathWithoutNetpathFindsNoTransport) {
    tirpc_test::tirpc_server server(kRpcbProg, 1, 1, true);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(ks_clnt_create("localhost", kRpcbProg, 1, nullptr), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNPROTO);
    EXPECT_EQ(ks_rpc_call("localhost", kRpcbProg, 1, 0, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, ""),
              KS_RPC_UNKNOWNPROTO);
    // The same call with a null network type works once NETPATH names a transport; TearDown clears
    // it again.
    setenv("NETPATH", "udp", 1);
    ks_client* c = ks_clnt_create("localhost", kRpcbProg, 1, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->cl_netid, "udp");
    ks_clnt_destroy(c);
}

TEST_F(Rpcbind, UnregisteredProgramIsReported) {
    EXPECT_EQ(ks_clnt_create("localhost", kRpcbProg + 5, 1, "tcp"), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGNOTREGISTERED);
    // The .invalid domain is reserved and does not resolve, so creation fails at the host name,
    // before any program look-up.
    EXPECT_EQ(ks_clnt_create("no-such-host.invalid", kRpcbProg, 1, "udp"), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_UNKNOWNHOST);
}

// The older calls ask the portmapper for a port of 0.
TEST_F(Rpcbind, OlderCallsAskThePortmapper) {
    tirpc_test::tirpc_server server(kRpcbProg, 1, 1, true);
    ASSERT_TRUE(server.ok());
    for (bool tcp : {true, false}) {
        sockaddr_in sin = svc_test::loopback_addr(0);
        // -1 asks the library to open the socket itself.
        int sock = -1;
        ks_client* c = tcp ? ks_clnttcp_create(&sin, kRpcbProg, 1, &sock, 0, 0)
                           : ks_clntudp_create(&sin, kRpcbProg, 1, ks_timeval{1, 0}, &sock);
        ASSERT_NE(c, nullptr) << ks_rpc_get_createerr()->cf_stat;
        // Unlike ks_pmap_getport, creation writes the port it found into the caller's address.
        EXPECT_EQ(ntohs(sin.sin_port), tcp ? server.tcp_port() : server.udp_port());
        EXPECT_EQ(ks_clnt_call(c, 0, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_void>, nullptr, kRpcbWait),
                  KS_RPC_SUCCESS);
        ks_clnt_destroy(c);
    }
    sockaddr_in sin = svc_test::loopback_addr(0);
    int sock = -1;
    EXPECT_EQ(ks_clnttcp_create(&sin, kRpcbProg + 9, 1, &sock, 0, 0), nullptr);
    EXPECT_EQ(ks_rpc_get_createerr()->cf_stat, KS_RPC_PROGNOTREGISTERED);
    // A failed creation leaves sock as it was, so the caller has no descriptor to close.
    EXPECT_EQ(sock, -1);
}

// Debian's rpcbind forwards no indirect calls, so one on port 111 plays it:
// it speaks version 3 only, takes the counted arguments, and answers for the
// program at a universal address of its choice.
struct callit_args {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    // Byte count of the encoded arguments that follow. An encoded string already fills whole
    // four-byte units, so text can be decoded directly after the count.
    uint32_t arglen;
    char* text;
};

// The fields are handled in wire order, and the first failure ends the chain.
bool_t xdr_callit_args(xdr_stream* x, callit_args* a) {
    return xdr_u_int32_t(x, &a->prog) && xdr_u_int32_t(x, &a->vers) && xdr_u_int32_t(x, &a->proc) &&
           xdr_u_int32_t(x, &a->arglen) && xdr_wrapstring(x, &a->text);
}

// Written by the server's thread and read by the test after the loop has stopped; the test looks
// at its numbers only.
callit_args g_forwarded;

void fake_rpcbind(rpc_request* r, svc_xprt* x) {
    // Only the indirect call, procedure 5, is answered.
    if (r->proc != 5) {
        ks_svcerr_noproc(x);
        return;
    }
    callit_args a{};
    if (!x->ops->getargs(x, xdr_proc<xdr_callit_args>, &a)) {
        ks_svcerr_decode(x);
        return;
    }
    g_forwarded = a;
    // Must outlive the reply, because result points into this string; the cast is for the encoder,
    // which only reads it.
    const std::string answer = std::string(a.text) + ", forwarded";
    char* result = const_cast<char*>(answer.c_str());
    char uaddr[] = "127.0.0.1.156.64";
    // The length counts the encoded result: a four-byte length plus the text rounded up to a
    // multiple of four. "hello, forwarded" has 16 characters, which gives 4 + 16 = 20.
    ks_rpcb_rmtcallres res{uaddr, static_cast<uint32_t>(4 + (answer.size() + 3) / 4 * 4), &result,
                           xdr_proc<xdr_wrapstring>};
    ks_svc_sendreply(x, xdr_proc<xdr_ks_rpcb_rmtcallres>, &res);
}

TEST_F(Rpcbind, IndirectCallThroughRpcbind) {
    sandbox_.stop();
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = svc_test::loopback_addr(KS_PMAPPORT);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    svc_xprt* x = ks_svc_dg_create(s, 0, 0);
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(ks_svc_reg(x, KS_RPCBPROG, KS_RPCBVERS, fake_rpcbind, nullptr));
    svc_test::server_loop loop;

    const char* in = "hello";
    char* out = nullptr;
    sockaddr_in from{};
    // Receives the address at which rpcbind says the program can be reached, not the address of
    // rpcbind.
    ks_netbuf addr{sizeof from, 0, &from};
    ASSERT_EQ(ks_rpcb_rmtcall(ks_getnetconfigent("udp"), "127.0.0.1", kRpcbProg, 1, tirpc_test::kEcho,
                              xdr_proc<xdr_wrapstring>, &in, xdr_proc<xdr_wrapstring>, &out, kRpcbWait, &addr),
              KS_RPC_SUCCESS);
    EXPECT_STREQ(out, "hello, forwarded");
    xdr_free(xdr_proc<xdr_wrapstring>, &out);
    loop.stop();  // the server's thread wrote g_forwarded
    EXPECT_EQ(g_forwarded.prog, kRpcbProg);
    EXPECT_EQ(g_forwarded.vers, 1u);
    EXPECT_EQ(g_forwarded.proc, tirpc_test::kEcho);
    EXPECT_EQ(g_forwarded.arglen, 12u);  // the counted arguments: length and "hello" padded
    ASSERT_EQ(addr.len, sizeof from);
    // The handler's address ends in 156.64, and 156 * 256 + 64 is 40000.
    EXPECT_EQ(ntohs(from.sin_port), 40000);
    x->ops->destroy(x);
}

}  // namespace
