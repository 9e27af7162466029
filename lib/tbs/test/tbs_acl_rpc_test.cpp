// End to end: a system ONC RPC client calls our TCP server, whose procedure
// checks an ACL for the caller of the request. The caller is what its
// credentials state: the groups of AUTH_UNIX, nobody without authentication.
#define KS_RPC_NO_GLOBAL_NAMES
#include <arpa/inet.h>
#include <grp.h>
#include <rpc/rpc.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/ks/cred/credutl_client.h"
#include "lib/rpc/svc.h"
#include "lib/rpc/test/svc_test_util.h"
#include "lib/tbs/tbs_acl.h"
#include "lib/tbs/test/acl_util.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/test/shmem_util.h"

namespace {

namespace ks = ks_rpc;

constexpr uint32_t kProg = 0x20000145;

// Read only by the server thread once the test has set it up.
tbs_acl_h_t g_acl = nullptr;

// Procedure p asks for the permission set p; the answer is granted (1 or 0),
// or -1 when the check failed.
void dispatch(ks::rpc_request* r, ks::svc_xprt* x) {
    if (r->proc == 0) {
        ks::ks_svc_sendreply(x, ks::xdr_proc<ks::xdr_void>, nullptr);
        return;
    }
    const credutl_client_t client{CREDUTL_AUTH_FAMILY_ONC, r};
    int32_t granted = -1;
    if (tbs_acl_check_permission(g_acl, r->proc, &client, 0, 0, &granted) != TBS_ST_OK) granted = -1;
    ks::ks_svc_sendreply(x, ks::xdr_proc<ks::xdr_int>, &granted);
}

template <class F>
xdrproc_t tp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

class AclOverRpc : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "adm", nullptr), 0);
        const group* daemon = getgrgid(1);
        if (daemon == nullptr) GTEST_SKIP() << "no group 1";
        const std::string domain = acl_test::host_domain();
        ASSERT_EQ(tbs_acl_create(&g_acl), TBS_ST_OK);
        const tbs_acl_id_t everyone{TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr};
        const tbs_acl_id_t grp{TBS_ACL_ID_KIND_GROUP, const_cast<char*>(domain.c_str()), daemon->gr_name};
        ASSERT_EQ(tbs_acl_set_entry(g_acl, &everyone, 0x1), TBS_ST_OK);
        ASSERT_EQ(tbs_acl_set_entry(g_acl, &grp, 0x2), TBS_ST_OK);
        const int sock = svc_test::loopback_socket(SOCK_STREAM, &port_);
        ASSERT_GE(sock, 0);
        xprt_ = ks::ks_svc_vc_create(sock, 0, 0);
        ASSERT_NE(xprt_, nullptr);
        ASSERT_TRUE(ks::ks_svc_reg(xprt_, kProg, 1, dispatch, nullptr));
        loop_ = std::make_unique<svc_test::server_loop>();
    }
    void TearDown() override {
        loop_.reset();
        ks::ks_svc_unreg(kProg, 1);
        tbs_acl_free(&g_acl);
    }

    // Calls procedure `requested` with AUTH_UNIX credentials of the groups
    // (or with AUTH_NONE when unix is false).
    int call(uint32_t requested, bool unix, std::initializer_list<gid_t> groups = {}) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port_);
        int sock = RPC_ANYSOCK;
        CLIENT* c = clnttcp_create(&sin, kProg, 1, &sock, 0, 0);
        if (c == nullptr) return -2;
        if (unix) {
            auth_destroy(c->cl_auth);
            gid_t list[16];
            int n = 0;
            for (gid_t g : groups) list[n++] = g;
            c->cl_auth = authunix_create(const_cast<char*>("CORP/client"), 4242, 4242, n, list);
        }
        int granted = -3;
        const timeval wait{10, 0};
        if (clnt_call(c, requested, tp(xdr_void), nullptr, tp(xdr_int), reinterpret_cast<caddr_t>(&granted), wait) !=
            RPC_SUCCESS)
            granted = -4;
        auth_destroy(c->cl_auth);
        clnt_destroy(c);
        return granted;
    }

    shmem_test_host host_;
    uint16_t port_ = 0;
    ks::svc_xprt* xprt_ = nullptr;
    std::unique_ptr<svc_test::server_loop> loop_;
};

TEST_F(AclOverRpc, GrantedByTheGroupsTheClientStates) {
    EXPECT_EQ(call(0x3, true, {1}), 1);
    EXPECT_EQ(call(0x2, true, {7}), 0);
    EXPECT_EQ(call(0x1, true, {7}), 1);
}

TEST_F(AclOverRpc, WithoutAuthenticationTheClientIsNobody) {
    EXPECT_EQ(call(0x1, false), 1);
    EXPECT_EQ(call(0x2, false), 0);
}

}  // namespace
