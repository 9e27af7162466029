// Checkouts that ended elsewhere, over a view database holding "d/f.c"
// (element 5, version 6) with the stand-in driver journalling the
// invalidations; and the validation of load requests.
#include "agent/kxagent_invalidate_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_util.h"
#include "lib/agentcore/test/kxagent_pipes_util.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "agent/test/kxagent_element_ops_util.h"
#include "agent/test/kxagent_op_test_util.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "testing/message_capture.h"
#include "tools/tavod/tavod_harness.h"

using kxa_vns_testing::oid;
using namespace kxagent_op_testing;

namespace {

// Wraps each text in an "element" item just as given, with no check or escaping, so the tests can
// pass malformed ones. An empty vector still gives the "invalid-checkouts" list, with nothing in
// it.
std::string invalidate_request(const std::vector<std::string>& elements) {
    std::string text = "<InvalidateCheckouts version=\"1\" tx-id=\"9\"><invalid-checkouts>";
    for (const std::string& element : elements) text += "<element>" + element + "</element>";
    return text + "</invalid-checkouts></InvalidateCheckouts>";
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(InvalidateCheckoutsParse, ElementTextsSplitAtTheFirstAt) {
    const std::string o = tbs_oid_text(oid(5));
    const std::string u = tbs_uuid_text(tbs_uuid_t{});
    tbs_uuid_t uuid{};
    tbs_oid_t element{};
    EXPECT_TRUE(KXAgent_InvalidateCheckouts::parse_element(o + "@" + u, &uuid, &element));
    // A named copy, because tbs_oid_eq takes addresses and oid(5) is a temporary.
    const tbs_oid_t five = oid(5);
    EXPECT_TRUE(tbs_oid_eq(&element, &five));
    // The rest after the first "@", a second one with it, is read as a uuid.
    EXPECT_FALSE(KXAgent_InvalidateCheckouts::parse_element(o + "@@" + u, &uuid, &element));
    // No "@" at all, then a left part that is not an oid, then no uuid after the "@".
    EXPECT_FALSE(KXAgent_InvalidateCheckouts::parse_element(o + u, &uuid, &element));
    EXPECT_FALSE(KXAgent_InvalidateCheckouts::parse_element("x@" + u, &uuid, &element));
    EXPECT_FALSE(KXAgent_InvalidateCheckouts::parse_element(o + "@", &uuid, &element));
}

TEST(InvalidateCheckoutsParse, MalformedListsAreRefused) {
    const std::string good = tbs_oid_text(oid(5)) + "@" + tbs_uuid_text(tbs_uuid_t{});
    // In order: no list, an empty list, a good element followed by a bad one, an unreadable oid, a
    // good text under the wrong item name, and an empty element. The third shows that one bad
    // element refuses the whole request.
    const std::string cases[] = {
        "<InvalidateCheckouts version=\"1\" tx-id=\"9\"/>",
        invalidate_request({}),
        invalidate_request({good, "no-at-sign"}),
        invalidate_request({"nonsense@" + tbs_uuid_text(tbs_uuid_t{})}),
        "<InvalidateCheckouts version=\"1\" tx-id=\"9\"><invalid-checkouts><item>" + good +
            "</item></invalid-checkouts></InvalidateCheckouts>",
        "<InvalidateCheckouts version=\"1\" tx-id=\"9\"><invalid-checkouts><element/></invalid-checkouts>"
        "</InvalidateCheckouts>",
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        int status = 0;
        const std::string response = run_request(request, &status);
        EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
        EXPECT_EQ("InvalidateCheckouts", root_of(response));
        EXPECT_EQ("20021", attr_of(response, "status-code"));
        // The whole message must equal the parse error, with nothing before it.
        EXPECT_EQ(parse_error(request), child_of(response, "status-message"));
    }
}

TEST(LoadParse, OnlyTheThreeTreatmentsInLowerCase) {
    // "ptime" may be left out, as the second and third rows do, but "hijack-treatment" and the
    // "load-flags" element itself may not.
    const struct {
        const char* flags;
        int status;
    } cases[] = {
        {"<load-flags hijack-treatment=\"rename\" ptime=\"true\"/>", 0},
        {"<load-flags hijack-treatment=\"keep\"/>", 0},
        {"<load-flags hijack-treatment=\"overwrite\"/>", 0},
        {"<load-flags hijack-treatment=\"Rename\"/>", KXA_ST_BAD_REQUEST},
        {"<load-flags/>", KXA_ST_BAD_REQUEST},
        {"", KXA_ST_BAD_REQUEST},
    };
    for (const auto& c : cases) {
        const std::string request =
            std::string("<Load version=\"1\" tx-id=\"3\"><path>\\vob\\d</path>") + c.flags + "</Load>";
        SCOPED_TRACE(request);
        // Starts at -1 because 0 is one of the expected results, and a status never set must not
        // pass for it.
        int status = -1;
        const std::string response = run_request(request, &status);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ("Load", root_of(response));
        EXPECT_EQ("3", attr_of(response, "tx-id"));
        EXPECT_EQ(c.status == 0 ? "" : parse_error(request), child_of(response, "status-message"));
    }
}

TEST(LoadParse, KeepsWhatItParsed) {
    auto doc = kxagent_testing::parse_document(
        "<Load version=\"1\" tx-id=\"3\"><path>/vob/d</path><load-flags hijack-treatment=\"overwrite\" "
        "ptime=\"true\"/></Load>");
    // Built directly instead of through run_request, which gives back only the status and the
    // response, while the parsed values are read from the object after process_request.
    KXAgent_Load load("x", std::move(doc));
    load.process_request();
    EXPECT_EQ(0, load.get_status());
    EXPECT_EQ(KXA_HIJACK_OVERWRITE, load.get_hijack_treatment());
    EXPECT_TRUE(load.get_preserve_time());

    // Good flags do not make up for a missing path.
    int status = -1;
    run_request("<Load version=\"1\" tx-id=\"3\"><load-flags hijack-treatment=\"keep\"/></Load>", &status);
    EXPECT_EQ(KXA_ST_BAD_REQUEST, status);
}

// ---- Against the view database and the driver --------------------------------------------------

class InvalidateCheckouts : public ns_testing::NameDb {
protected:
    // The registry directory goes into the environment before the driver and the view database are
    // set up, so a read of ORVEL_REGISTRY_DIR by either finds this test's own directory. If the
    // driver is not ready, the ASSERT leaves before NameDb::SetUp, and gtest skips the test body.
    void SetUp() override {
        setenv("ORVEL_REGISTRY_DIR", registry_.path().c_str(), 1);
        driver_ = std::make_unique<tavod_harness::driver>();
        ASSERT_TRUE(driver_->ready());
        NameDb::SetUp();
    }

    std::string element_text(uint32_t n) const { return tbs_oid_text(oid(n)) + "@" + tbs_uuid_text(vob->uuid); }

    // Reads the stored checkout version straight from the view database, not through a request.
    // get_co_ver_oid takes no element, so the lookup by oid has to come first. TBS_OID_NULL means
    // no checkout is recorded.
    tbs_oid_t checkout_of(uint32_t elem_number) {
        KXAgent_View_db_element element(vob->uuid);
        uint32_t dbid = 0;
        kesto_vstat_t kxstat{};
        const tbs_oid_t elem = oid(elem_number);
        EXPECT_EQ(0, element.get_info_oid(&elem, &dbid, &kxstat));
        tbs_oid_t co = TBS_OID_NULL;
        EXPECT_EQ(0, element.get_co_ver_oid(&co));
        return co;
    }

    // Members are destroyed in reverse order, so the driver goes before the directory it was
    // started with.
    kxagent_testing::TempDir registry_;
    std::unique_ptr<tavod_harness::driver> driver_;
};

TEST_F(InvalidateCheckouts, ClearsTheCheckoutAndDropsTheElement) {
    std::string message;
    const tbs_oid_t elem = oid(5);
    const tbs_oid_t version = oid(60);
    ASSERT_EQ(0, KXAgent_View_db_element::set_elem_co_ver_oid(vob->uuid, &elem, &version, &message));
    // Read back before the request, so that the null oid found later shows a checkout cleared and
    // not one that was never stored.
    tbs_oid_t co = checkout_of(5);
    ASSERT_TRUE(tbs_oid_eq(&version, &co));

    int status = -1;
    const std::string response = run_request(invalidate_request({element_text(5)}), &status);
    EXPECT_EQ(0, status) << response;
    EXPECT_EQ("", child_of(response, "status-message"));
    co = checkout_of(5);
    EXPECT_TRUE(tbs_oid_eq(&TBS_OID_NULL, &co));

    const auto j = inval_journal(*driver_);
    // An ASSERT, since the lines below index the first entry. One element in the request gives
    // exactly one invalidation, which names both the element and its VOB replica.
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(tbs_oid_text(oid(5)), j[0].at("oid"));
    EXPECT_EQ(tbs_uuid_text(vob->uuid), j[0].at("replica"));
}

TEST_F(InvalidateCheckouts, ElementsTheViewDoesNotHoldAreSkipped) {
    // Two ways to be unknown: element 555 in the fixture's VOB, and element 5, which the view does
    // hold, under another VOB's uuid. Neither is an error, and neither reaches the driver.
    tbs_uuid_t elsewhere{};
    elsewhere.time_low = 77;
    const std::string other_vob = tbs_oid_text(oid(5)) + "@" + tbs_uuid_text(elsewhere);
    int status = -1;
    const std::string response = run_request(invalidate_request({element_text(555), other_vob}), &status);
    EXPECT_EQ(0, status) << response;
    EXPECT_EQ("", child_of(response, "status-message"));
    EXPECT_TRUE(inval_journal(*driver_).empty());
}

// A read of the view database that fails, each read in turn, is no answer
// that the view holds no checkout: an answer of 0 means the checkout is gone
// from the view database; else the status says it was not removed.
TEST_F(InvalidateCheckouts, AReadThatFailsIsNoAnswerThatTheElementIsNotHere) {
    const tbs_uuid_t uuid = vob->uuid;
    const tbs_oid_t elem = oid(5);
    const tbs_oid_t version = oid(60);
    long runs = 0;
    // Each round fails a later read, until the request finishes without reaching the failing one.
    // If it makes 3 reads, rounds 1 to 3 fail one each, round 4 fails none and ends the loop, and
    // runs is 3.
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("read " + std::to_string(nth) + " failing");
        // Keeps a fault that fires every time from looping for ever.
        ASSERT_LT(nth, 100);
        std::string message;
        // Stored anew each round, because a round answered with 0 has cleared it.
        ASSERT_EQ(0, KXAgent_View_db_element::set_elem_co_ver_oid(uuid, &elem, &version, &message));
        // Reopened after the store and before the fault is installed, so neither the write nor the
        // opening counts towards the nth read.
        kxadb_testing::reopen_db(12);
        // The VOB's record read again first, so that the reads that fail
        // are the operation's.
        tbs_status_t found = 0;
        // It must be the same object the fixture holds, since element_text and checkout_of go on
        // using vob.
        ASSERT_EQ(vob, vob_find(&uuid, &found)) << found;
        dbe_fault_io io(dbe_io_current());
        dbe_io* was = dbe_io_install(&io);
        io.fail(dbe_fault_io::PREAD, EIO, int(nth));
        int status = -1;
        std::string response;
        {
            orvel_testing::MessageCapture quiet;
            response = run_request(invalidate_request({element_text(5)}), &status);
        }
        // Put back before checkout_of, whose own reads must not fail, and before io goes out of
        // scope at the end of the round. No ASSERT stands between the two installs, as an early
        // return would leave a dead object installed.
        dbe_io_install(was);
        const tbs_oid_t co = checkout_of(5);
        // A failed read does not have to fail the request; what is ruled out is an answer of 0
        // with the checkout still there. Any other status must come with a message.
        if (status == 0) {
            EXPECT_TRUE(tbs_oid_eq(&TBS_OID_NULL, &co)) << "answered 0 with the checkout still stored";
        } else {
            EXPECT_NE("", child_of(response, "status-message"));
        }
        if (io.fired() == 0) {
            EXPECT_EQ(0, status) << response;
            break;
        }
        ++runs;
    }
    // Without this, a fault that never fired would end the loop in its first round and the test
    // would pass having tried nothing.
    EXPECT_GT(runs, 0);
}

}  // namespace
