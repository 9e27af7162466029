// Server transports made by entry and network type, and simple
// registration: registered with Debian's rpcbind in a namespace of the test's
// own and reached by rpcinfo and our clients. Each case wants a process of
// its own, as CTest runs them: the transports that ks_svc_create and
// ks_rpc_reg keep for later calls stay in the namespace they were made in.
#include "lib/rpc/svc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/rpc/clnt.h"
#include "lib/rpc/rpcb_clnt.h"
#include "lib/rpc/svc_internal.h"
#include "lib/rpc/test/rpcbind_util.h"
#include "lib/rpc/test/svc_test_util.h"

namespace {

// Transports are made in the test process and called from outside through rpcinfo or from inside
// through the library's own clients, while a server_loop answers in the background. The
// ServerCreation cases start a private rpcbind before the loop, because their services are found
// by asking it for an address. The later plain tests need no rpcbind: they check refusals, or
// reach transports directly by port. Nearly all calls go to echo_dispatch or to a small routine
// given to ks_rpc_reg, and the echo helper compares what comes back.
constexpr uint32_t kCreateProg = 0x20000888;
constexpr uint32_t kCreateEcho = svc_test::kEchoProc;
constexpr ks_timeval kWait{10, 0};

using svc_test::echo_dispatch;

// Whether rpcinfo pings program and version over the transport (-t or -u).
std::string rpcinfo_ping(const char* option, uint32_t prog, uint32_t vers) {
    // On success the bare output is returned, so it can be compared with ready() as it stands. On
    // failure the text starts with "status", which cannot equal ready(), and the failed
    // expectation then shows the exit status and what rpcinfo printed.
    std::string out;
    const int status = rpcb_test::run(
        "/usr/sbin/rpcinfo " + std::string(option) + " 127.0.0.1 " + std::to_string(prog) + " " + std::to_string(vers),
        &out);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
}

// The whole output must match, with the program in decimal and the newline at the end: kCreateProg
// and version 1 give "program 536873096 version 1 ready and waiting".
std::string ready(uint32_t prog, uint32_t vers) {
    return "program " + std::to_string(prog) + " version " + std::to_string(vers) + " ready and waiting\n";
}

ks_clnt_stat echo(ks_client* c, const char* text, std::string* out, ks_timeval wait = kWait) {
    // Null makes the XDR string decoder allocate the result, which ks_clnt_freeres gives back
    // below.
    char* got = nullptr;
    const ks_clnt_stat st =
        ks_clnt_call(c, kCreateEcho, xdr_proc<xdr_wrapstring>, &text, xdr_proc<xdr_wrapstring>, &got, wait);
    // The text is copied before the decoded string is freed. After a failed call out keeps what
    // the caller had in it, so tests start with an empty string.
    if (st == KS_RPC_SUCCESS) *out = got;
    ks_clnt_freeres(c, xdr_proc<xdr_wrapstring>, &got);
    return st;
}

class ServerCreation : public testing::Test {
protected:
    void SetUp() override {
        RPCB_TEST_START(sandbox_);
        loop_ = std::make_unique<svc_test::server_loop>();
    }
    // The loop stops here, while the sandbox still stands; sandbox_ is destroyed only with the
    // fixture object.
    void TearDown() override { loop_.reset(); }

    rpcb_test::rpcbind_sandbox sandbox_;
    std::unique_ptr<svc_test::server_loop> loop_;
};

TEST_F(ServerCreation, TpCreateIsReachedByRpcinfo) {
    // One program and version is registered on two transports, so the two pings below differ only
    // in the transport they use.
    svc_xprt* t = ks_svc_tp_create(echo_dispatch, kCreateProg, 1, ks_getnetconfigent("tcp"));
    svc_xprt* u = ks_svc_tp_create(echo_dispatch, kCreateProg, 1, ks_getnetconfigent("udp"));
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(t->netid, "tcp");
    EXPECT_STREQ(t->tp, "-");
    EXPECT_EQ(t->type, static_cast<int32_t>(KS_NC_TPI_COTS_ORD));
    EXPECT_EQ(u->type, static_cast<int32_t>(KS_NC_TPI_CLTS));
    // 49152 is where the dynamic port range starts; no fixed port was asked for.
    EXPECT_GE(svc_test::local_port(t->sock), 49152);
    EXPECT_EQ(rpcinfo_ping("-t", kCreateProg, 1), ready(kCreateProg, 1));
    EXPECT_EQ(rpcinfo_ping("-u", kCreateProg, 1), ready(kCreateProg, 1));
}

TEST_F(ServerCreation, SvcCreateReusesItsTransports) {
    EXPECT_EQ(ks_svc_create(echo_dispatch, kCreateProg, 1, "tcp"), 2);  // tcp6 and tcp
    const ks_netconfig* tcp = ks_getnetconfigent("tcp");
    sockaddr_in first{};
    // The buffer has room for one sockaddr_in and holds nothing yet (length 0); ks_rpcb_getaddr
    // fills it in.
    ks_netbuf addr{sizeof first, 0, &first};
    ASSERT_TRUE(ks_rpcb_getaddr(kCreateProg, 1, tcp, &addr, "127.0.0.1"));
    EXPECT_EQ(ks_svc_create(echo_dispatch, kCreateProg, 2, "tcp"), 2);
    sockaddr_in second{};
    // Only the target changes: both variables are a sockaddr_in, so the size given above still
    // holds.
    addr.buf = &second;
    ASSERT_TRUE(ks_rpcb_getaddr(kCreateProg, 2, tcp, &addr, "127.0.0.1"));
    // An equal port shows that version 2 was registered on the transport kept from the call for
    // version 1, not on a new one.
    EXPECT_EQ(second.sin_port, first.sin_port);
    EXPECT_EQ(rpcinfo_ping("-t", kCreateProg, 1), ready(kCreateProg, 1));
    EXPECT_EQ(rpcinfo_ping("-t", kCreateProg, 2), ready(kCreateProg, 2));
    EXPECT_EQ(ks_svc_create(echo_dispatch, kCreateProg, 3, "udp"), 2);
    EXPECT_EQ(rpcinfo_ping("-u", kCreateProg, 3), ready(kCreateProg, 3));

    // Without NETPATH the default type has no entries; unknown types none.
    EXPECT_EQ(ks_svc_create(echo_dispatch, kCreateProg, 4, nullptr), 0);
    // The capture starts after the null case, so the text compared belongs to the "bogus" call
    // alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ks_svc_create(echo_dispatch, kCreateProg, 4, "bogus"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ks_svc_create: unknown protocol\n");
}

// What a simple registration serves: rpcinfo's pings and the routine.
char* echo_routine(char* args) {
    // The caller gets the address of this variable, so it must outlive the return; being per
    // thread, it is not overwritten by a call on another thread. Only the pointer is kept, not the
    // text, so the decoded argument has to stay allocated until the reply is encoded.
    static thread_local char* result;
    result = *reinterpret_cast<char**>(args);
    return reinterpret_cast<char*>(&result);
}

// What a null return means depends on the result routine registered with it;
// RoutineWithoutResultSendsNoReply tries both cases.
char* silent_routine(char*) { return nullptr; }

TEST_F(ServerCreation, RpcRegIsReachedByRpcinfoAndClients) {
    // The same procedure is registered once for each network type, since one registration covers
    // only the type it names.
    ASSERT_EQ(ks_rpc_reg(kCreateProg, 1, kCreateEcho, echo_routine, xdr_proc<xdr_wrapstring>, xdr_proc<xdr_wrapstring>,
                         "udp"),
              0);
    ASSERT_EQ(ks_rpc_reg(kCreateProg, 1, kCreateEcho, echo_routine, xdr_proc<xdr_wrapstring>, xdr_proc<xdr_wrapstring>,
                         "tcp"),
              0);
    EXPECT_EQ(rpcinfo_ping("-u", kCreateProg, 1), ready(kCreateProg, 1));
    EXPECT_EQ(rpcinfo_ping("-t", kCreateProg, 1), ready(kCreateProg, 1));
    for (const char* nettype : {"udp", "tcp"}) {
        ks_client* c = ks_clnt_create("localhost", kCreateProg, 1, nettype);
        ASSERT_NE(c, nullptr) << nettype << " " << ks_rpc_get_createerr()->cf_stat;
        std::string out;
        EXPECT_EQ(echo(c, "simply registered", &out), KS_RPC_SUCCESS) << nettype;
        EXPECT_EQ(out, "simply registered");
        ks_clnt_destroy(c);
    }
    // ks_registerrpc is the "udp" form.
    ASSERT_EQ(
        ks_registerrpc(kCreateProg, 2, kCreateEcho, echo_routine, xdr_proc<xdr_wrapstring>, xdr_proc<xdr_wrapstring>),
        0);
    EXPECT_EQ(rpcinfo_ping("-u", kCreateProg, 2), ready(kCreateProg, 2));
}

// No result and a result routine other than xdr_void: no reply at all.
TEST_F(ServerCreation, RoutineWithoutResultSendsNoReply) {
    // Two procedures of one version share the silent routine and differ in their result routine: a
    // string here, xdr_void for procedure 2.
    ASSERT_EQ(ks_rpc_reg(kCreateProg, 1, kCreateEcho, silent_routine, xdr_proc<xdr_wrapstring>,
                         xdr_proc<xdr_wrapstring>, "udp"),
              0);
    ASSERT_EQ(ks_rpc_reg(kCreateProg, 1, 2, silent_routine, xdr_proc<xdr_wrapstring>, xdr_proc<xdr_void>, "udp"), 0);
    ks_client* c = ks_clnt_create("127.0.0.1", kCreateProg, 1, "udp");
    ASSERT_NE(c, nullptr);
    // With a retry after 0.2 s and a limit of 0.5 s, the request can be sent again before the call
    // gives up, so a repeat has to stay unanswered too.
    ks_timeval retry{0, 200000};
    ks_clnt_control(c, KS_CLSET_RETRY_TIMEOUT, &retry);
    std::string out;
    EXPECT_EQ(echo(c, "into the void", &out, ks_timeval{0, 500000}), KS_RPC_TIMEDOUT);
    const char* text = "answered with nothing";
    // The same routine now yields a successful, empty reply. The result pointer may be null
    // because xdr_void does not touch it.
    EXPECT_EQ(ks_clnt_call(c, 2, xdr_proc<xdr_wrapstring>, &text, xdr_proc<xdr_void>, nullptr, kWait), KS_RPC_SUCCESS);
    ks_clnt_destroy(c);
}

// Without rpcbind a registration with it fails and leaves nothing behind.
TEST_F(ServerCreation, TpCreateWithoutRpcbindLeavesNothing) {
    sandbox_.stop();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ks_svc_tp_create(echo_dispatch, kCreateProg, 1, ks_getnetconfigent("tcp")), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ks_svc_tp_create: Could not register prog " + std::to_string(kCreateProg) + " vers 1 on tcp\n");
    // The in-process table is checked as well: the service must not stay listed for "tcp" after
    // the failed registration.
    EXPECT_FALSE(ks_rpc::detail::svc_has_service(kCreateProg, 1, "tcp"));
    // The return value counts the transports that were registered, so total failure is 0 here,
    // while ks_rpc_reg reports it as -1.
    EXPECT_EQ(ks_svc_create(echo_dispatch, kCreateProg, 1, "tcp"), 0);
    EXPECT_EQ(ks_rpc_reg(kCreateProg, 1, kCreateEcho, echo_routine, xdr_proc<xdr_wrapstring>, xdr_proc<xdr_wrapstring>,
                         "udp"),
              -1);
}

// ---- Without rpcbind ----

TEST(SimpleRegistration, MessagesOfRefusals) {
    struct row {
        uint32_t proc;
        const char* nettype;
        std::string message;
    };
    // The row with a null nettype relies on this: with NETPATH set, the default type could find
    // entries and the refusal would not come.
    unsetenv("NETPATH");
    for (const row& r : {row{0, "udp", "ks_rpc_reg:  can't reassign procedure number 0\n"},
                         row{1, "bogus", "ks_rpc_reg: : can't find appropriate transport\n"},
                         row{1, nullptr, "ks_rpc_reg:  cant find suitable transport for netpath\n"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ks_rpc_reg(kCreateProg, 1, r.proc, echo_routine, xdr_proc<xdr_wrapstring>, xdr_proc<xdr_wrapstring>,
                             r.nettype),
                  -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
}

TEST(SocketStyle, TransportsOnPortsOfTheRange) {
    // A descriptor of -1 asks for a new socket; the port it was bound to is then read from the
    // transport.
    svc_xprt* t = ks_svctcp_create(-1, 0, 0);
    svc_xprt* u = ks_svcudp_create(-1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_GE(t->port, 49152);
    EXPECT_EQ(t->port, svc_test::local_port(t->sock));
    EXPECT_EQ(u->port, svc_test::local_port(u->sock));
    // The service is registered once, through t, and with a null netconfig, so rpcbind is left
    // out. The loop below calls it over u as well, which shows that dispatch goes by program and
    // version.
    ASSERT_TRUE(ks_svc_reg(t, kCreateProg, 1, echo_dispatch, nullptr));
    svc_test::server_loop loop;
    for (svc_xprt* x : {t, u}) {
        sockaddr_in sin = svc_test::loopback_addr(x->port);
        // Set to -1 anew in each round, so the client opens a socket of its own kind, stream for t
        // and datagram for u.
        int sock = -1;
        ks_client* c = x == t ? ks_clnttcp_create(&sin, kCreateProg, 1, &sock, 0, 0)
                              : ks_clntudp_create(&sin, kCreateProg, 1, ks_timeval{1, 0}, &sock);
        ASSERT_NE(c, nullptr);
        std::string out;
        EXPECT_EQ(echo(c, "socket style", &out), KS_RPC_SUCCESS);
        ks_clnt_destroy(c);
    }
}

TEST(SocketStyle, TliCreateForGivenSockets) {
    // Bound and listening already: left as it is.
    uint16_t port = 0;
    const int listening = svc_test::loopback_socket(SOCK_STREAM, &port);
    svc_xprt* l = ks_svc_tli_create(listening, nullptr, nullptr, 0, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(svc_test::local_port(listening), port);
    // Without a netconfig entry there is no network id to record; the connected socket below is
    // given one and carries "tcp".
    EXPECT_EQ(l->netid, nullptr);
    // Connected: a connection transport.
    const int conn = svc_test::connect_tcp(port);
    ASSERT_GE(conn, 0);
    svc_xprt* c = ks_svc_tli_create(conn, ks_getnetconfigent("tcp"), nullptr, 0, 0);
    ASSERT_NE(c, nullptr);
    // A connection transport reports port 0, unlike the listening ones, even though its socket has
    // a local port.
    EXPECT_EQ(c->port, 0);
    EXPECT_STREQ(c->netid, "tcp");
    // Unbound, with a bind request.
    const int fresh = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in want = svc_test::loopback_addr(0);
    // The request holds a loopback address with port 0, so the kernel picks the port; the check
    // below only asks that the socket got one.
    ks_t_bind request{ks_netbuf{sizeof want, sizeof want, &want}, 0};
    svc_xprt* d = ks_svc_tli_create(fresh, nullptr, &request, 0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(svc_test::local_port(fresh), 0);
    // The transports are of different kinds, so each is destroyed through its own operations
    // table.
    for (svc_xprt* x : {l, c, d}) x->ops->destroy(x);

    testing::internal::CaptureStderr();
    // With neither a descriptor nor a netconfig entry there is nothing to make a socket from. Both
    // refusals are captured together, so their messages must come in the order of the calls.
    EXPECT_EQ(ks_svc_tli_create(-1, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(ks_svc_tp_create(echo_dispatch, kCreateProg, 3, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ks_svc_tli_create: invalid netconfig\nks_svc_tp_create: invalid netconfig structure for prog " +
                  std::to_string(kCreateProg) + " vers 3\n");
}

}  // namespace
