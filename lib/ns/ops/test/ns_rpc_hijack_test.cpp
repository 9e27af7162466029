// Hijacks, white-outs and the view listings against a view database: the
// marks stored on names, the hijack record, renamed copies, the sweep's
// update-log lines and the paths of the listings. Removals, unmarks and
// renames also run against the stand-in driver, which journals the
// invalidations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_config.h"
#include "lib/agentcore/kxagent_update_log.h"
#include "lib/agentcore/test/kxagent_test_util.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/ops/ns_rpc.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "tools/tavod/tavod_harness.h"

namespace ns_testing {
namespace {

using kxa_vns_testing::number_of;
using kxagent_testing::exists;
using kxagent_testing::read_file;
using kxagent_testing::TempDir;

// Short names for the state bits, so that a test can spell out the whole expected state. The
// comparisons are mostly for equality, so a stray extra bit fails as surely as a missing one.
constexpr uint32_t k_in_db = VIEW_NAME_STATE_IN_VIEW_DB;
constexpr uint32_t k_no_obj = VIEW_NAME_STATE_NO_OBJECT;
constexpr uint32_t k_wo = VIEW_NAME_STATE_WHITE_OUT;
constexpr uint32_t k_co = VIEW_NAME_STATE_CHECKEDOUT;
constexpr uint32_t k_hj = VIEW_NAME_STATE_HIJACKED;

// The lines of a log in sorted order: the sweep follows the view
// database's order of hijacks.
std::vector<std::string> sorted_lines(const std::string& text) {
    // Sorting makes the comparison independent of the sweep order, but expected lists must then be
    // written in sorted order too. "Error:" lines therefore come before "Hijacked..." lines.
    std::vector<std::string> lines = kxagent_testing::split_lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Fixture over a view database with one VOB. It keeps the directory entry d_ and an ordinary
// handle fh_ on the same directory, so a test can change a name through the handle-based calls and
// then read the raw stored state through d_. No driver runs here, so calls that must notify it are
// expected to fail unless a test uses HijackDriver.
class Hijack : public NameDb {
protected:
    void SetUp() override {
        NameDb::SetUp();
        // A fatal assertion in the base set-up only returns from that function. Without this check
        // the code below would go on with a database that was not set up.
        if (HasFatalFailure()) return;
        d_ = located(dir);
        // The second argument 0 gives an ordinary handle. The history-mode test passes 1 for the
        // same directory and gets a handle that refuses changes.
        makehandle(d_, 0, &fh_);
        const std::string storage = storage_.dir();
        // The lambda holds its own copy of the path. The setting is static rather than part of the
        // fixture, so TearDown resets it to keep it from reaching the next test.
        KXAgent_Config::set_storage_proc([storage] { return storage; });
        // The record stored with hijacks by default: object 6 of element 5. Tests that read the
        // record back compare against these two.
        hijacked_.obj_oid = oid(6);
        hijacked_.elem_oid = oid(5);
    }
    void TearDown() override {
        // The unmount reads the VOB's uuid, so it has to come before the base class tears its
        // state down. The same order holds for freeing d_.
        if (mounted_) unmount();
        KXAgent_Config::set_storage_proc(nullptr);
        obj_free(d_);
        NameDb::TearDown();
    }

    // The state stored on name in d, or 0 with the look-up's status.
    uint32_t stored(const char* name, tbs_status_t* status = nullptr, uint32_t* dbid = nullptr) {
        // A failed look-up returns state 0, so a test that expects a name to be gone must also ask
        // for the status and compare it with TBS_ST_NOT_FOUND.
        uint32_t id = 0, state = 0;
        const tbs_status_t st = kesto_db_lookup(d_, name, &id, &state);
        if (status != nullptr) *status = st;
        if (dbid != nullptr) *dbid = id;
        return st == 0 ? state : 0;
    }
    // A view-private file name in d, hijacked.
    void hijacked_file(const char* name, uint32_t oid_number) {
        // An ASSERT in a helper leaves only the helper, not the calling test. A caller that must
        // stop on failure has to wrap the call in ASSERT_NO_FATAL_FAILURE, as the treatment table
        // below does.
        ASSERT_NE(create_file(d_, name, oid_number), 0u);
        // The name already has an object, so the mark adds white-out and hijacked without
        // NO_OBJECT. Hijacking a name that is not in the view database gives a marker that has
        // NO_OBJECT as well.
        ASSERT_EQ(ns_hijack_by_fh(&fh_, name, &hijacked_), 0);
    }
    void mount(const std::string& tag) {
        tbs_oid_t replica;
        // The mount table is keyed here by an oid derived from the VOB's uuid. The unmount derives
        // it in the same way, so both calls speak of the same replica.
        tbs_uuid_to_oid(&vob->uuid, &replica);
        ASSERT_EQ(KXAgent_Config::getInstance()->set_mount_state(
                      VOB_mount_info(tag, replica, oid(77), true, false, false, "/stg")),
                  0);
        // Set only after the assertion has passed, so TearDown does not undo a mount that was
        // refused.
        mounted_ = true;
    }
    void unmount() {
        tbs_oid_t replica;
        tbs_uuid_to_oid(&vob->uuid, &replica);
        // The same record as in mount with the first flag false. The tag is written out here and
        // matches the one the tests mount under. EXPECT is used so that mounted_ is cleared even
        // on failure.
        EXPECT_EQ(KXAgent_Config::getInstance()->set_mount_state(
                      VOB_mount_info("/vobs/src", replica, oid(77), false, false, false, "/stg")),
                  0);
        mounted_ = false;
    }

    obj_entry* d_ = nullptr;
    view_fhandle_t fh_{};
    view_vstat_t hijacked_{};
    bool mounted_ = false;
    TempDir logs_;
};

// The same set-up with the stand-in driver running.
class HijackDriver : public Hijack {
protected:
    void SetUp() override {
        // The registry directory has to be in the environment before the driver starts and before
        // the base set-up runs. The last argument 1 replaces a value inherited from the caller's
        // environment.
        setenv("ORVEL_REGISTRY_DIR", registry_.path().c_str(), 1);
        driver_ = std::make_unique<tavod_harness::driver>();
        // If the driver does not come up, the base set-up is skipped and the test body does not
        // run.
        ASSERT_TRUE(driver_->ready());
        Hijack::SetUp();
    }
    // Returns the invalidations journaled so far as one map of fields per line. The journal is
    // cumulative: a caller interested in one operation notes the size beforehand and looks only at
    // later entries.
    std::vector<std::map<std::string, std::string>> journal() {
        std::vector<std::map<std::string, std::string>> out;
        for (const std::string& line : tavod_harness::lines(driver_->ok({"dump", "inval"}), "inval ")) {
            std::vector<std::string> words;
            EXPECT_TRUE(tavod_text::split(line, &words));
            std::map<std::string, std::string> f;
            for (const std::string& w : words) {
                // Splits at the first '=', so a value may itself contain one: "name=notes.txt"
                // becomes f["name"] = "notes.txt". Words without '=' are dropped.
                const size_t eq = w.find('=');
                if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
            }
            out.push_back(f);
        }
        return out;
    }

    // Declared before the driver, so it is destroyed after it: members go in reverse order, and
    // the driver must not outlive its registry directory.
    TempDir registry_;
    std::unique_ptr<tavod_harness::driver> driver_;
};

// ---- Marks and the hijack record ----------------------------------------------------

TEST_F(Hijack, MarkingStoresExactlyTheChosenBits) {
    // The rows mark the same name one after another, so the exact comparison also shows that a new
    // mark replaces the old bits. Row three must lose the checked-out bit of row two, and row four
    // the white-out and hijacked bits of row three.
    const struct {
        bool white_out, checked_out, hijacked;
        uint32_t state;
    } cases[] = {
        {true, false, false, k_in_db | k_no_obj | k_wo},
        {true, true, false, k_in_db | k_no_obj | k_wo | k_co},
        {true, false, true, k_in_db | k_no_obj | k_wo | k_hj},
        {false, true, false, k_in_db | k_no_obj | k_co},
        {true, true, true, k_in_db | k_no_obj | k_wo | k_co | k_hj},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ns_white_out_by_fh(c.white_out, &fh_, "f.c", c.checked_out, c.hijacked, &hijacked_), 0);
        EXPECT_EQ(stored("f.c"), c.state) << c.white_out << c.checked_out << c.hijacked;
        // Checks the stored word against the mask of bits allowed in the database, independently
        // of the expected value in the table.
        EXPECT_EQ(stored("f.c") & ~VIEW_NAME_STATE_DB_BITS, 0u);
    }
}

TEST_F(Hijack, HijackingAnUnknownNameMakesAMarkerAndKeepsTheRecord) {
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "f.c", &hijacked_), 0);
    uint32_t dbid = 1;
    EXPECT_EQ(stored("f.c", nullptr, &dbid), k_in_db | k_no_obj | k_wo | k_hj);
    // A marker has no object behind it, so its dbid is 0.
    EXPECT_EQ(dbid, 0u);

    // The record gives back the object and element oids and nothing else.
    view_vstat_t out{};
    // Values planted in fields the record does not hold. They must still be there after the
    // look-up, which shows that it fills in only the two oids.
    out.mtype = 77;
    out.event_time.tv_sec = 5;
    ASSERT_EQ(ns_lookup_hijack(&vob->uuid, dir, "f.c", &out), 0);
    EXPECT_TRUE(tbs_oid_eq(&out.obj_oid, &hijacked_.obj_oid));
    EXPECT_TRUE(tbs_oid_eq(&out.elem_oid, &hijacked_.elem_oid));
    EXPECT_EQ(out.mtype, 77);
    EXPECT_EQ(out.event_time.tv_sec, 5);

    // Marking again rewrites the record; a checked-out mark goes.
    ASSERT_EQ(ns_white_out_by_fh(true, &fh_, "f.c", true, false, nullptr), 0);
    EXPECT_EQ(stored("f.c"), k_in_db | k_no_obj | k_wo | k_co);
    view_vstat_t other{};
    other.obj_oid = oid(16);
    other.elem_oid = oid(15);
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "f.c", &other), 0);
    EXPECT_EQ(stored("f.c"), k_in_db | k_no_obj | k_wo | k_hj);
    ASSERT_EQ(ns_lookup_hijack(&vob->uuid, dir, "f.c", &out), 0);
    EXPECT_EQ(number_of(out.obj_oid), 16u);
    EXPECT_EQ(number_of(out.elem_oid), 15u);

    // The record is kept per name, so a neighbour in the same directory finds none.
    EXPECT_EQ(ns_lookup_hijack(&vob->uuid, dir, "other.c", &out), TBS_ST_NOT_FOUND);
}

TEST_F(Hijack, UnhijackingAMarkerRemovesItAndAFileBecomesViewPrivate) {
    // A marker consists of nothing but its marks. Once they are taken off, no object is left to
    // keep the entry for, so the name disappears altogether.
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "f.c", &hijacked_), 0);
    ASSERT_EQ(ns_unhijack_by_fh(&fh_, "f.c"), 0);
    tbs_status_t st = 0;
    stored("f.c", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);

    hijacked_file("h.c", 40);
    uint32_t dbid = 0;
    EXPECT_EQ(stored("h.c", nullptr, &dbid), k_in_db | k_wo | k_hj);
    // Remembered so that the check after the unhijack can tell that the file is the same object,
    // not a new one under the old name.
    const uint32_t copy = dbid;
    ASSERT_EQ(ns_unhijack_by_fh(&fh_, "h.c"), 0);
    EXPECT_EQ(stored("h.c", nullptr, &dbid), k_in_db);
    EXPECT_EQ(dbid, copy);
    view_vstat_t out{};
    EXPECT_EQ(ns_lookup_hijack(&vob->uuid, dir, "h.c", &out), TBS_ST_NOT_FOUND);

    // Neither a view-private file nor a plain white-out is hijacked.
    EXPECT_EQ(ns_unhijack_by_fh(&fh_, "h.c"), TBS_ST_NOT_FOUND);
    ASSERT_EQ(ns_white_out_by_fh(true, &fh_, "w.c", false, false, nullptr), 0);
    EXPECT_EQ(ns_unhijack_by_fh(&fh_, "w.c"), TBS_ST_NOT_FOUND);
    // The refused call must leave the plain white-out exactly as it was.
    EXPECT_EQ(stored("w.c"), k_in_db | k_no_obj | k_wo);
}

TEST_F(HijackDriver, UnhijackByDbidDoesTheSameTwoSteps) {
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "f.c", &hijacked_), 0);
    hijacked_file("h.c", 40);
    // These calls name the directory by VOB uuid and dbid instead of by handle, and they also tell
    // the driver. Without a running driver they could not return 0, hence the other fixture.
    ASSERT_EQ(ns_unhijack_by_dbid(&vob->uuid, dir, "f.c"), 0);
    ASSERT_EQ(ns_unhijack_by_dbid(&vob->uuid, dir, "h.c"), 0);
    tbs_status_t st = 0;
    stored("f.c", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    EXPECT_EQ(stored("h.c"), k_in_db);
    EXPECT_EQ(ns_unhijack_by_dbid(&vob->uuid, dir, "h.c"), TBS_ST_NOT_FOUND);
}

TEST_F(Hijack, UnwhiteOut) {
    ASSERT_EQ(ns_white_out_by_fh(true, &fh_, "w.c", false, false, nullptr), 0);
    // With true as the last argument a plain white-out does not match. The entry must survive this
    // call, since the next one, with false, still finds and removes it.
    EXPECT_EQ(ns_unwhite_out_by_fh(&fh_, "w.c", true), TBS_ST_NOT_FOUND);
    EXPECT_EQ(ns_unwhite_out_by_fh(&fh_, "w.c", false), 0);
    tbs_status_t st = 0;
    stored("w.c", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    EXPECT_EQ(ns_unwhite_out_by_fh(&fh_, "w.c", false), TBS_ST_NOT_FOUND);

    ASSERT_NE(create_file(d_, "p.c", 41), 0u);
    // A name with an object behind it gives EEXIST, whereas a name with no entry, as just above,
    // gives NOT_FOUND.
    EXPECT_EQ(ns_unwhite_out_by_fh(&fh_, "p.c", false), TBS_ST_EEXIST);

    // A white-out that is also checked out stays as a checked-out marker.
    ASSERT_EQ(ns_white_out_by_fh(true, &fh_, "c.c", true, false, nullptr), 0);
    EXPECT_EQ(ns_unwhite_out_by_fh(&fh_, "c.c", false), 0);
    EXPECT_EQ(stored("c.c"), k_in_db | k_no_obj | k_co);
}

TEST_F(Hijack, UnmarkHijackKeepsTheCopy) {
    hijacked_file("h.c", 40);
    // Clears the white-out and hijacked bits together and leaves the object, so k_in_db | k_wo |
    // k_hj becomes k_in_db. The second call finds no mark to clear.
    EXPECT_EQ(ns_unmark_hijack(&fh_, "h.c"), 0);
    EXPECT_EQ(stored("h.c"), k_in_db);
    EXPECT_EQ(ns_unmark_hijack(&fh_, "h.c"), TBS_ST_NOT_FOUND);
}

TEST_F(Hijack, HistoryModeAndNonDirectoryHandlesChangeNothing) {
    // Marked through the ordinary handle first, so that the refused unmark calls below have
    // something they could wrongly have removed.
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "m.c", &hijacked_), 0);
    view_fhandle_t hm{};
    makehandle(d_, 1, &hm);
    EXPECT_EQ(ns_white_out_by_fh(true, &hm, "n.c", false, false, nullptr), TBS_ST_EROFS);
    EXPECT_EQ(ns_hijack_by_fh(&hm, "n.c", &hijacked_), TBS_ST_EROFS);
    EXPECT_EQ(ns_unwhite_out_by_fh(&hm, "m.c", false), TBS_ST_EROFS);
    EXPECT_EQ(ns_unmark_hijack(&hm, "m.c"), TBS_ST_EROFS);
    EXPECT_EQ(ns_unhijack_by_fh(&hm, "m.c"), TBS_ST_EROFS);
    tbs_status_t st = 0;
    stored("n.c", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    // All three bits and the hijack mark are intact after five refused calls.
    EXPECT_EQ(stored("m.c"), k_in_db | k_no_obj | k_wo | k_hj);

    // A handle on a plain file: a mark belongs to a name in a directory, so these calls answer
    // ENOTDIR before the name matters.
    obj_entry* f = located(file);
    view_fhandle_t ffh{};
    makehandle(f, 0, &ffh);
    EXPECT_EQ(ns_white_out_by_fh(true, &ffh, "x", false, false, nullptr), TBS_ST_ENOTDIR);
    EXPECT_EQ(ns_unwhite_out_by_fh(&ffh, "x", false), TBS_ST_ENOTDIR);
    obj_free(f);
}

TEST_F(Hijack, ADirectoryItsOwnerMayNotWriteRefusesEveryMark) {
    view_set_attr_t attr{};
    attr.ftype = TBS_FTYPE_DIR;
    attr.flags = VIEW_SATTR_MODE;
    // The directory starts writable so that "m.c" can be linked into it. Only then is the mode cut
    // to 0555, which has no write bit for the owner.
    attr.mode = 0755;
    const tbs_oid_t locked_oid = oid(70);
    tbs_status_t st = 0;
    obj_entry* locked = kesto_db_create(nullptr, d_, "locked", &locked_oid, &attr, 0, 0, nullptr, &st);
    ASSERT_NE(locked, nullptr) << st;
    ASSERT_EQ(kesto_db_link(nullptr, locked, "m.c", nullptr, VIEW_NAME_STATE_WHITE_OUT), 0);
    view_set_attr_t ro{};
    ro.flags = VIEW_SATTR_MODE;
    ro.mode = 0555;
    ASSERT_EQ(kesto_db_setattr(locked, &ro), 0);
    view_fhandle_t lfh{};
    makehandle(locked, 0, &lfh);

    EXPECT_EQ(ns_white_out_by_fh(true, &lfh, "n.c", false, false, nullptr), TBS_ST_EACCES);
    EXPECT_EQ(ns_hijack_by_fh(&lfh, "n.c", &hijacked_), TBS_ST_EACCES);
    EXPECT_EQ(ns_unwhite_out_by_fh(&lfh, "m.c", false), TBS_ST_EACCES);
    EXPECT_EQ(ns_unmark_hijack(&lfh, "m.c"), TBS_ST_EACCES);
    // Reads the locked directory directly, because stored() looks only in d_. The refused marks
    // must have left no "n.c", and "m.c" must keep its white-out.
    uint32_t dbid = 0, state = 0;
    EXPECT_EQ(kesto_db_lookup(locked, "n.c", &dbid, &state), TBS_ST_NOT_FOUND);
    ASSERT_EQ(kesto_db_lookup(locked, "m.c", &dbid, &state), 0);
    EXPECT_NE(state & VIEW_NAME_STATE_WHITE_OUT, 0u);
    obj_free(locked);
}

TEST_F(Hijack, ViewHasHijacksAndCheckouts) {
    // Starts as true, so the false expected below must have been written by the call.
    bool flag = true;
    ASSERT_EQ(ns_view_has_hijacks(&flag), 0);
    EXPECT_FALSE(flag);
    ASSERT_EQ(ns_view_has_checkouts(&flag), 0);
    EXPECT_FALSE(flag);
    hijacked_file("h.c", 40);
    const tbs_oid_t co = oid(60);
    // A checkout is recorded on the element of the VOB file, not as a mark on a name, so it is set
    // through the element's dbid.
    ASSERT_EQ(kesto_db_elem_set_checkedout(vob_dbid_, elem_of(file), &co, 1), 0);
    ASSERT_EQ(ns_view_has_hijacks(&flag), 0);
    EXPECT_TRUE(flag);
    ASSERT_EQ(ns_view_has_checkouts(&flag), 0);
    EXPECT_TRUE(flag);
}

TEST_F(Hijack, LookupWhiteOutTellsObjectLessNamesApart) {
    const struct {
        const char* name;
        bool white_out, hijacked;  // the marks set first (none: a view-private file)
        tbs_status_t status;
        bool flag;
    } cases[] = {
        {"f.c", true, true, 0, true},                 // a hijack marker over the VOB file
        {"w.c", true, false, 0, false},               // a plain white-out
        {"p.c", false, false, TBS_ST_EEXIST, false},  // a view-private file
    };
    for (const auto& c : cases) {
        if (c.white_out) {
            ASSERT_EQ(ns_white_out_by_fh(true, &fh_, c.name, false, c.hijacked, &hijacked_), 0);
        } else {
            ASSERT_NE(create_file(d_, c.name, 47), 0u);
        }
        // Starts as the opposite of the expected answer, so a call that leaves the flag alone
        // cannot pass.
        bool flag = !c.flag;
        EXPECT_EQ(ns_lookup_white_out(&fh_, c.name, &flag), c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(flag, c.flag) << c.name;
        }
    }
    // An untouched VOB file has an object.
    obj_entry* r = located(root);
    view_fhandle_t rfh{};
    makehandle(r, 0, &rfh);
    bool flag = true;
    EXPECT_EQ(ns_lookup_white_out(&rfh, "d", &flag), TBS_ST_EEXIST);
    // The flag keeps its earlier value when the call fails, so a caller may read it only after
    // status 0.
    EXPECT_TRUE(flag);
    // A name found nowhere gives the same EEXIST as one with an object. The status alone does not
    // tell a caller that the name exists.
    EXPECT_EQ(ns_lookup_white_out(&fh_, "absent.c", &flag), TBS_ST_EEXIST);
    obj_free(r);
}

// ---- Removing and renaming hijacked files ------------------------------------------

TEST_F(HijackDriver, RemovingAHijackShowsTheVobVersionAgain) {
    // The copy covers a file that the VOB also has. Removing it must take out only the view's
    // entry.
    hijacked_file("f.c", 40);
    ASSERT_EQ(ns_remove_hijack(&vob->uuid, dir, "f.c"), 0);
    tbs_status_t st = 0;
    stored("f.c", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    uint32_t state = 0;
    int flag = 0;
    // Goes through the full name look-up instead of the raw database, so it falls through to the
    // VOB and finds its file under the original dbid.
    obj_entry* f = lookup_name(d_, "f.c", &state, &flag, &st);
    ASSERT_NE(f, nullptr) << st;
    EXPECT_EQ(f->dbid, file);
    obj_free(f);
    EXPECT_EQ(ns_remove_hijack(&vob->uuid, dir, "f.c"), TBS_ST_NOT_FOUND);
}

TEST_F(Hijack, ARenameWithoutTheDriverFailsButKeepsTheRename) {
    hijacked_file("notes.txt", 40);
    char new_name[KXA_RENAME_UNIQUE_SIZE] = {};
    // The database is changed before the driver is told. The status reports the failed
    // notification, while the rename stands and new_name is already filled in.
    EXPECT_NE(ns_rename_hijack(&vob->uuid, dir, "notes.txt", new_name), 0);
    EXPECT_STREQ(new_name, "notes.txt.keep");
    EXPECT_EQ(stored("notes.txt.keep"), k_in_db);
    tbs_status_t st = 0;
    stored("notes.txt", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
}

TEST_F(HijackDriver, AMarkerWithoutCopyIsRemovedOnRename) {
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "f.c", &hijacked_), 0);
    char new_name[KXA_RENAME_UNIQUE_SIZE] = {};
    ASSERT_EQ(ns_rename_hijack(&vob->uuid, dir, "f.c", new_name), 0);
    // A marker has no contents worth keeping, so it is removed and the buffer receives this remark
    // instead of a file name. Callers may show it but must not open it.
    EXPECT_STREQ(new_name, "(whiteout removed)");
    tbs_status_t st = 0;
    stored("f.c", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
    EXPECT_EQ(ns_rename_hijack(&vob->uuid, dir, "f.c", new_name), TBS_ST_NOT_FOUND);
}

TEST_F(HijackDriver, RenamesTakeTheFirstFreeKeepName) {
    hijacked_file("notes.txt", 40);
    char new_name[KXA_RENAME_UNIQUE_SIZE] = {};
    ASSERT_EQ(ns_rename_hijack(&vob->uuid, dir, "notes.txt", new_name), 0);
    EXPECT_STREQ(new_name, "notes.txt.keep");

    // The driver drops the directory, then the old name and the new one.
    const auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    // The journal identifies the directory by the oid of its element, number 3, not by its dbid.
    const std::string elem = tbs_oid_text(oid(3));
    EXPECT_EQ(j[0].at("kind"), "5");
    EXPECT_EQ(j[0].at("oid"), elem);
    EXPECT_EQ(j[0].at("replica"), tbs_uuid_text(vob->uuid));
    EXPECT_EQ(j[1].at("kind"), "1");
    EXPECT_EQ(j[1].at("name"), "notes.txt");
    EXPECT_EQ(j[1].at("oid"), elem);
    EXPECT_EQ(j[2].at("name"), "notes.txt.keep");

    // Now ".keep" is taken by the first rename and ".keep.1" by this file, so the next free name
    // is ".keep.2".
    ASSERT_NE(create_file(d_, "notes.txt.keep.1", 42), 0u);
    hijacked_file("notes.txt", 43);
    ASSERT_EQ(ns_rename_hijack(&vob->uuid, dir, "notes.txt", new_name), 0);
    EXPECT_STREQ(new_name, "notes.txt.keep.2");
    EXPECT_EQ(stored("notes.txt.keep.2"), k_in_db);
    tbs_status_t st = 0;
    stored("notes.txt", &st);
    EXPECT_EQ(st, TBS_ST_NOT_FOUND);
}

// Each treatment of a hijacked name stores its change, then tells the
// driver: a driver that fails is the status, the change standing; a copy
// unmarked whose kept name cannot be made is told of all the same.
TEST_F(HijackDriver, EveryTreatmentTellsTheDriverOrFails) {
    enum class Op { remove, unhijack, rename };
    struct Case {
        const char* what;
        Op op;
        bool copy;            // a hijacked copy, else a marker without object
        bool long_name;       // no room for ".keep"
        bool fault;           // the driver's invalidations fail
        uint32_t after;       // the state stored then (0: no entry)
        tbs_status_t status;  // 0, or -1 for any failure
    };
    const Case cases[] = {
        {"remove a copy", Op::remove, true, false, true, 0, -1},
        {"unhijack a copy", Op::unhijack, true, false, true, k_in_db, -1},
        {"unhijack a marker", Op::unhijack, false, false, true, 0, -1},
        {"rename a marker", Op::rename, false, false, true, 0, -1},
        {"rename a copy", Op::rename, true, false, true, 0, -1},
        {"rename a copy with no room", Op::rename, true, true, false, k_in_db, TBS_ST_ENAMETOOLONG},
    };
    uint32_t number = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 251 characters are accepted as a name, but with the 5 of ".keep" they make 256, which
        // the rename refuses. The other rows get a name of their own, such as "n40.c", so that no
        // row meets an entry left by an earlier one.
        const std::string name = c.long_name ? std::string(251, 'n') : "n" + std::to_string(number) + ".c";
        if (c.copy) {
            ASSERT_NO_FATAL_FAILURE(hijacked_file(name.c_str(), number));
        } else {
            ASSERT_EQ(ns_hijack_by_fh(&fh_, name.c_str(), &hijacked_), 0);
        }
        ++number;
        // The length before the treatment. Entries from this index on belong to the treatment
        // under test.
        const size_t journaled = journal().size();
        // Set only after the hijack has been made, so the fault meets the treatment and not the
        // preparation.
        if (c.fault) driver_->ok({"fault", "IOINVAL", "status", std::to_string(TBS_ST_ENOENT), "100"});
        char new_name[KXA_RENAME_UNIQUE_SIZE] = {};
        tbs_status_t st = 0;
        switch (c.op) {
        case Op::remove: st = ns_remove_hijack(&vob->uuid, dir, name.c_str()); break;
        case Op::unhijack: st = ns_unhijack_by_dbid(&vob->uuid, dir, name.c_str()); break;
        case Op::rename: st = ns_rename_hijack(&vob->uuid, dir, name.c_str(), new_name); break;
        }
        // Cleared before the checks, so that the fault cannot carry over into the next row.
        driver_->ok({"fault-clear"});
        if (c.status == -1) {
            EXPECT_NE(st, 0);
        } else {
            EXPECT_EQ(st, c.status);
        }
        tbs_status_t found = 0;
        EXPECT_EQ(stored(name.c_str(), &found), c.after);
        // An expected state of 0 is ambiguous, since stored() also returns 0 on a failed look-up.
        // The status settles that the entry is really gone.
        if (c.after == 0) {
            EXPECT_EQ(found, TBS_ST_NOT_FOUND);
        }
        if (!c.fault) {
            // The driver forgot the name.
            const auto j = journal();
            bool told = false;
            for (size_t i = journaled; i < j.size(); ++i)
                told = told || (j[i].count("name") != 0 && j[i].at("name") == name);
            EXPECT_TRUE(told);
        }
    }
}

// ---- The sweep ---------------------------------------------------------------------

TEST_F(Hijack, ASweepWithAnotherTreatmentOnlyLogsAnError) {
    hijacked_file("h.c", 40);
    KXAgent_Log_Update log(logs_.path());
    // The sweep knows treatment 1, which removes, and 2, which renames. Any change to the checks
    // on this argument must keep 0 from touching a hijack.
    EXPECT_EQ(ns_view_sweep_hijacks(0, &log), TBS_ST_EINVAL);
    EXPECT_EQ(read_file(log.get_log_path()),
              "Error:                   \"internal error, invalid parameter to ns_view_sweep_hijacks\"\n");
    EXPECT_EQ(stored("h.c"), k_in_db | k_wo | k_hj);
}

TEST_F(Hijack, ASweepWithoutHijacksWritesNothing) {
    KXAgent_Log_Update log(logs_.path());
    EXPECT_EQ(ns_view_sweep_hijacks(1, &log), 0);
    // Nothing to report means no log file at all, not an empty one.
    EXPECT_FALSE(exists(log.get_log_path()));
}

TEST_F(HijackDriver, ASweepRemovesEveryHijackAndLogsItsPath) {
    hijacked_file("h.c", 40);
    // One copy and one marker, since the sweep has to find hijacks both with and without an object
    // behind them.
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "f.c", &hijacked_), 0);
    mount("/vobs/src");
    KXAgent_Log_Update log(logs_.path());
    ASSERT_EQ(ns_view_sweep_hijacks(1, &log), 0);
    // Removal logs a copy and a marker alike. The path is the mount tag, the directory's path in
    // the VOB and the name: "/vobs/src" + "/d" + "/f.c".
    EXPECT_EQ(sorted_lines(read_file(log.get_log_path())),
              (std::vector<std::string>{"HijackedDeleted:         /vobs/src/d/f.c",
                                        "HijackedDeleted:         /vobs/src/d/h.c"}));
    bool any = true;
    ASSERT_EQ(ns_view_has_hijacks(&any), 0);
    EXPECT_FALSE(any);
}

TEST_F(HijackDriver, AnUnmountedVobIsSweptUnderItsUuidButNotListed) {
    hijacked_file("h.c", 40);
    std::vector<std::string> paths;
    std::string errors;
    // Without a mount there is no tag to build a path from. The listing leaves the hijack out and
    // reports neither an error text nor a failing status.
    ASSERT_EQ(ns_view_get_hijacks(&paths, &errors), 0);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(errors, "");

    KXAgent_Log_Update log(logs_.path());
    // The sweep still treats the hijack and puts the VOB's uuid where the mount tag would stand.
    ASSERT_EQ(ns_view_sweep_hijacks(1, &log), 0);
    EXPECT_EQ(read_file(log.get_log_path()),
              "HijackedDeleted:         <unmounted VOB " + tbs_uuid_text(vob->uuid) + ">/d/h.c\n");
}

TEST_F(Hijack, ASweepTheDriverCannotBeToldOfLogsEachChangeAndItsFailure) {
    hijacked_file("a.c", 40);
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "b.c", &hijacked_), 0);
    mount("/vobs/src");
    KXAgent_Log_Update log(logs_.path());
    // Without a driver the copy is renamed and the marker removed, but the
    // driver is not told of either: each is logged, and so is its failure.
    const tbs_status_t st = ns_view_sweep_hijacks(2, &log);
    EXPECT_NE(st, 0);
    // The list names the directory by its element.
    const std::string failed = "Error:                   \"rename_hijack dir " + tbs_oid_text(oid(3)) + " name ";
    // Each hijack yields two lines, its change and its failure. Both failures carry the text of
    // the returned status, as each fails for want of the same driver.
    EXPECT_EQ(sorted_lines(read_file(log.get_log_path())),
              (std::vector<std::string>{failed + "a.c failed: " + tbs_strerror(st) + "\"",
                                        failed + "b.c failed: " + tbs_strerror(st) + "\"",
                                        "HijackedRenamed:         /vobs/src/d/a.c a.c.keep",
                                        "HijackedRenamed:         /vobs/src/d/b.c (whiteout removed)"}));
}

TEST_F(HijackDriver, ASweepRenamesEveryHijack) {
    hijacked_file("a.c", 40);
    // Occupies the first keep name, so "a.c" has to become "a.c.keep.1".
    ASSERT_NE(create_file(d_, "a.c.keep", 41), 0u);
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "b.c", &hijacked_), 0);
    mount("/vobs/src");
    KXAgent_Log_Update log(logs_.path());
    ASSERT_EQ(ns_view_sweep_hijacks(2, &log), 0);
    EXPECT_EQ(sorted_lines(read_file(log.get_log_path())),
              (std::vector<std::string>{"HijackedRenamed:         /vobs/src/d/a.c a.c.keep.1",
                                        "HijackedRenamed:         /vobs/src/d/b.c (whiteout removed)"}));
}

// ---- Listings ---------------------------------------------------------------------

TEST_F(Hijack, Listings) {
    hijacked_file("h.c", 40);
    ASSERT_EQ(ns_hijack_by_fh(&fh_, "f.c", &hijacked_), 0);
    ASSERT_NE(create_file(d_, "p.c", 41), 0u);
    const tbs_oid_t co = oid(60);
    ASSERT_EQ(kesto_db_elem_set_checkedout(vob_dbid_, elem_of(file), &co, 1), 0);
    // The root directory's element is checked out as well. Its path has no part below the mount,
    // so it is listed as the bare tag "/vobs/src".
    ASSERT_EQ(kesto_db_elem_set_checkedout(vob_dbid_, elem_of(root), &co, 1), 0);
    // A hijack in the VOB root directory.
    obj_entry* r = located(root);
    view_fhandle_t rfh{};
    makehandle(r, 0, &rfh);
    ASSERT_EQ(ns_hijack_by_fh(&rfh, "top.c", &hijacked_), 0);
    obj_free(r);
    mount("/vobs/src");

    std::vector<std::string> paths;
    std::string errors;
    ASSERT_EQ(ns_view_get_hijacks(&paths, &errors), 0);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/vobs/src/d/f.c", "/vobs/src/d/h.c", "/vobs/src/top.c"}));
    EXPECT_EQ(errors, "");

    // Emptied between listings so that each exact comparison holds only the result of its own
    // call.
    paths.clear();
    ASSERT_EQ(ns_view_get_checkouts(&paths, &errors), 0);
    std::sort(paths.begin(), paths.end());
    // "f.c" is hijacked and checked out at once, so it appears in both listings. The hijacked
    // "h.c" has no checkout and is absent here.
    EXPECT_EQ(paths, (std::vector<std::string>{"/vobs/src", "/vobs/src/d/f.c"}));

    paths.clear();
    ASSERT_EQ(ns_view_get_privates(&vob->uuid, &paths, &errors), 0);
    std::sort(paths.begin(), paths.end());
    // A hijacked copy is no view-private file.
    EXPECT_EQ(paths, (std::vector<std::string>{"/vobs/src/d/p.c"}));
    EXPECT_EQ(errors, "");
}

// ---- Adopting ----------------------------------------------------------------------

TEST_F(Hijack, AdoptNeedsANameInBothTheVobAndTheView) {
    obj_entry* r = located(root);
    ASSERT_NE(create_file(r, "mine", 44), 0u);
    const tbs_oid_t elem_d = oid(3);
    // "mine" exists only in the view and gives the view error, while "absent" exists in neither
    // place and gives ENOENT.
    EXPECT_EQ(ns_adopt_cover_dir(&vob->uuid, root, "mine", &elem_d), TBS_ST_VIEW_UNKNOWN_ERR);
    EXPECT_EQ(ns_adopt_cover_dir(&vob->uuid, root, "absent", &elem_d), TBS_ST_ENOENT);

    // A view-private directory "d" over the VOB directory: the VOB's element
    // must be cached for its oid.
    view_set_attr_t attr{};
    attr.ftype = TBS_FTYPE_DIR;
    attr.flags = VIEW_SATTR_MODE;
    attr.mode = 0750;
    const tbs_oid_t new_oid = oid(45);
    tbs_status_t st = -1;
    obj_entry* vp = kesto_db_create(nullptr, r, "d", &new_oid, &attr, 0, 0, nullptr, &st);
    ASSERT_NE(vp, nullptr) << st;
    // A file inside the covering directory, to show below that its names are carried over and not
    // lost with it.
    ASSERT_NE(create_file(vp, "inner.c", 46), 0u);
    obj_free(vp);
    const tbs_oid_t unknown = oid(99);
    // No element is cached for oid 99. The call must fail before changing anything, since the next
    // one still needs "d" and its contents.
    EXPECT_EQ(ns_adopt_cover_dir(&vob->uuid, root, "d", &unknown), TBS_ST_NOT_FOUND);

    // The VOB directory's element takes over the names of the view-private
    // directory, which goes.
    ASSERT_EQ(ns_adopt_cover_dir(&vob->uuid, root, "d", &elem_d), 0);
    uint32_t dbid = 0, state = 0;
    // The view's own entry "d" is gone from the root, so the name no longer covers the VOB
    // directory.
    EXPECT_EQ(kesto_db_lookup(r, "d", &dbid, &state), TBS_ST_NOT_FOUND);
    // stored() looks in d_, the VOB directory whose element is oid 3, so finding "inner.c" there
    // shows that the name moved across.
    EXPECT_EQ(stored("inner.c", &st), k_in_db);
    EXPECT_EQ(st, 0);
    obj_free(r);
}

}  // namespace
}  // namespace ns_testing
