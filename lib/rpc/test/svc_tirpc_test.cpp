// Our TCP and UDP servers answer the system's ONC RPC clients and rpcinfo,
// single-threaded and through the worker pool.
#define KS_RPC_NO_GLOBAL_NAMES
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_auth.h"
#include "lib/rpc/test/svc_test_util.h"

#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace ks = ks_rpc;

// The error test also calls kProg + 1, so that number must stay unregistered here.
constexpr uint32_t kProg = 0x20000123;
constexpr u_long kEcho = 1;
constexpr u_long kWhoAmI = 2;

// 0: null; 1: echo a string; 2: the caller's flavour-1 credentials as the
// service sees them, as text; others: no such procedure.
void dispatch(ks::rpc_request* r, ks::svc_xprt* x) {
    switch (r->proc) {
    case 0: ks::ks_svc_sendreply(x, ks::xdr_proc<ks::xdr_void>, nullptr); return;
    case kEcho: {
        char* s = nullptr;
        // A failed decode is answered as garbage arguments, which UndecodableArguments relies on.
        if (!x->ops->getargs(x, ks::xdr_proc<ks::xdr_wrapstring>, &s)) {
            ks::ks_svcerr_decode(x);
            return;
        }
        ks::ks_svc_sendreply(x, ks::xdr_proc<ks::xdr_wrapstring>, &s);
        x->ops->freeargs(x, ks::xdr_proc<ks::xdr_wrapstring>, &s);
        return;
    }
    case kWhoAmI: {
        std::string text = "flavour " + std::to_string(r->cred.flavor);
        // clntcred is read as Unix credentials only under this flavour; for others the text ends
        // after the flavour number.
        if (r->cred.flavor == ks::KS_AUTH_UNIX) {
            const auto* p = static_cast<const ks::ks_authunix_parms*>(r->clntcred);
            text += " machine " + std::string(p->aup_machname) + " uid " + std::to_string(p->aup_uid) + " gid " +
                    std::to_string(p->aup_gid) + " groups";
            for (uint32_t i = 0; i < p->aup_len; ++i) text += " " + std::to_string(p->aup_gids[i]);
        }
        // The string procedure takes the address of a char pointer, hence the extra variable. It
        // points into text, which must live until the reply is sent.
        char* out = text.data();
        ks::ks_svc_sendreply(x, ks::xdr_proc<ks::xdr_wrapstring>, &out);
        return;
    }
    default: ks::ks_svcerr_noproc(x);
    }
}

// The system library's procedures as its calls take them.
template <class F>
xdrproc_t tp(F f) {
    // The step through void (*)() keeps GCC from warning about a cast between unlike function
    // types. The library calls the procedure with the stream and the object's address.
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

enum class kind { tcp, udp };

struct param {
    kind transport;
    bool threaded;
};

// Builds the suffix of the test's name, such as TcpPool or UdpSingle; the four parameter sets must
// give four different names.
std::string param_name(const testing::TestParamInfo<param>& info) {
    return std::string(info.param.transport == kind::tcp ? "Tcp" : "Udp") + (info.param.threaded ? "Pool" : "Single");
}

// Runs one server in this process and lets the system's RPC library call it over loopback. Each
// test runs for TCP and UDP, with and without worker threads.
class TirpcPeer : public testing::TestWithParam<param> {
protected:
    void SetUp() override {
        // The mode and the number of workers are set before the threads start, and the pool stands
        // before the loop can hand it a call.
        if (GetParam().threaded) {
            int on = 1;
            int workers = 4;
            ASSERT_TRUE(ks::ks_rpc_control(ks::KS_RPC_SVC_MTMODE_SET, &on));
            ASSERT_TRUE(ks::ks_rpc_control(ks::KS_RPC_SVC_THRMAX_SET, &workers));
            ASSERT_TRUE(ks::ks_svc_setup_threads());
        }
        const bool tcp = GetParam().transport == kind::tcp;
        const int sock = svc_test::loopback_socket(tcp ? SOCK_STREAM : SOCK_DGRAM, &port_);
        ASSERT_GE(sock, 0);
        xprt_ = tcp ? ks::ks_svc_vc_create(sock, 0, 0) : ks::ks_svc_dg_create(sock, 0, 0);
        ASSERT_NE(xprt_, nullptr);
        // Versions 2 and 4 are registered and 3 is left out on purpose: ErrorsAClientUnderstands
        // calls version 3 to get a mismatch.
        ASSERT_TRUE(ks::ks_svc_reg(xprt_, kProg, 2, dispatch, nullptr));
        ASSERT_TRUE(ks::ks_svc_reg(xprt_, kProg, 4, dispatch, nullptr));
        // Started last, so the loop's first copy of the set is made when the transport and both
        // versions are already registered.
        loop_ = std::make_unique<svc_test::server_loop>();
    }

    // The clients go while the server still runs; then the loop is joined, so it hands out no more
    // work when the pool stops.
    void TearDown() override {
        for (CLIENT* c : clients_) {
            auth_destroy(c->cl_auth);  // the client leaves its authentication to its owner
            clnt_destroy(c);
        }
        loop_.reset();
        if (GetParam().threaded) ks::ks_svc_stop_threads();
    }

    // The fixture keeps ownership of the client: a test may replace its cl_auth but must not
    // destroy the client, since TearDown does that.
    CLIENT* client(u_long prog, u_long vers) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With a port given, the library connects straight to it and does not ask a port mapper.
        sin.sin_port = htons(port_);
        // RPC_ANYSOCK makes the library open a socket of its own, which clnt_destroy closes again.
        int sock = RPC_ANYSOCK;
        CLIENT* c = GetParam().transport == kind::tcp ? clnttcp_create(&sin, prog, vers, &sock, 0, 0)
                                                      : clntudp_create(&sin, prog, vers, timeval{1, 0}, &sock);
        if (c != nullptr) clients_.push_back(c);
        return c;
    }

    // A universal address appends the port as two decimal bytes, high byte first: port 2049 gives
    // 127.0.0.1.8.1.
    std::string uaddr() const { return "127.0.0.1." + std::to_string(port_ >> 8) + "." + std::to_string(port_ & 0xFF); }

    static constexpr timeval kWait{10, 0};
    uint16_t port_ = 0;
    ks::svc_xprt* xprt_ = nullptr;
    std::unique_ptr<svc_test::server_loop> loop_;
    std::vector<CLIENT*> clients_;
};

TEST_P(TirpcPeer, NullAndEcho) {
    CLIENT* c = client(kProg, 2);
    ASSERT_NE(c, nullptr) << clnt_spcreateerror("create");
    EXPECT_EQ(clnt_call(c, 0, tp(xdr_void), nullptr, tp(xdr_void), nullptr, kWait), RPC_SUCCESS);
    // The texts cover a string with no bytes, one that needs padding (5 bytes and 3 of fill), and
    // one of 3000 bytes.
    for (const std::string& text : {std::string(), std::string("hello"), std::string(3000, 'x')}) {
        const char* in = text.c_str();
        // A null pointer tells the library to allocate the result, which clnt_freeres then gives
        // back. Reusing a filled pointer would make it decode into old memory.
        char* out = nullptr;
        ASSERT_EQ(clnt_call(c, kEcho, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&in), tp(xdr_wrapstring),
                            reinterpret_cast<caddr_t>(&out), kWait),
                  RPC_SUCCESS);
        EXPECT_EQ(std::string(out), text);
        clnt_freeres(c, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&out));
    }
}

TEST_P(TirpcPeer, UnixCredentialsAsTheServiceSeesThem) {
    CLIENT* c = client(kProg, 4);
    ASSERT_NE(c, nullptr);
    gid_t groups[] = {5, 77, 1000};
    // The client came with default credentials; they are destroyed before the pointer is
    // overwritten, as TearDown sees just the new ones.
    auth_destroy(c->cl_auth);
    c->cl_auth = authunix_create(const_cast<char*>("builder-7"), 1234, 55, 3, groups);
    ASSERT_NE(c->cl_auth, nullptr);
    char* out = nullptr;
    ASSERT_EQ(clnt_call(c, kWhoAmI, tp(xdr_void), nullptr, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&out), kWait),
              RPC_SUCCESS);
    // The flavour, machine, ids and three groups must come back in the order in which dispatch
    // writes them, so a field swapped or lost on the way shows up here.
    EXPECT_EQ(std::string(out), "flavour 1 machine builder-7 uid 1234 gid 55 groups 5 77 1000");
    clnt_freeres(c, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&out));
}

TEST_P(TirpcPeer, ErrorsAClientUnderstands) {
    CLIENT* c = client(kProg, 2);
    ASSERT_NE(c, nullptr);
    // The program and version are registered, so the call reaches dispatch and its default branch
    // refuses procedure 9.
    EXPECT_EQ(clnt_call(c, 9, tp(xdr_void), nullptr, tp(xdr_void), nullptr, kWait), RPC_PROCUNAVAIL);

    CLIENT* other = client(kProg + 1, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(clnt_call(other, 0, tp(xdr_void), nullptr, tp(xdr_void), nullptr, kWait), RPC_PROGUNAVAIL);

    CLIENT* v3 = client(kProg, 3);
    ASSERT_NE(v3, nullptr);
    EXPECT_EQ(clnt_call(v3, 0, tp(xdr_void), nullptr, tp(xdr_void), nullptr, kWait), RPC_PROGVERSMISMATCH);
    rpc_err err{};
    clnt_geterr(v3, &err);
    // The mismatch reply names the lowest and highest registered versions. Version 3 lies between
    // 2 and 4 and is still refused, so the range does not promise that every version inside it
    // exists.
    EXPECT_EQ(err.re_vers.low, 2u);
    EXPECT_EQ(err.re_vers.high, 4u);
}

// The arguments do not decode: the service answers with GARBAGE_ARGS.
TEST_P(TirpcPeer, UndecodableArguments) {
    CLIENT* c = client(kProg, 2);
    ASSERT_NE(c, nullptr);
    // xdr_void sends no argument at all, so the echo procedure finds no string length to read and
    // getargs fails.
    EXPECT_EQ(clnt_call(c, kEcho, tp(xdr_void), nullptr, tp(xdr_void), nullptr, kWait), RPC_CANTDECODEARGS);
}

TEST_P(TirpcPeer, RpcinfoPingsByUniversalAddress) {
    if (access("/usr/sbin/rpcinfo", X_OK) != 0) GTEST_SKIP() << "rpcinfo is not installed (scripts/setup.sh)";
    const char* type = GetParam().transport == kind::tcp ? "tcp" : "udp";
    // timeout ends a ping that hangs, and 2>&1 brings error messages into the output that the
    // failed checks print. The 2 before it is the version to ping.
    const std::string cmd =
        "timeout 30 /usr/sbin/rpcinfo -a " + uaddr() + " -T " + type + " " + std::to_string(kProg) + " 2 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    // pclose waits for the command and returns its wait status, which is 0 just when the command
    // exited with 0.
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("version 2 ready and waiting"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Servers, TirpcPeer,
                         testing::Values(param{kind::tcp, false}, param{kind::udp, false}, param{kind::tcp, true},
                                         param{kind::udp, true}),
                         param_name);

// How the flood's server serves its connections: reading through records as
// the decoder asks, collecting whole records first, or through the pool.
enum class serving { block, collect, pool };

// Fills a TCP server with connections that send nothing, then checks that one real call still gets
// through in each way of serving.
class TirpcFlood : public testing::TestWithParam<serving> {
protected:
    static constexpr size_t kIdle = 1100;

    void SetUp() override {
        // Both ends of a connection live in this process, so each takes two descriptors; 2 * 1100
        // + 256 asks for 2456.
        ASSERT_TRUE(svc_test::allow_descriptors(2 * kIdle + 256));
        if (GetParam() == serving::pool) {
            int on = 1;
            ASSERT_TRUE(ks::ks_rpc_control(ks::KS_RPC_SVC_MTMODE_SET, &on));
            ASSERT_TRUE(ks::ks_svc_setup_threads());
        }
        const int sock = svc_test::loopback_socket(SOCK_STREAM, &port_);
        ASSERT_GE(sock, 0);
        // Room for the connections the loop has not accepted yet.
        ASSERT_EQ(listen(sock, static_cast<int>(kIdle)), 0);
        listener_ = ks::ks_svc_vc_create(sock, 0, 0);
        ASSERT_NE(listener_, nullptr);
        // A limit above 0 selects collecting, with records of up to 65536 bytes; 0 selects
        // blocking reads. It is set in every case, so the mode does not hang on an earlier test's
        // process-wide setting.
        int maxrec = GetParam() == serving::collect ? 64 * 1024 : 0;
        ASSERT_TRUE(listener_->ctl->control(listener_, ks::KS_SVCSET_CONNMAXREC, &maxrec));
        ASSERT_TRUE(ks::ks_svc_reg(listener_, kProg, 2, dispatch, nullptr));
        // Taken with the listener registered and the loop not yet running, so it is the count to
        // which TearDown waits to return.
        base_ = svc_test::registered_sockets();
        loop_ = std::make_unique<svc_test::server_loop>();
    }

    void TearDown() override {
        for (int s : idle_) close(s);
        // loop_ is null when SetUp stopped at a failed assertion. Otherwise the loop must still
        // run here, since it is what notices the closed clients and drops their sockets.
        if (loop_ != nullptr) {
            EXPECT_TRUE(svc_test::eventually([this] { return svc_test::registered_sockets() <= base_; }));
        }
        loop_.reset();
        if (GetParam() == serving::pool) ks::ks_svc_stop_threads();
        // Destroyed after the loop and the pool have stopped, so neither can still be using the
        // listener.
        if (listener_ != nullptr) listener_->ops->destroy(listener_);
    }

    uint16_t port_ = 0;
    ks::svc_xprt* listener_ = nullptr;
    size_t base_ = 0;
    std::unique_ptr<svc_test::server_loop> loop_;
    std::vector<int> idle_;
};

// More idle connections than the registry holds, then a call: the loop
// lives, accepting each one beyond the registry by closing the idlest, and
// the call is answered. The time it took is recorded as answer_ms.
TEST_P(TirpcFlood, ACallAfterMoreIdleConnectionsThanTheRegistryHoldsIsAnswered) {
    const auto start = std::chrono::steady_clock::now();
    // A connect completes once the kernel has queued the connection, so this loop can run ahead of
    // the server's accepts.
    for (size_t i = 0; i < kIdle; ++i) {
        const int s = svc_test::connect_tcp(port_);
        ASSERT_GE(s, 0) << i;
        idle_.push_back(s);
    }
    sockaddr_in sin = svc_test::loopback_addr(port_);
    int sock = RPC_ANYSOCK;
    // This connection queues behind the idle ones, so its answer comes after the server has
    // accepted those before it.
    CLIENT* c = clnttcp_create(&sin, kProg, 2, &sock, 0, 0);
    ASSERT_NE(c, nullptr) << clnt_spcreateerror("create");
    const std::string text = "after the flood";
    const char* in = text.c_str();
    char* out = nullptr;
    // Longer than kWait, because the time includes the server working through the queued
    // connections.
    const timeval wait{60, 0};
    EXPECT_EQ(clnt_call(c, kEcho, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&in), tp(xdr_wrapstring),
                        reinterpret_cast<caddr_t>(&out), wait),
              RPC_SUCCESS);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("answer_ms", static_cast<int>(took.count()));
    // EXPECT_STREQ accepts a null pointer, so after a failed call this reports a mismatch and does
    // not crash.
    EXPECT_STREQ(out, text.c_str());
    clnt_freeres(c, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&out));
    // Destroyed through the client, so it has to go first; clnt_destroy does not free it.
    auth_destroy(c->cl_auth);
    clnt_destroy(c);
}

// The names must differ between the three ways of serving, as gtest refuses duplicate names in a
// suite.
INSTANTIATE_TEST_SUITE_P(Servers, TirpcFlood, testing::Values(serving::block, serving::collect, serving::pool),
                         [](const testing::TestParamInfo<serving>& info) {
                             return std::string(info.param == serving::block     ? "Block"
                                                : info.param == serving::collect ? "Collect"
                                                                                 : "Pool");
                         });

}  // namespace
