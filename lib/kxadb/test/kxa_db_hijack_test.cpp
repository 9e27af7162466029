// Hijacks of view-private names, their removal, stored name states and the
// checkout questions, with the messages and cache calls they make.
#include "lib/kxadb/kxa_db_hijack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/test/kxa_ns_recording_util.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "testing/message_capture.h"

using kxadb_testing::as_obj;
using kxadb_testing::FakeVob;
using kxadb_testing::test_oid;
using kxadb_testing::test_uuid;
using Calls = std::vector<std::string>;

namespace {

// Names are created below root_, changed through the kesto_db calls and looked up again to see
// what was stored. Meanwhile ns_ records the cache calls made on the way; take() hands over the
// record and starts a new one.
class KxaDbHijack : public ::testing::Test {
protected:
    void SetUp() override {
        kxadb_testing::start_db();
        vob_.uuid = test_uuid(7);
        root_ = as_obj(ns_.vob_object(&vob_, 1, test_oid(1), 2));
    }

    void create(const char* name, uint32_t n, uint32_t state) {
        view_set_attr attr{};
        attr.ftype = TBS_FTYPE_REG;
        const tbs_oid_t oid = test_oid(n);
        // Starting from -1 makes the check below fail if the call leaves the status unset.
        tbs_status_t st = -1;
        EXPECT_NE(kesto_db_create(nullptr, root_, name, &oid, &attr, state, 0, nullptr, &st), nullptr);
        EXPECT_EQ(st, 0) << name;
    }

    // A failed look-up can leave the state at 0, which is also what an unmarked name gives; st
    // tells the two apart.
    uint32_t state_of(const char* name, tbs_status_t* st = nullptr) {
        uint32_t dbid = 0, state = 0;
        const tbs_status_t rc = kesto_db_lookup(root_, name, &dbid, &state);
        if (st != nullptr) {
            *st = rc;
        }
        return state;
    }

    kxadb_testing::ViewStorage storage_;
    kxadb_testing::RecordingNs ns_;
    FakeVob vob_;
    obj_entry* root_ = nullptr;
};

TEST_F(KxaDbHijack, SetGetUnhijack) {
    create("f", 10, KXA_STATE_HIJACK);
    view_vstat_t vstat{};
    vstat.obj_oid = test_oid(20);
    vstat.elem_oid = test_oid(21);
    // The name must already exist with the hijack mark. The same call on "f" at the end of this
    // test, after the mark is gone, gives TBS_ST_EINVAL.
    ASSERT_EQ(kesto_db_hijack_set(root_, "f", &vstat), 0);
    view_vstat_t got{};
    ASSERT_EQ(kesto_db_hijack_get(root_, "f", &got), 0);
    EXPECT_TRUE(tbs_oid_eq(&got.obj_oid, &vstat.obj_oid));
    EXPECT_TRUE(tbs_oid_eq(&got.elem_oid, &vstat.elem_oid));
    bool has = false;
    ASSERT_EQ(kesto_db_has_hijacks(&has), 0);
    EXPECT_TRUE(has);
    kxagent_hijack_co_list list;
    ASSERT_EQ(kesto_db_find_hijacks(&list), 0);
    EXPECT_EQ(list.size(), 1u);

    // Drops the calls recorded so far, so that the next take() shows what kesto_db_unhijack alone
    // did.
    ns_.take();
    ASSERT_EQ(kesto_db_unhijack(root_, "f"), 0);
    // Unhijacking clears the marks but leaves the name in place, and it invalidates the cached
    // look-up once.
    EXPECT_EQ(state_of("f") & (KXA_STATE_HIJACK | KXA_STATE_WHITEOUT), 0u);
    EXPECT_EQ(ns_.take(), (Calls{"lookup_invalidate f"}));
    got = {};
    {
        // A capture in a block of its own keeps one call's messages apart from the next one's.
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kesto_db_hijack_get(root_, "f", &got), TBS_ST_EINVAL) << "silent";
        EXPECT_EQ(capture.text(), "");
    }
    {
        orvel_testing::MessageCapture capture;
        // The name still exists; what is not found is its hijack. Unlike the get above, this
        // failure prints a message.
        EXPECT_EQ(kesto_db_unhijack(root_, "f"), TBS_ST_NOT_FOUND);
        EXPECT_NE(capture.text().find("View_db_unhijack of f in vob:0x1: "), std::string::npos) << capture.text();
    }
    ASSERT_EQ(kesto_db_has_hijacks(&has), 0);
    EXPECT_FALSE(has);
    {
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kesto_db_hijack_set(root_, "f", &vstat), TBS_ST_EINVAL) << "no hijack mark";
        EXPECT_NE(capture.text().find("View_db_hijack of f in vob:0x1: "), std::string::npos) << capture.text();
    }
}

// Removing a hijack unlinks the name; one that keeps the second white-out
// bit stays as a white-out. A name without the hijack mark gives 1002
// silently.
TEST_F(KxaDbHijack, RemoveHijack) {
    create("f", 10, KXA_STATE_HIJACK);
    create("w", 11, KXA_STATE_HIJACK | KXA_STATE_WHITEOUT2);
    create("plain", 12, 0);
    ASSERT_EQ(kesto_db_remove_hijack(root_, "f"), 0);
    // Starting from 0 means the TBS_ST_NOT_FOUND below must come from the look-up.
    tbs_status_t st = 0;
    state_of("f", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    ASSERT_EQ(kesto_db_remove_hijack(root_, "w"), 0);
    const uint32_t w = state_of("w", &st);
    EXPECT_EQ(st, 0) << "kept as a white-out";
    EXPECT_NE(w & KXA_STATE_WHITEOUT2, 0u);
    EXPECT_EQ(w & KXA_STATE_HIJACK, 0u);
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_remove_hijack(root_, "plain"), TBS_ST_NOT_FOUND);
    EXPECT_EQ(capture.text(), "");
    state_of("plain", &st);
    EXPECT_EQ(st, 0);
}

// Only the bits of 0x201c20 are stored; a directory without a cover gets
// 1002 and no cover.
TEST_F(KxaDbHijack, StateSet) {
    FakeVob other;
    other.uuid = test_uuid(8);
    obj_entry* bare = as_obj(ns_.vob_object(&other, 5, test_oid(5), 2));
    EXPECT_EQ(kesto_db_state_set(bare, "x", KXA_STATE_WHITEOUT), TBS_ST_NOT_FOUND);
    // Counted before create() stores anything, so 0 shows that the refused call made no cover
    // inode.
    EXPECT_EQ(kxadb_testing::census()[DB_INODE], 0);

    create("f", 10, 0);
    ns_.take();
    // Setting all 32 bits shows the mask at work: 0x201c20 without 0x1400 leaves 0x200820, and the
    // look-up must return exactly those bits outside 0x1400.
    ASSERT_EQ(kesto_db_state_set(root_, "f", 0xffffffffu), 0);
    EXPECT_EQ(state_of("f") & ~0x1400u, KXA_STATE_STORED & ~0x1400u) << "0x1000 and 0x400 are reported, not stored";
    EXPECT_EQ(ns_.take(), (Calls{"lookup_invalidate f"}));
}

TEST_F(KxaDbHijack, Checkouts) {
    // Starts as true so that the false below must have been written by the call.
    bool has = true;
    ASSERT_EQ(kesto_db_has_checkouts(&has), 0);
    EXPECT_FALSE(has);
    kxagent_hijack_co_list list;
    EXPECT_EQ(kesto_db_find_checkouts(&list), 0);
    EXPECT_TRUE(list.empty());
}

}  // namespace
