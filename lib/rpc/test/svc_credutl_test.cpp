// The caller of a request as the credential module sees it: a system ONC RPC
// client's UNIX-style credentials through our TCP server, where the caller
// is judged by the request's peer address and not by the host it names.
#define KS_RPC_NO_GLOBAL_NAMES
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/ks/cred/credutl_client.h"
#include "lib/ks/cred/ntpriv.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/svc_auth.h"
#include "lib/rpc/test/svc_test_util.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/test/shmem_util.h"

namespace {

namespace ks = ks_rpc;

constexpr uint32_t kProg = 0x20000125;
constexpr u_long kWho = 1;
constexpr gid_t kProductGid = 4;  // adm, the product group of this test

// When set, the request's recorded peer reads 192.0.2.1 while it is cracked
// (and is put back before the reply goes out on the connection).
std::atomic<bool> g_foreign_peer{false};

// The cracked caller as text: host, the groups, then whether it is
// privileged.
void dispatch(ks::rpc_request* r, ks::svc_xprt* x) {
    if (r->proc == 0) {
        ks::ks_svc_sendreply(x, ks::xdr_proc<ks::xdr_void>, nullptr);
        return;
    }
    sockaddr_in foreign{};
    foreign.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &foreign.sin_addr);
    const ks::ks_netbuf saved = x->rtaddr;
    if (g_foreign_peer) x->rtaddr = ks::ks_netbuf{sizeof foreign, sizeof foreign, &foreign};

    credutl_client_t client{CREDUTL_AUTH_FAMILY_ONC, r};
    int sid_valid = 0, string_valid = 0, privileged = -1;
    credutl_sid_credentials_t creds{};
    credutl_string_credentials_t strings{};
    char domain[CREDUTL_NAME_BUF_SIZE], host[CREDUTL_NAME_BUF_SIZE];
    credutl_crack_client(&client, &sid_valid, &string_valid, &creds, &strings, sizeof domain, domain, sizeof host,
                         host);
    credutl_client_is_privileged(&client, &privileged);
    x->rtaddr = saved;

    char buf[CREDUTL_SID_STR_SIZE];
    std::string text = std::string(host) + " groups " + credutl_sid_to_str(&creds.group, buf);
    for (int i = 0; i < creds.ngroups; ++i) text += std::string(" ") + credutl_sid_to_str(&creds.groups[i], buf);
    text += " privileged " + std::to_string(privileged);
    char* out = text.data();
    ks::ks_svc_sendreply(x, ks::xdr_proc<ks::xdr_wrapstring>, &out);
}

template <class F>
xdrproc_t tp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

class CallerOfARequest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "adm", nullptr), 0);
        const int sock = svc_test::loopback_socket(SOCK_STREAM, &port_);
        ASSERT_GE(sock, 0);
        xprt_ = ks::ks_svc_vc_create(sock, 0, 0);
        ASSERT_NE(xprt_, nullptr);
        ASSERT_TRUE(ks::ks_svc_reg(xprt_, kProg, 1, dispatch, nullptr));
        loop_ = std::make_unique<svc_test::server_loop>();
    }
    void TearDown() override {
        g_foreign_peer = false;
        loop_.reset();
        ks::ks_svc_unreg(kProg, 1);
    }

    // Calls as machname with the product group among its groups.
    std::string who(const std::string& machname) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port_);
        int sock = RPC_ANYSOCK;
        CLIENT* c = clnttcp_create(&sin, kProg, 1, &sock, 0, 0);
        if (c == nullptr) return "no client";
        auth_destroy(c->cl_auth);
        gid_t groups[] = {1, kProductGid};
        c->cl_auth = authunix_create(const_cast<char*>(machname.c_str()), 1000, 1, 2, groups);
        char* out = nullptr;
        std::string result = "call failed";
        const timeval wait{10, 0};
        if (clnt_call(c, kWho, tp(xdr_void), nullptr, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&out), wait) ==
            RPC_SUCCESS) {
            result = out;
            clnt_freeres(c, tp(xdr_wrapstring), reinterpret_cast<caddr_t>(&out));
        }
        auth_destroy(c->cl_auth);
        clnt_destroy(c);
        return result;
    }

    shmem_test_host host_;
    uint16_t port_ = 0;
    ks::svc_xprt* xprt_ = nullptr;
    std::unique_ptr<svc_test::server_loop> loop_;
};

std::string this_host() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

TEST_F(CallerOfARequest, LoopbackCallerKeepsTheProductGroupWhateverHostItNames) {
    EXPECT_EQ(who("CORP/far-away-host"), "far-away-host groups NT:S-1-22-2-1 NT:S-1-22-2-4 privileged 1");
}

TEST_F(CallerOfARequest, ForeignPeerNamingThisHostLosesIt) {
    g_foreign_peer = true;
    const std::string host = this_host();
    EXPECT_EQ(who("CORP/" + host), host + " groups NT:S-1-22-2-1 privileged 0");
}

}  // namespace
