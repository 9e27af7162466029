// View-private objects: creating, linking and unlinking them with their
// containers, white-outs, adoption, unique renames, the stranded containers
// the scrubber sweeps, and the cache calls the name space sees.
#include "lib/kxadb/kxa_db_vpriv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "lib/kxadb/kxa_db.h"
#include "lib/kxadb/kxa_db_inode.h"
#include "lib/kxadb/kxa_db_int.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_schema.h"
#include "lib/kxadb/kxa_db_vob.h"
#include "lib/kxadb/kxa_db_vobrec.h"
#include "lib/kxadb/test/kxa_ns_recording_util.h"
#include "lib/kxadb/test/kxadb_rec_util.h"
#include "lib/kxadb/test/kxadb_test_util.h"
#include "platform/filesec.h"
#include "platform/testing/platform_testing.h"
#include "platform/winerror.h"
#include "testing/message_capture.h"

using kxadb_testing::as_obj;
using kxadb_testing::fake;
using kxadb_testing::FakeObj;
using kxadb_testing::FakeVob;
using kxadb_testing::test_oid;
using kxadb_testing::test_uuid;
using Calls = std::vector<std::string>;

namespace {

constexpr long kStart = 3000000;

class KxaDbVpriv : public ::testing::Test {
protected:
    void SetUp() override {
        // The scrubber is armed afresh, on this test's clock.
        kxa_db_timer_disarm(&kxa_db_g.scrub_timer);
        kxa_db_g.scrub_cursor = TBS_OID_NULL;
        kxadb_testing::start_db();
        vob_.uuid = test_uuid(7);
        root_ = as_obj(ns_.vob_object(&vob_, 1, test_oid(1), 2));
    }

    void TearDown() override { filesec_set_fault_hook_for_test(nullptr); }

    // A new object of the type named name in dir (text: its stored text).
    obj_entry* create(obj_entry* dir, const char* name, tbs_ftype_t type, uint32_t n, uint32_t state = 0,
                      const char* text = nullptr) {
        view_set_attr attr{};
        attr.ftype = type;
        const tbs_oid_t oid = test_oid(n);
        tbs_status_t st = -1;
        obj_entry* obj = kesto_db_create(nullptr, dir, name, &oid, &attr, state, 0, text, &st);
        EXPECT_EQ(st, 0) << name;
        EXPECT_NE(obj, nullptr) << name;
        return obj;
    }

    // The dbid a name in dir's cover holds, or 0 with the look-up's status.
    static uint32_t named(obj_entry* dir, const char* name, tbs_status_t* st = nullptr, uint32_t* state = nullptr) {
        uint32_t dbid = 0;
        uint32_t s = 0;
        const tbs_status_t rc = kesto_db_lookup(dir, name, &dbid, &s);
        if (st != nullptr) {
            *st = rc;
        }
        if (state != nullptr) {
            *state = s;
        }
        return rc == 0 ? dbid : 0;
    }

    static std::string container_of(obj_entry* obj) {
        char path[1024] = "?";
        EXPECT_EQ(kesto_db_cltxt_name(obj, sizeof path, path), 0);
        return path;
    }

    // Stored file status of an inode.
    static tbs_fstat_db_s fstat_of(uint32_t dbid) {
        tbs_fstat_db_s fs{};
        EXPECT_EQ(kxa_db_trans_start(0), 0);
        EXPECT_EQ(kxa_db_inode_read(dbid, nullptr, nullptr, &fs, nullptr, nullptr), 0);
        kxa_db_trans_end(0);
        return fs;
    }

    static long inodes() { return kxadb_testing::census()[DB_INODE]; }

    kxadb_testing::TestClock clock_{kStart};
    kxadb_testing::ViewStorage storage_;
    kxadb_testing::RecordingNs ns_;
    FakeVob vob_;
    obj_entry* root_ = nullptr;
};

TEST_F(KxaDbVpriv, CreateLinkUnlinkWithContainersAndCacheCalls) {
    obj_entry* a = create(root_, "a", TBS_FTYPE_REG, 10);
    ASSERT_NE(a, nullptr);
    const uint32_t a_dbid = fake(a)->dbid;
    // The VOB directory got its cover and the VOB its record on the way.
    ASSERT_NE(fake(root_)->cover, nullptr);
    EXPECT_NE(vob_.dbid, 0u);
    ns_.take();
    const std::string path = container_of(a);
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(\.s/000[0-5][0-9]/[0-9a-f]{8}[0-9a-f]{6,}a)"))) << path;
    EXPECT_EQ(fake(a)->fstat.nlink, 1u);
    kxadb_testing::write_file(path, "contents");

    ASSERT_EQ(kesto_db_link(nullptr, root_, "b", a, 0), 0);
    EXPECT_EQ(named(root_, "b"), a_dbid);
    EXPECT_EQ(fstat_of(a_dbid).nlink, 2u);

    // The first name goes; the object keeps its other one and its container.
    ASSERT_EQ(kesto_db_unlink(nullptr, root_, "a", KXA_NAME_STATE_BASE), 0);
    EXPECT_EQ(fstat_of(a_dbid).nlink, 1u);
    EXPECT_TRUE(kxadb_testing::exists(path));
    ns_.take();
    // The last one takes the object and its container with it.
    const long before = inodes();
    ASSERT_EQ(kesto_db_unlink(nullptr, root_, "b", KXA_NAME_STATE_BASE), 0);
    char dbid_hex[16];
    std::snprintf(dbid_hex, sizeof dbid_hex, "0x%x", a_dbid);
    const std::string cover_hex = [&] {
        char t[16];
        std::snprintf(t, sizeof t, "0x%x", fake(root_)->cover->dbid);
        return std::string(t);
    }();
    EXPECT_EQ(ns_.take(), (Calls{"lookup_view_rm b 0x0", std::string("locate_cache_update ") + dbid_hex + " drop",
                                 "fstat_cache_update_obj " + cover_hex}));
    EXPECT_EQ(inodes(), before - 1);
    EXPECT_FALSE(kxadb_testing::exists(path));
    tbs_status_t st = 0;
    EXPECT_EQ(named(root_, "b", &st), 0u);
    EXPECT_EQ(st, 1002);
}

// The order of the calls a create makes, and what it hands over.
TEST_F(KxaDbVpriv, CreateCallsInOrder) {
    obj_entry* a = create(root_, "a", TBS_FTYPE_REG, 10);
    ASSERT_NE(a, nullptr);
    char cover[16];
    char obj[16];
    std::snprintf(cover, sizeof cover, "0x%x", fake(root_)->cover->dbid);
    std::snprintf(obj, sizeof obj, "0x%x", fake(a)->dbid);
    EXPECT_EQ(ns_.take(), (Calls{"locate_cover_set 0x1", std::string("fstat_cache_update_obj ") + cover,
                                 std::string("locate_activate_view_obj ") + obj + " 19", "lookup_view_add a 0x1000"}));
    // A second create in the same directory needs no new cover.
    create(root_, "c", TBS_FTYPE_REG, 11);
    EXPECT_EQ(ns_.take().front(), std::string("fstat_cache_update_obj ") + cover);
}

// A cover that could not be attached takes its transaction back, the VOB
// record made in it included: the cached VOB must not keep that record's
// dbid.
TEST_F(KxaDbVpriv, AbandonedCoverLeavesNoVobDbid) {
    ns_.cover_set_status = 1008;
    view_set_attr attr{};
    attr.ftype = TBS_FTYPE_REG;
    const tbs_oid_t oid = test_oid(15);
    tbs_status_t st = 0;
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_create(nullptr, root_, "a", &oid, &attr, 0, 0, nullptr, &st), nullptr);
    EXPECT_EQ(st, 1008);
    EXPECT_NE(capture.text().find("View_db_cover_obj of vob:0x1: "), std::string::npos) << capture.text();
    EXPECT_EQ(vob_.dbid, 0u);
    EXPECT_EQ(kxadb_testing::census().count(DB_VOB), 0u);
    ns_.cover_set_status = 0;
    ASSERT_NE(create(root_, "a", TBS_FTYPE_REG, 15), nullptr);
    uint32_t dbid = 0;
    EXPECT_EQ(kesto_db_vob_lookup(&vob_.uuid, &dbid), 0);
    EXPECT_EQ(vob_.dbid, dbid);
}

TEST_F(KxaDbVpriv, DirectorySizeAndLinkCount) {
    obj_entry* d = create(root_, "d", TBS_FTYPE_DIR, 20);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(fake(d)->fstat.size, 89);
    EXPECT_EQ(fake(d)->fstat.nlink, 2u);  // its name, and itself
    create(d, "hello", TBS_FTYPE_REG, 21);
    // The directory is its own cover: its cached status follows.
    EXPECT_EQ(fake(d)->fstat.size, 137);
    EXPECT_EQ(fstat_of(fake(d)->dbid).size, 137);
    // A directory and a symbolic link get no container.
    EXPECT_EQ(container_of(d), "");
}

TEST_F(KxaDbVpriv, WhiteOuts) {
    // A link to nothing is a white-out: a name without an object.
    ASSERT_EQ(kesto_db_link(nullptr, root_, "x", nullptr, 0), 0);
    EXPECT_EQ(ns_.take().back(), "lookup_view_add x 0x1400 no object");
    uint32_t state = 0;
    tbs_status_t st = -1;
    EXPECT_EQ(named(root_, "x", &st, &state), 0u);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(state, 0x1400u);

    // Unlinking with 0x20 leaves the name behind as a white-out.
    obj_entry* w = create(root_, "w", TBS_FTYPE_REG, 30);
    const std::string path = container_of(w);
    ns_.take();
    ASSERT_EQ(kesto_db_unlink(nullptr, root_, "w", KXA_NAME_STATE_BASE | KXA_NAME_STATE_20), 0);
    EXPECT_EQ(ns_.take().front(), "lookup_view_rm w 0x1420");
    EXPECT_EQ(named(root_, "w", &st, &state), 0u);
    EXPECT_EQ(st, 0);
    EXPECT_NE(state & KXA_NAME_STATE_NO_OBJECT, 0u);

    // The marker keeps the bits the unlink asks for: a checked-out white-out
    // (or hijack marker) unlinked without its white-out bit stops hiding the
    // name and stays only for its checkout.
    const struct {
        const char* name;
        uint32_t before;
        uint32_t asked;
        uint32_t after;
    } markers[] = {
        {"co", KXA_NAME_STATE_800 | KXA_NAME_STATE_20, KXA_NAME_STATE_20, 0x1420},
        {"hj", KXA_NAME_STATE_HIJACK | KXA_NAME_STATE_800 | KXA_NAME_STATE_20, KXA_NAME_STATE_20, 0x1420},
        {"wo", KXA_NAME_STATE_20, KXA_NAME_STATE_800, 0x1c00},
    };
    for (const auto& m : markers) {
        ASSERT_EQ(kesto_db_link(nullptr, root_, m.name, nullptr, m.before), 0) << m.name;
        ASSERT_EQ(kesto_db_unlink(nullptr, root_, m.name, KXA_NAME_STATE_BASE | KXA_NAME_STATE_NO_OBJECT | m.asked), 0)
            << m.name;
        EXPECT_EQ(named(root_, m.name, &st, &state), 0u) << m.name;
        EXPECT_EQ(st, 0) << m.name;
        EXPECT_EQ(state, m.after) << m.name;
    }

    // A create over a white-out gives the name an object again.
    obj_entry* again = create(root_, "w", TBS_FTYPE_REG, 31, 0x1400);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(named(root_, "w"), fake(again)->dbid);
    // A create over a name that holds an object unlinks it first.
    const long before = inodes();
    ns_.take();
    obj_entry* third = create(root_, "w", TBS_FTYPE_REG, 32, KXA_NAME_STATE_BASE);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(ns_.take().front(), "lookup_view_rm w 0x0");
    EXPECT_EQ(inodes(), before);
    EXPECT_EQ(named(root_, "w"), fake(third)->dbid);
    tbs_oid_t oid{};
    EXPECT_EQ(kxa_db_trans_start(0), 0);
    EXPECT_EQ(kxa_db_inode_read(fake(third)->dbid, nullptr, &oid, nullptr, nullptr, nullptr), 0);
    kxa_db_trans_end(0);
    const tbs_oid_t want = test_oid(32);
    EXPECT_EQ(std::memcmp(&oid, &want, sizeof oid), 0);
}

TEST_F(KxaDbVpriv, NonEmptyDirectoryIsRefusedSilently) {
    obj_entry* d = create(root_, "d", TBS_FTYPE_DIR, 40);
    create(d, "f", TBS_FTYPE_REG, 41);
    ns_.take();
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_unlink(nullptr, root_, "d", KXA_NAME_STATE_BASE), 1085);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(ns_.take(), (Calls{"lookup_view_rm d 0x0", "lookup_invalidate d"}));
    // Nothing changed.
    EXPECT_EQ(named(root_, "d"), fake(d)->dbid);
    EXPECT_EQ(kesto_db_dir_empty(d), 1085);
    // Emptied, it goes.
    ASSERT_EQ(kesto_db_unlink(nullptr, d, "f", KXA_NAME_STATE_BASE), 0);
    EXPECT_EQ(kesto_db_dir_empty(d), 0);
    EXPECT_EQ(kesto_db_unlink(nullptr, root_, "d", KXA_NAME_STATE_BASE), 0);
    EXPECT_EQ(named(root_, "d"), 0u);
}

TEST_F(KxaDbVpriv, Adopt) {
    obj_entry* src = create(root_, "src", TBS_FTYPE_DIR, 50);
    obj_entry* f1 = create(src, "f1", TBS_FTYPE_REG, 51);
    obj_entry* sub = create(src, "sub", TBS_FTYPE_DIR, 52);
    ASSERT_EQ(kesto_db_link(nullptr, src, "gone", nullptr, 0), 0);
    // The directory element that now takes the name.
    obj_entry* elem = as_obj(ns_.vob_object(&vob_, 5, test_oid(55), 2));
    ns_.take();

    uint32_t state = 0;
    ASSERT_EQ(kesto_db_adopt(nullptr, root_, elem, "src", &state), 0);
    EXPECT_EQ(state, KXA_NAME_STATE_BASE);
    const Calls calls = ns_.take();
    EXPECT_EQ(calls.front(), "locate_cover_set 0x5");
    EXPECT_EQ(calls.back(), "lookup_invalidate src");
    EXPECT_EQ(named(elem, "f1"), fake(f1)->dbid);
    EXPECT_EQ(named(elem, "sub"), fake(sub)->dbid);
    uint32_t white = 0;
    tbs_status_t st = -1;
    EXPECT_EQ(named(elem, "gone", &st, &white), 0u);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(white, 0x1400u);
    // The old directory is gone; the moved objects keep one link per name.
    EXPECT_EQ(named(root_, "src", &st), 0u);
    EXPECT_EQ(st, 1002);
    EXPECT_EQ(fstat_of(fake(f1)->dbid).nlink, 1u);
    const long before = inodes();
    ASSERT_EQ(kesto_db_unlink(nullptr, elem, "f1", KXA_NAME_STATE_BASE), 0);
    EXPECT_EQ(inodes(), before - 1);

    // Only a VOB directory element adopts, under a VOB directory.
    EXPECT_EQ(kesto_db_adopt(nullptr, root_, sub, "x", &state), 1001);
    obj_entry* file_elem = as_obj(ns_.vob_object(&vob_, 6, test_oid(56), 5));
    EXPECT_EQ(kesto_db_adopt(nullptr, root_, file_elem, "x", &state), 1001);
}

bool deny_container;
std::string denied;
DWORD denied_with = ERROR_ACCESS_DENIED;

DWORD deny_open(const char* call, const char* path) {
    const bool deny = deny_container && std::string(call) == "CreateFile" && std::string(path) == denied;
    return deny ? denied_with : DWORD{0};
}

// Inodes stranded waiting for the scrubber.
int stranded() {
    uint32_t dbids[8];
    int count = 0;
    EXPECT_EQ(kxa_db_trans_start(0), 0);
    EXPECT_EQ(kxa_db_inode_inventory(0, &TBS_OID_NULL, dbids, 8, 1, &count), 0);
    kxa_db_trans_end(0);
    return count;
}

// A file "s" numbered n whose container is in use when it is unlinked.
class KxaDbStranded : public KxaDbVpriv {
protected:
    void strand(uint32_t n) {
        obj_entry* s = create(root_, "s", TBS_FTYPE_REG, n);
        denied = container_of(s);
        kxadb_testing::write_file(denied, "busy");
        deny_container = true;
        denied_with = ERROR_ACCESS_DENIED;
        filesec_set_fault_hook_for_test(deny_open);
        ASSERT_EQ(kesto_db_unlink(nullptr, root_, "s", KXA_NAME_STATE_BASE), 0);
    }
};

TEST_F(KxaDbStranded, KeptUntilItExpires) {
    // The container cannot go: the inode stays, stranded, and the scrubber is
    // armed.
    strand(60);
    EXPECT_EQ(stranded(), 1);
    EXPECT_TRUE(kxa_db_g.scrub_timer.armed);
    EXPECT_EQ(named(root_, "s"), 0u);

    clock_.run_until(kStart + 59);
    EXPECT_EQ(stranded(), 1);
    // Still in use before its day is up: kept, and looked at again.
    orvel_testing::MessageCapture capture;
    clock_.run_until(kStart + 61);
    EXPECT_EQ(stranded(), 1);
    clock_.run_until(kStart + 86390);
    EXPECT_EQ(stranded(), 1);
    EXPECT_TRUE(kxadb_testing::exists(denied));
    EXPECT_EQ(capture.text(), "");
    // Expired: reported and its record deleted anyway.
    clock_.run_until(kStart + 86400 + 100);
    EXPECT_EQ(stranded(), 0);
    EXPECT_NE(capture.text().find("Unable to unlink file \"" + denied.substr(3) + "\""), std::string::npos)
        << capture.text();
    EXPECT_FALSE(kxa_db_g.scrub_timer.armed);
}

TEST_F(KxaDbStranded, RemovedOnceFree) {
    strand(61);
    deny_container = false;
    clock_.run_until(kStart + 61);
    EXPECT_EQ(stranded(), 0);
    EXPECT_FALSE(kxadb_testing::exists(denied));
}

// A removal that fails otherwise than by the container being in use (a disk
// error) keeps the record, past the day too: the container is still there,
// and only the record leads a later run to it.
TEST_F(KxaDbStranded, KeptWhileItsRemovalFailsAndRemovedByALaterRun) {
    strand(62);
    denied_with = ERROR_GEN_FAILURE;
    orvel_testing::MessageCapture capture;
    clock_.run_until(kStart + 61);
    EXPECT_EQ(stranded(), 1);
    EXPECT_TRUE(kxadb_testing::exists(denied));
    EXPECT_TRUE(kxa_db_g.scrub_timer.armed);
    EXPECT_NE(capture.text().find("Unable to unlink file"), std::string::npos) << capture.text();
    clock_.run_until(kStart + 86400 + 100);
    EXPECT_EQ(stranded(), 1);
    EXPECT_TRUE(kxa_db_g.scrub_timer.armed);
    deny_container = false;
    clock_.run_until(kStart + 86400 + 200);
    EXPECT_EQ(stranded(), 0);
    EXPECT_FALSE(kxadb_testing::exists(denied));
    EXPECT_FALSE(kxa_db_g.scrub_timer.armed);
}

// A run whose transaction cannot begin (the database closed meanwhile: a
// load, a reset) says so and comes back: the stranded container is removed
// by a later run, not only at the next start.
TEST_F(KxaDbStranded, ARunThatCannotBeginComesBack) {
    strand(63);
    deny_container = false;
    kxadb_testing::reopen_db();
    ASSERT_EQ(kxa_db_close_db(), 0);
    orvel_testing::MessageCapture capture;
    clock_.run_until(kStart + 61);
    EXPECT_NE(capture.text().find("Stranded container lookup failed"), std::string::npos) << capture.text();
    ASSERT_EQ(kxa_db_state_file_open(), 0);
    ASSERT_EQ(kxa_db_open_db(0, KXA_DB_PAGES), 0);
    clock_.run_until(kStart + 200);
    EXPECT_EQ(stranded(), 0);
    EXPECT_FALSE(kxadb_testing::exists(denied));
}

// Each run sweeps at most 1000 stranded inodes and comes back while a run
// may have left some behind.
TEST_F(KxaDbVpriv, ScrubberWorksInBatches) {
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    uint32_t vob = 0;
    const tbs_uuid_t u = test_uuid(8);
    ASSERT_EQ(kxa_db_vob_create(&u, ":", &vob), 0);
    const tbs_timeval_t expired{1, 0};
    for (uint32_t n = 1; n <= 2500; ++n) {
        const tbs_fstat_db_s fs = kxadb_testing::test_fstat(TBS_FTYPE_REG);
        const tbs_oid_t oid = test_oid(n);
        uint32_t dbid = 0;
        ASSERT_EQ(kxa_db_inode_create(vob, &oid, &fs, 19, &dbid, nullptr), 0);
        ASSERT_EQ(kxa_db_mark_inode_stranded(dbid, &expired), 0);
    }
    ASSERT_EQ(kxa_db_trans_end(1), 0);

    const long left[] = {1500, 500, 0, 0};
    const bool armed[] = {true, true, true, false};
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        clock_.run_until(kStart + 61 * (run + 1));
        EXPECT_EQ(inodes(), left[run]);
        EXPECT_EQ(kxa_db_g.scrub_timer.armed, armed[run]);
    }
}

// What removals cut short left, settled at a start by the records, which
// are read in batches: a second name whose container a record still names,
// and is gone, goes back under that name (any other name of it in
// lost+found goes); one whose container is there, or that no record names,
// is removed; a name no removal gives stays.
TEST_F(KxaDbVpriv, WhatRemovalsCutShortLeftIsSettledByTheRecords) {
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    uint32_t vob = 0;
    const tbs_uuid_t u = test_uuid(8);
    ASSERT_EQ(kxa_db_vob_create(&u, ":", &vob), 0);
    auto container = [](uint32_t n) { return "00003/c" + std::to_string(n); };
    for (uint32_t n = 1; n <= 2500; ++n) {
        const tbs_fstat_db_s fs = kxadb_testing::test_fstat(TBS_FTYPE_REG);
        const tbs_oid_t oid = test_oid(n);
        uint32_t dbid = 0;
        ASSERT_EQ(kxa_db_inode_create(vob, &oid, &fs, 19, &dbid, nullptr), 0);
        ASSERT_EQ(kxa_db_inode_write_text(dbid, container(n).c_str()), 0);
    }
    ASSERT_EQ(kxa_db_trans_end(1), 0);
    namespace fs = std::filesystem;
    fs::create_directories(KXA_REMOVING_DIR);
    fs::create_directories(".s/lost+found");
    auto kept = [](const std::string& text) { return std::string(KXA_REMOVING_DIR) + "/00003." + text.substr(6); };
    // Named, gone: the last record read, and one with a copy in lost+found.
    for (uint32_t n : {2500u, 1200u}) {
        kxadb_testing::write_file(kept(container(n)), "bytes " + std::to_string(n));
    }
    fs::create_hard_link(kept(container(1200)), ".s/lost+found/c1200");
    // Named, there: the second name is a name too many.
    kxadb_testing::write_file(".s/" + container(7), "bytes 7");
    fs::create_hard_link(".s/" + container(7), kept(container(7)));
    // Named by no record.
    kxadb_testing::write_file(kept("00003/c9999"), "bytes of a removal that committed");
    // No removal's name.
    kxadb_testing::write_file(std::string(KXA_REMOVING_DIR) + "/notes", "not ours");

    ASSERT_EQ(kxa_db_settle_removals(), 0);
    EXPECT_EQ(kxadb_testing::read_file(".s/" + container(2500)), "bytes 2500");
    EXPECT_EQ(kxadb_testing::read_file(".s/" + container(1200)), "bytes 1200");
    EXPECT_EQ(fs::hard_link_count(".s/" + container(1200)), 1u);
    EXPECT_FALSE(fs::exists(".s/lost+found/c1200"));
    EXPECT_EQ(kxadb_testing::read_file(".s/" + container(7)), "bytes 7");
    EXPECT_EQ(fs::hard_link_count(".s/" + container(7)), 1u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(KXA_REMOVING_DIR)) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"notes"});
}

// An earlier format kept a container whose removal had not ended under
// ".removing.<pid>.<n>" in the container's own directory, a name that says
// not whose it was. A start puts it back where it can be told whose it is
// (one such name and one record naming a container gone in that
// directory); otherwise it never drops bytes that have no other name: they
// go into lost+found, and the view log says so.
TEST_F(KxaDbVpriv, SecondNamesOfTheEarlierFormatArePutBackOrKeptInLostFound) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        const char* dir;
        std::vector<const char*> gone;                              // containers records name, gone
        std::vector<const char*> there;                             // containers records name, there
        std::vector<std::pair<const char*, const char*>> kept;      // second name, its bytes ("=": the container's)
        std::vector<std::pair<const char*, const char*>> aside;     // in lost+found already
        std::vector<std::pair<const char*, const char*>> put_back;  // container, the bytes it holds after
        std::vector<const char*> lost;                              // bytes in lost+found after, each once
    };
    const Case cases[] = {
        {"tied to the one record whose container is gone",
         "00020",
         {"f"},
         {},
         {{".removing.41.0", "f's"}},
         {},
         {{"f", "f's"}},
         {}},
        {"named by no record", "00021", {}, {"g"}, {{".removing.41.1", "gone for good"}}, {}, {}, {"gone for good"}},
        {"two names, one record",
         "00022",
         {"h"},
         {},
         {{".removing.41.2", "a"}, {".removing.41.3", "b"}},
         {},
         {},
         {"a", "b"}},
        {"one name, two records", "00023", {"i", "j"}, {}, {{".removing.41.4", "c"}}, {}, {}, {"c"}},
        {"a second name of a container still there", "00024", {}, {"k"}, {{".removing.41.5", "="}}, {}, {}, {}},
        // A start cut short had kept one of two names aside: the other is
        // no more tied than it was.
        {"two names, one record, one kept aside already",
         "00025",
         {"l"},
         {},
         {{".removing.41.7", "e"}},
         {{"00025.kept.41.6", "d"}},
         {},
         {"d", "e"}},
    };
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    uint32_t vob = 0;
    const tbs_uuid_t u = test_uuid(8);
    ASSERT_EQ(kxa_db_vob_create(&u, ":", &vob), 0);
    uint32_t n = 100;
    for (const Case& c : cases) {
        for (const auto& list : {c.gone, c.there}) {
            for (const char* leaf : list) {
                const tbs_fstat_db_s fs = kxadb_testing::test_fstat(TBS_FTYPE_REG);
                const tbs_oid_t oid = test_oid(n++);
                uint32_t dbid = 0;
                ASSERT_EQ(kxa_db_inode_create(vob, &oid, &fs, 19, &dbid, nullptr), 0);
                ASSERT_EQ(kxa_db_inode_write_text(dbid, (std::string(c.dir) + "/" + leaf).c_str()), 0);
            }
        }
    }
    ASSERT_EQ(kxa_db_trans_end(1), 0);
    const std::string lost_found = ".s/lost+found";
    fs::create_directories(lost_found);
    for (const Case& c : cases) {
        const std::string dir = std::string(".s/") + c.dir;
        for (const char* leaf : c.there) {
            kxadb_testing::write_file(dir + "/" + leaf, std::string(leaf) + "'s");
        }
        for (const auto& [leaf, bytes] : c.kept) {
            if (std::string(bytes) == "=") {
                fs::create_hard_link(dir + "/" + c.there.front(), dir + "/" + leaf);
            } else {
                kxadb_testing::write_file(dir + "/" + leaf, bytes);
            }
        }
        for (const auto& [leaf, bytes] : c.aside) {
            kxadb_testing::write_file(lost_found + "/" + leaf, bytes);
        }
    }
    // Not a name a removal gives: left as it is.
    kxadb_testing::write_file(".s/00026/.removing.notes", "not ours");

    orvel_testing::MessageCapture capture;
    ASSERT_EQ(kxa_db_settle_removals(), 0);
    std::map<std::string, int> in_lost_found;
    for (const auto& e : fs::directory_iterator(lost_found)) {
        EXPECT_NE(e.path().filename().string().rfind(".removing", 0), 0u) << e.path();
        ++in_lost_found[kxadb_testing::read_file(e.path().string())];
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = std::string(".s/") + c.dir;
        for (const auto& e : fs::directory_iterator(dir)) {
            EXPECT_NE(e.path().filename().string().rfind(".removing", 0), 0u) << e.path();
        }
        for (const auto& [leaf, bytes] : c.put_back) {
            EXPECT_EQ(kxadb_testing::read_file(dir + "/" + leaf), bytes);
            EXPECT_NE(capture.text().find(dir + "/" + leaf), std::string::npos) << capture.text();
        }
        for (const char* leaf : c.gone) {
            const bool put_back = !c.put_back.empty() && std::string(c.put_back.front().first) == leaf;
            EXPECT_EQ(fs::exists(dir + "/" + leaf), put_back) << leaf;
        }
        for (const char* leaf : c.there) {
            EXPECT_EQ(kxadb_testing::read_file(dir + "/" + leaf), std::string(leaf) + "'s");
            EXPECT_EQ(fs::hard_link_count(dir + "/" + leaf), 1u);
        }
        for (const char* bytes : c.lost) {
            EXPECT_EQ(in_lost_found[bytes], 1) << bytes;
        }
        for (const auto& [leaf, bytes] : c.kept) {
            // The view log names each second name it settled into a place.
            const bool dropped = std::string(bytes) == "=";
            EXPECT_EQ(capture.text().find(dir + "/" + leaf) != std::string::npos, !dropped) << capture.text();
        }
    }
    EXPECT_EQ(in_lost_found.size(), 6u);
    EXPECT_EQ(kxadb_testing::read_file(".s/00026/.removing.notes"), "not ours");
}

TEST_F(KxaDbVpriv, RenameUniqueFindsTheNextFreeName) {
    obj_entry* a = create(root_, "a", TBS_FTYPE_REG, 70);
    create(root_, "a.keep", TBS_FTYPE_REG, 71);
    create(root_, "a.keep.1", TBS_FTYPE_REG, 72);
    char buffer[KXA_RENAME_UNIQUE_SIZE];
    ASSERT_EQ(kesto_db_rename_unique(root_, "a", ".keep", buffer), 0);
    EXPECT_STREQ(buffer, "a.keep.2");
    EXPECT_EQ(named(root_, "a.keep.2"), fake(a)->dbid);
    tbs_status_t st = 0;
    EXPECT_EQ(named(root_, "a", &st), 0u);
    EXPECT_EQ(st, 1002);
    EXPECT_EQ(fstat_of(fake(a)->dbid).nlink, 1u);
}

TEST_F(KxaDbVpriv, ClearTextNameRefusesWhatLeavesTheStorage) {
    struct {
        const char* name;
        tbs_ftype_t type;
        const char* text;
        tbs_status_t status;
        const char* path;
    } cases[] = {
        {"link", TBS_FTYPE_LNK, "../../x", 1072, ""},     {"plain link", TBS_FTYPE_LNK, "00001/x", 1072, ""},
        {"up", TBS_FTYPE_REG, "00001/../../x", 1063, ""}, {"absolute", TBS_FTYPE_REG, "/etc/passwd", 1063, ""},
        {"bucket", TBS_FTYPE_REG, "00001", 1063, ""},     {"kept", TBS_FTYPE_REG, "00001/abc", 0, ".s/00001/abc"},
    };
    uint32_t n = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obj_entry* obj = create(root_, c.name, c.type, n++, 0, c.text);
        char path[1024] = "?";
        orvel_testing::MessageCapture capture;
        EXPECT_EQ(kesto_db_cltxt_name(obj, sizeof path, path), c.status);
        EXPECT_STREQ(path, c.path);
        EXPECT_EQ(capture.text().find("View_db_cltxt of") != std::string::npos, c.status != 0);
    }
    // A link's target is read as such.
    char target[64];
    obj_entry* link = create(root_, "l2", TBS_FTYPE_LNK, 90, 0, "../../x");
    ASSERT_EQ(kesto_db_readlink(link, sizeof target, target), 0);
    EXPECT_STREQ(target, "../../x");
}

// A container name that leads out of the storage (a damaged record) is never
// removed or moved: the operation gives a status and keeps the name.
TEST_F(KxaDbVpriv, RemovalsRefuseWhatLeavesTheStorage) {
    kxadb_testing::write_file("victim", "mine");
    ASSERT_EQ(mkdir("victim_dir", 0700), 0);
    enum op { unlink, remove, recover };
    struct {
        const char* name;
        tbs_ftype_t type;
        const char* text;
        op how;
    } cases[] = {
        {"unlinked", TBS_FTYPE_REG, "00001/../../victim", unlink},
        {"deleted", TBS_FTYPE_REG, "../victim", remove},
        {"recovered", TBS_FTYPE_REG, "00001/../../victim", recover},
        {"absolute", TBS_FTYPE_REG, "/victim", unlink},
        {"directory", TBS_FTYPE_DIR, "../victim_dir", unlink},
        // A container directory, with other files' containers in it.
        {"bucket", TBS_FTYPE_REG, "00001", recover},
        {"dot", TBS_FTYPE_REG, ".", recover},
        {"bucket dir", TBS_FTYPE_DIR, "00001/.", unlink},
    };
    kxadb_testing::write_file(".s/00001/other", "theirs");
    uint32_t n = 130;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obj_entry* obj = create(root_, c.name, c.type, n++, 0, c.text);
        char out[1024] = "";
        tbs_status_t st = 0;
        switch (c.how) {
        case unlink: st = kesto_db_unlink(nullptr, root_, c.name, KXA_NAME_STATE_BASE); break;
        case remove: st = kesto_db_delete(obj); break;
        case recover: st = kesto_db_recover_object(&vob_.uuid, &fake(root_)->oid, c.name, sizeof out, out); break;
        }
        EXPECT_EQ(st, 1063);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(named(root_, c.name), fake(obj)->dbid);
        EXPECT_EQ(kxadb_testing::read_file("victim"), "mine");
        EXPECT_TRUE(kxadb_testing::exists("victim_dir"));
        EXPECT_EQ(kxadb_testing::read_file(".s/00001/other"), "theirs");
    }
}

// A directory's container that cannot be removed keeps the directory's
// record and name: nothing else would lead to the container again.
TEST_F(KxaDbVpriv, ADirectorysContainerThatStaysKeepsItsRecord) {
    obj_entry* d = create(root_, "d", TBS_FTYPE_DIR, 150, 0, "00001/dir_container");
    const uint32_t dbid = fake(d)->dbid;
    ASSERT_EQ(mkdir(".s/00001/dir_container", 0700), 0);
    kxadb_testing::write_file(".s/00001/dir_container/stray", "left");
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_unlink(nullptr, root_, "d", KXA_NAME_STATE_BASE), TBS_ST_ENOTEMPTY);
    EXPECT_EQ(named(root_, "d"), dbid);
    EXPECT_TRUE(kxadb_testing::exists(".s/00001/dir_container"));
    ASSERT_EQ(::unlink(".s/00001/dir_container/stray"), 0);
    EXPECT_EQ(kesto_db_unlink(nullptr, root_, "d", KXA_NAME_STATE_BASE), 0);
    EXPECT_EQ(named(root_, "d"), 0u);
    EXPECT_FALSE(kxadb_testing::exists(".s/00001/dir_container"));
}

// The scrubber removes no file outside the storage for a stranded inode
// whose name is damaged; the record goes.
TEST_F(KxaDbVpriv, TheScrubberStaysInsideTheStorage) {
    kxadb_testing::write_file("victim", "mine");
    ASSERT_EQ(kxa_db_trans_start(1), 0);
    uint32_t vob = 0;
    const tbs_uuid_t u = test_uuid(8);
    ASSERT_EQ(kxa_db_vob_create(&u, ":", &vob), 0);
    const tbs_fstat_db_s fs = kxadb_testing::test_fstat(TBS_FTYPE_REG);
    const tbs_oid_t oid = test_oid(140);
    uint32_t dbid = 0;
    ASSERT_EQ(kxa_db_inode_create(vob, &oid, &fs, 19, &dbid, nullptr), 0);
    ASSERT_EQ(kxa_db_inode_write_text(dbid, "00001/../../victim"), 0);
    const tbs_timeval_t expired{1, 0};
    ASSERT_EQ(kxa_db_mark_inode_stranded(dbid, &expired), 0);
    ASSERT_EQ(kxa_db_trans_end(1), 0);
    const long before = inodes();
    clock_.run_until(kStart + 61);
    EXPECT_EQ(inodes(), before - 1);
    EXPECT_EQ(kxadb_testing::read_file("victim"), "mine");
}

TEST_F(KxaDbVpriv, KindsAndDeletes) {
    obj_entry* f = create(root_, "f", TBS_FTYPE_REG, 100);
    orvel_testing::MessageCapture capture;
    EXPECT_EQ(kesto_db_set_mtype(f, 2), 1008);
    EXPECT_NE(capture.text().find("Unexpected mtype(2) for object"), std::string::npos) << capture.text();
    EXPECT_EQ(kesto_db_set_mtype(f, VOB_MTYPE_UNSHAREABLE), 0);
    EXPECT_EQ(fake(f)->kind, VOB_MTYPE_UNSHAREABLE);

    // An oid change in a build with flag bit 0 gives kind 21.
    kxadb_testing::FakeBuild build{7, 1};
    const tbs_oid_t new_oid = test_oid(101);
    ASSERT_EQ(kesto_db_choid(kxadb_testing::as_build(&build), f, &new_oid), 0);
    vob_mtype_t kind = 0;
    tbs_oid_t oid{};
    EXPECT_EQ(kxa_db_trans_start(0), 0);
    EXPECT_EQ(kxa_db_inode_read(fake(f)->dbid, nullptr, &oid, nullptr, &kind, nullptr), 0);
    kxa_db_trans_end(0);
    EXPECT_EQ(kind, VOB_MTYPE_BUILD_21);
    EXPECT_EQ(std::memcmp(&oid, &new_oid, sizeof oid), 0);

    obj_entry* d = create(root_, "d", TBS_FTYPE_DIR, 102);
    ns_.take();
    EXPECT_EQ(kesto_db_delete(d), 1001);
    EXPECT_EQ(ns_.take().back().rfind("obj_free ", 0), 0u);
    const long before = inodes();
    EXPECT_EQ(kesto_db_delete(f), 0);
    EXPECT_EQ(ns_.take().back().rfind("obj_flush ", 0), 0u);
    EXPECT_EQ(inodes(), before - 1);

    EXPECT_EQ(kesto_db_dos_to_unshareable(nullptr, 0), 0);
}

TEST_F(KxaDbVpriv, SetAttr) {
    obj_entry* f = create(root_, "f", TBS_FTYPE_REG, 110);
    const tbs_fstat_db_s before = fstat_of(fake(f)->dbid);
    view_set_attr attr{};
    attr.flags = VIEW_SATTR_MODE | VIEW_SATTR_SIZE;
    attr.mode = 0640;
    attr.size = 12345;
    ASSERT_EQ(kesto_db_setattr(f, &attr), 0);
    const tbs_fstat_db_s after = fstat_of(fake(f)->dbid);
    EXPECT_EQ(after.mode & 0xFFFu, 0640u);
    EXPECT_EQ(after.size, 12345);
    EXPECT_TRUE(after.ctime.tv_sec > before.ctime.tv_sec ||
                (after.ctime.tv_sec == before.ctime.tv_sec && after.ctime.tv_usec > before.ctime.tv_usec));
    EXPECT_EQ(fake(f)->fstat.size, 12345);
    // The access time alone changes no ctime.
    attr.flags = VIEW_SATTR_ATIME;
    attr.atime = {5, 6};
    ASSERT_EQ(kesto_db_setattr(f, &attr), 0);
    const tbs_fstat_db_s last = fstat_of(fake(f)->dbid);
    EXPECT_EQ(last.atime.tv_sec, 5);
    EXPECT_EQ(last.ctime.tv_sec, after.ctime.tv_sec);
    EXPECT_EQ(last.ctime.tv_usec, after.ctime.tv_usec);
}

// An operation that takes a file's last name away whose commit fails keeps
// the file: its name and record stay, and so does the container the record
// names, with the user's bytes in it.
TEST_F(KxaDbVpriv, AFailedCommitKeepsTheContainerItsRecordNames) {
    struct Road {
        const char* name;
        tbs_status_t (*run)(obj_entry* dir, obj_entry* obj, const char* leaf);
    } roads[] = {
        {"unlink", [](obj_entry* dir, obj_entry*,
                      const char* leaf) { return kesto_db_unlink(nullptr, dir, leaf, KXA_NAME_STATE_BASE); }},
        {"delete", [](obj_entry*, obj_entry* obj, const char*) { return kesto_db_delete(obj); }},
        {"recover",
         [](obj_entry* dir, obj_entry*, const char* leaf) {
             char out[1024];
             return kesto_db_recover_object(&fake(dir)->vob->uuid, &fake(dir)->oid, leaf, sizeof out, out);
         }},
    };
    uint32_t n = 130;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string leaf = std::string("kept_") + road.name;
        obj_entry* f = create(root_, leaf.c_str(), TBS_FTYPE_REG, n++);
        const std::string path = container_of(f);
        kxadb_testing::write_file(path, "the user's bytes");
        {
            kxadb_testing::FailingCommit failing;
            orvel_testing::MessageCapture capture;
            EXPECT_NE(road.run(root_, f, leaf.c_str()), 0);
            EXPECT_EQ(failing.fired(), 1);
        }
        EXPECT_EQ(named(root_, leaf.c_str()), fake(f)->dbid);
        EXPECT_EQ(container_of(f), path);
        EXPECT_TRUE(kxadb_testing::exists(path));
        EXPECT_EQ(kxadb_testing::exists(path) ? kxadb_testing::read_file(path) : "", "the user's bytes");
        // Without the fault it goes, and nothing of it stays beside.
        ASSERT_EQ(road.run(root_, f, leaf.c_str()), 0);
        EXPECT_FALSE(kxadb_testing::exists(path));
        const std::string dir = path.substr(0, path.rfind('/'));
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            ADD_FAILURE() << e.path() << " is left in " << dir;
        }
    }
}

TEST_F(KxaDbVpriv, RecoverKeepsTheContainerInLostAndFound) {
    obj_entry* r = create(root_, "r", TBS_FTYPE_REG, 120);
    const std::string path = container_of(r);
    kxadb_testing::write_file(path, "keep me");
    char out[1024];
    ASSERT_EQ(kesto_db_recover_object(&vob_.uuid, &fake(root_)->oid, "r", sizeof out, out), 0);
    const std::string leaf = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(std::string(out), ".s/lost+found/" + leaf);
    EXPECT_EQ(kxadb_testing::read_file(out), "keep me");
    EXPECT_EQ(named(root_, "r"), 0u);
}

}  // namespace
