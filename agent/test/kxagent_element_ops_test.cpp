// The requests of the name-space changes that clients tell: offline, a
// well-formed one gets as far as 20033, a malformed one stops at 20021 with
// the request text in message 7.
#include "agent/kxagent_element_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_server.h"
#include "lib/agentcore/kxagent_status.h"
#include "agent/test/kxagent_element_ops_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/tbs/tbs_uuid.h"

using namespace kxagent_op_testing;

namespace {

// Each test runs with the agent offline, so a request that parses ends at KXA_ST_OFFLINE with no
// server needed, and that code tells an accepted request from a refused one. The online flag is
// static on KXAgent_Server and outlives the fixture, so TearDown sets it back for later tests in
// the same process. Each test sends one or more good requests through expect(), then variants that
// each break one rule.
class Requests : public ::testing::Test {
protected:
    void SetUp() override { KXAgent_Server::set_online(false); }
    void TearDown() override { KXAgent_Server::set_online(true); }

    // The status is checked twice, as run_request hands it back and as the decimal attribute in
    // the response. It starts at -1, which is neither expected code, so a status left unset fails.
    // The "7" is the tx-id that the request builders put in.
    void expect(const std::string& request, int expected) {
        SCOPED_TRACE(request);
        int status = -1;
        const std::string response = run_request(request, &status);
        EXPECT_EQ(expected, status);
        EXPECT_EQ("7", attr_of(response, "tx-id"));
        EXPECT_EQ(std::to_string(expected), attr_of(response, "status-code"));
        const std::string message = child_of(response, "status-message");
        if (expected == KXA_ST_OFFLINE) {
            EXPECT_EQ(k_offline_text, message);
        } else {
            // A missing path is named before.
            const std::string tail = parse_error(request);
            // Only the end of the message is compared. With 50 characters and a tail of 30, substr
            // starts at 20. The min keeps the unsigned subtraction from wrapping when the message
            // is the shorter one: substr then starts at 0 and the comparison fails instead of
            // throwing.
            EXPECT_EQ(tail, message.substr(message.size() - std::min(message.size(), tail.size()))) << message;
        }
    }
};

TEST_F(Requests, Mkelem) {
    const std::string uuid = "<replica-uuid>" + tbs_uuid_text(tbs_uuid_t{}) + "</replica-uuid>";
    const std::string flags = "<mkelem-flags make-path=\"true\"/>";
    const std::string ver = "<new-ver-oid>" + tbs_oid_text(TBS_OID_NULL) + "</new-ver-oid>";
    const std::string path = "<path>\\vob\\d\\n.c</path>";
    expect(mkelem_req(path + uuid + flags + ver), KXA_ST_OFFLINE);
    // In order: no path, no replica uuid, an unreadable uuid, no flags, no new version, and a
    // version text that is not an oid.
    const std::string bad[] = {
        mkelem_req(uuid + flags + ver),
        mkelem_req(path + flags + ver),
        mkelem_req(path + "<replica-uuid>nope</replica-uuid>" + flags + ver),
        mkelem_req(path + uuid + ver),
        mkelem_req(path + uuid + flags),
        mkelem_req(path + uuid + flags + "<new-ver-oid>1.2</new-ver-oid>"),
    };
    for (const std::string& request : bad) expect(request, KXA_ST_BAD_REQUEST);
}

TEST_F(Requests, Move) {
    const std::string names = "<old-name>a.c</old-name><new-name>b.c</new-name>";
    // One path uses backslashes and the other slashes, so both separators are shown to be
    // accepted, even within one request.
    const std::string paths = "<src-path>\\vob\\d</src-path><dst-path>/vob/e</dst-path>";
    expect(move_req(paths + names), KXA_ST_OFFLINE);
    // "namespace-modified" is optional for a move, and may carry removed load rules.
    expect(move_req(paths + names + modified(leaves("removed-load-rules", {}))), KXA_ST_OFFLINE);
    // Both paths must be present and start with a separator, and both names must be single leaves
    // without a separator of either kind. The last two are refused even though the lists agree
    // with the names: a move gives its leaves in "old-name" and "new-name" only.
    const std::string bad[] = {
        move_req("<dst-path>/vob/e</dst-path>" + names),
        move_req("<src-path>vob/d</src-path><dst-path>/vob/e</dst-path>" + names),
        move_req("<src-path>/vob/d</src-path>" + names),
        move_req("<src-path>/vob/d</src-path><dst-path>vob\\e</dst-path>" + names),
        move_req(paths + "<new-name>b.c</new-name>"),
        move_req(paths + "<old-name>x/a.c</old-name><new-name>b.c</new-name>"),
        move_req(paths + "<old-name>a.c</old-name>"),
        move_req(paths + "<old-name>a.c</old-name><new-name>x\\b.c</new-name>"),
        move_req(paths + names + modified(leaves("removed-leaves", {"a.c"}))),
        move_req(paths + names + modified(leaves("new-leaves", {"b.c"}))),
    };
    for (const std::string& request : bad) expect(request, KXA_ST_BAD_REQUEST);
}

TEST_F(Requests, RmnameTakesExactlyOneRemovedLeaf) {
    expect(rmname_req(modified(leaves("removed-leaves", {"f.c"}))), KXA_ST_OFFLINE);
    // In order: no "namespace-modified", no list in it, an empty list, two leaves, an added
    // "new-leaves" list, and a leaf that holds a separator.
    const std::string bad[] = {
        rmname_req(""),
        rmname_req(modified("")),
        rmname_req(modified(leaves("removed-leaves", {}))),
        rmname_req(modified(leaves("removed-leaves", {"f.c", "g.c"}))),
        rmname_req(modified(leaves("removed-leaves", {"f.c"}) + leaves("new-leaves", {"g.c"}))),
        rmname_req(modified(leaves("removed-leaves", {"x/f.c"}))),
    };
    for (const std::string& request : bad) expect(request, KXA_ST_BAD_REQUEST);
}

TEST_F(Requests, MergeDirectory) {
    // Both lists may be absent here, unlike in Rmname, since modified("") still carries the
    // directory's path.
    expect(merge_req(modified("")), KXA_ST_OFFLINE);
    // The lists need not match in length: one leaf removed, two new.
    expect(merge_req(modified(leaves("removed-leaves", {"a"}) + leaves("new-leaves", {"b", "c"}))), KXA_ST_OFFLINE);
    expect(merge_req(""), KXA_ST_BAD_REQUEST);
    // The element alone is not enough; without its path it is refused like a missing one.
    expect(merge_req("<namespace-modified/>"), KXA_ST_BAD_REQUEST);
}

}  // namespace
