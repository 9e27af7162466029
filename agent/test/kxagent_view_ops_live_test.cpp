// Disconnect and Connect of a view served live: the stand-in driver lists
// the view's directories through the agent's driver threads while the agent
// goes offline and online again, and the fake remote server takes the
// logins. The thread manager starts once per process: each case runs alone.
#include "agent/kxagent_view_ops.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/test/kxagent_live_op_test_util.h"
#include "lib/agentcore/kxagent_server.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/xml/tv_xml_parser.h"
#include "lib/ns/testing/ns_testing.h"
#include "lib/qclient/test/qclient_test_util.h"

namespace {

class ConnectLive : public kxagent_op_testing::LiveOp {
protected:
    void SetUp() override {
        LiveOp::SetUp();
        // The server's URL, which Connect does not read, as the start of the
        // view recorded it.
        TvXmlParser parser;
        std::unique_ptr<TvXmlDoc> start = parser.parse_string(
            "<StartView><server><server-url>" + cltxt_.server().base_url() + "</server-url></server></StartView>");
        ASSERT_TRUE(start && start->get_root_elem());
        ASSERT_EQ(0, KXAgent_Server::parse_server_info(start->get_root_elem(), true, false));
        // The server holds "d/f.c"; offline, the view database answers with
        // what it has of "d": none of its names were read yet.
        previous_readdir_ = ns_testing::set_readdir_obj_for_test(
            [](const tbs_uuid_t* uuid, uint32_t dir_dbid, std::vector<kxa_sub_ver_entry>* out) -> tbs_status_t {
                if (!KXAgent_Server::is_online()) return 0;
                return KXAgent_View_db_version(*uuid, dir_dbid).readdir(out);
            });
    }

    void TearDown() override {
        // Once the driver threads, which ask the stand-in, have stopped.
        LiveOp::TearDown();
        ns_testing::set_readdir_obj_for_test(std::move(previous_readdir_));
    }

    std::string connect() {
        return "<Connect version=\"1\" tx-id=\"4\"><server><username>" + std::string(qclient_testing::k_user) +
               "</username><domain>" + qclient_testing::k_domain + "</domain><password>" + qclient_testing::k_password +
               "</password></server></Connect>";
    }

    ns_testing::readdir_obj_fn previous_readdir_;
};

// What a directory listed offline showed is forgotten once the agent is
// online again, also when a reader lists it just as the caches and the
// driver are told to forget the view: it reads what the server holds.
TEST_F(ConnectLive, AListingReadOfflineIsForgottenOnceOnline) {
    std::string message;
    ASSERT_EQ(0, run("<Disconnect version=\"1\" tx-id=\"3\"/>", &message)) << message;
    ASSERT_FALSE(KXAgent_Server::is_online());
    EXPECT_EQ("", ctl({"ls", k_dir}));

    std::vector<std::string> read;  // what each reader listed
    ns_testing::AtInvalidation reader([&](const tbs_uuid_t* vob, const tbs_oid_t*, const char*) {
        if (vob == nullptr) read.push_back(ctl({"ls", k_dir}));
    });
    ASSERT_EQ(0, run(connect(), &message)) << message;
    EXPECT_TRUE(KXAgent_Server::is_online());
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ("file 0644 106 f.c\n", read[0]);
    EXPECT_EQ("file 0644 106 f.c\n", ctl({"ls", k_dir}));
}

}  // namespace
