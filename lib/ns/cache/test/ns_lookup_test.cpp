// The name cache: names resolved from the view database and the VOB and
// cached, negative answers and their invalidation, the view-private object
// winning over the VOB's, a failed read of the view database, the checkout
// link kept in step, the second-chance eviction, and the view database's
// links reaching the caches.
#include "lib/ns/cache/ns_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/agentcore/kxagent_status.h"
#include "lib/dbengine/dbe_io.h"
#include "lib/dbengine/testing/dbe_test_io.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/cache/test/ns_cache_test_util.h"
#include "lib/ns/cache/test/ns_name_test_util.h"
#include "lib/ns/testing/ns_testing.h"
#include "testing/message_capture.h"

namespace {

using kxa_vns_testing::oid;

// NameDb holds ns_lock for the length of each test and checks for leaks at the end: its TearDown
// flushes the caches and ends the process over a kept reference. So each obj_entry got here needs
// an obj_free, and each name_entry a lookup_nep_free.
class Lookup : public ns_testing::NameDb {};

TEST_F(Lookup, AVobNameIsCachedAfterOneMetadataCall) {
    obj_entry* d = located(dir);
    for (int i = 0; i < 2; ++i) {
        uint32_t state = 0;
        int flag = 0;
        // The status starts at -1, which is not a success, so a look-up that returned without
        // setting it would fail the check below.
        tbs_status_t st = -1;
        obj_entry* f = lookup_name(d, "f.c", &state, &flag, &st);
        ASSERT_EQ(st, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->dbid, file);
        EXPECT_EQ(f->mtype, 6);
        EXPECT_NE(state & VIEW_NAME_STATE_IN_VOB, 0u);
        EXPECT_TRUE(lookup_state_negative(state) == false);
        obj_free(f);
    }
    // The second call was answered from the cache; the selection asked once more.
    EXPECT_EQ(lookup_calls, 2);
    obj_free(d);
}

TEST_F(Lookup, ReservedNamesAreRefused) {
    obj_entry* d = located(dir);
    // These names are refused before the metadata layer is asked, which the zero call count
    // proves. Locating d costs no look-up call either, so the count covers the loop alone.
    for (const char* name : {"", ".", ".."}) {
        uint32_t state = 1;
        int flag = 0;
        tbs_status_t st = -1;
        EXPECT_EQ(lookup_name(d, name, &state, &flag, &st), nullptr);
        EXPECT_EQ(st, TBS_ST_EINVAL) << name;
    }
    EXPECT_EQ(lookup_calls, 0);
    obj_free(d);
}

TEST_F(Lookup, AMissingNameIsCachedUntilItsVobIsInvalidated) {
    struct Case {
        const char* what;
        view_invalidate_type type;
    } cases[] = {{"vob", VIEW_INVALIDATE_VOB}, {"object", VIEW_INVALIDATE_OBJ}};
    // Each case adds two calls: one for the first pair of look-ups, whose second is answered by
    // the cached negative entry, and one after the invalidation. The count therefore stands at 2
    // after the first case and at 4 after the second.
    int expected_calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 2; ++i) {
            // The directory is located and freed within each pass, so the test holds no reference
            // to it when the invalidation below runs.
            obj_entry* d = located(dir);
            uint32_t state = 0;
            int flag = 0;
            tbs_status_t st = -1;
            EXPECT_EQ(lookup_name(d, "nothing", &state, &flag, &st), nullptr);
            EXPECT_EQ(st, TBS_ST_ENOENT);
            obj_free(d);
        }
        ++expected_calls;
        EXPECT_EQ(lookup_calls, expected_calls);
        // The not-found entry targets the VOB object.
        ASSERT_NE(vob->vob_obj, nullptr);
        ASSERT_NE(vob->vob_obj->parent_list, nullptr);
        EXPECT_STREQ(vob->vob_obj->parent_list->name, "nothing");

        // The oid belongs to the version of f.c, not to the missing name. Invalidating any such
        // object must still drop the negative entry, since a name that was not found has no object
        // of its own whose change could be reported.
        const tbs_oid_t any = oid(6);
        ASSERT_EQ(locate_invalidate(c.type, &vob->uuid, &any, "", 0), 0);
        obj_entry* d = located(dir);
        uint32_t state = 0;
        int flag = 0;
        tbs_status_t st = -1;
        EXPECT_EQ(lookup_name(d, "nothing", &state, &flag, &st), nullptr);
        EXPECT_EQ(st, TBS_ST_ENOENT);
        ++expected_calls;
        EXPECT_EQ(lookup_calls, expected_calls);
        obj_free(d);
        // The look-up just made cached the missing name again. Without this the next case would
        // start with a hit and its call count would come out one short.
        ASSERT_EQ(locate_invalidate(VIEW_INVALIDATE_VOB, &vob->uuid, &any, "", 0), 0);
    }
}

TEST_F(Lookup, AFailingVobLookupIsReturnedAndNothingIsCached) {
    // KXA_ST_NOT_FOUND is an answer about the name and is cached, but a failure such as this one
    // says nothing about it. Were it cached, f.c would stay missing after the VOB came back.
    ns_testing::lookup_obj_fn offline = [this](const tbs_uuid_t*, uint32_t*, uint32_t*, const char*, uint32_t*,
                                               uint32_t*, kesto_vstat_t*) -> tbs_status_t {
        ++lookup_calls;
        return KXA_ST_OFFLINE;
    };
    auto prev = ns_testing::set_lookup_obj_for_test(offline);
    obj_entry* d = located(dir);
    for (int i = 0; i < 2; ++i) {
        tbs_status_t st = -1;
        EXPECT_EQ(lookup_cm_name(d, nullptr, "f.c", &st), nullptr);
        EXPECT_EQ(st, KXA_ST_OFFLINE);
    }
    // One call for each pass shows that the second look-up did not find a remembered failure, and
    // the zero count shows that no entry was left behind.
    EXPECT_EQ(lookup_calls, 2);
    EXPECT_EQ(lookup_cache_stats.count, 0u);
    obj_free(d);
    // The fixture's own hook goes back here, and TearDown then puts back the one that SetUp found.
    ns_testing::set_lookup_obj_for_test(std::move(prev));
}

TEST_F(Lookup, AViewPrivateObjectWinsOverTheVobName) {
    obj_entry* d = located(dir);
    // The VOB already has an f.c in this directory, of kind 6 and with the dbid in file. The new
    // one has the same name but its own oid, so the dbid returned below tells which of the two
    // won.
    const uint32_t mine = create_file(d, "f.c", 50);
    ASSERT_NE(mine, 0u);
    uint32_t state = 0;
    int flag = 0;
    tbs_status_t st = -1;
    obj_entry* f = lookup_name(d, "f.c", &state, &flag, &st);
    ASSERT_EQ(st, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dbid, mine);
    EXPECT_EQ(f->mtype, 19);
    // The three bits hold together: the object comes from the view, the name is recorded in the
    // view database, and the VOB still has the name underneath. Losing the last one would hide
    // that a VOB name is covered.
    EXPECT_NE(state & VIEW_NAME_STATE_FROM_VIEW, 0u);
    EXPECT_NE(state & VIEW_NAME_STATE_IN_VIEW_DB, 0u);
    EXPECT_NE(state & VIEW_NAME_STATE_IN_VOB, 0u);
    obj_free(f);
    obj_free(d);
}

// The first read of the inodes' file failing while a view-private name's
// object is read says nothing of the object: the name stays, and the look-up
// answers the failure instead of purging the name as stale.
TEST_F(Lookup, AFailedReadPurgesNoViewPrivateName) {
    obj_entry* d = located(dir);
    const uint32_t mine = create_file(d, "mine.c", 50);
    ASSERT_NE(mine, 0u);
    // Names, listings and then the object itself are dropped from memory, because a look-up
    // answered from a cache would never meet the read that is to fail.
    lookup_cache_flush();
    readdir_cache_flush();
    if (obj_entry* cached = obj_get(vob, mine); cached != nullptr) {
        // obj_flush uses up the reference that obj_get gave, so no obj_free follows.
        obj_flush(cached);
    }
    kxadb_testing::reopen_db();
    // The faulty io wraps the one in use and fails a single PREAD of the named file, once. The
    // fired count checked below proves that the look-up really reached it, without which the test
    // would pass for the wrong reason.
    dbe_fault_io io(dbe_io_current());
    dbe_io* was = dbe_io_install(&io);
    io.fail(dbe_fault_io::PREAD, EIO, 1, "kesto_db.d01");  // inodes and VOBs
    orvel_testing::MessageCapture capture;
    tbs_status_t st = -1;
    name_entry* nep = lookup_cm_name(d, nullptr, "mine.c", &st);
    // The former io goes back before anything is checked: io is a local object, and the database
    // calls that follow must read without the fault.
    dbe_io_install(was);
    EXPECT_EQ(io.fired(), 1);
    EXPECT_EQ(nep, nullptr);
    EXPECT_NE(st, 0);
    // TBS_ST_ESTALE would mean that the name was taken for one whose object is gone. The I/O
    // failure has to come through as something else, and no purge may be reported.
    EXPECT_NE(st, TBS_ST_ESTALE);
    EXPECT_EQ(capture.text().find("Purging"), std::string::npos) << capture.text();
    // This asks the view database itself and not the name cache, so it shows that the stored name
    // survived.
    uint32_t view_dbid = 0;
    uint32_t state = 0;
    EXPECT_EQ(kesto_db_lookup(d, "mine.c", &view_dbid, &state), 0) << "the name was purged";
    EXPECT_EQ(view_dbid, mine);

    // The fault lifted, the name finds its object.
    nep = lookup_cm_name(d, nullptr, "mine.c", &st);
    ASSERT_NE(nep, nullptr) << st;
    EXPECT_EQ(nep->ver->dbid, mine);
    lookup_nep_free(nep);
    obj_free(d);
}

TEST_F(Lookup, ANewlyCheckedOutElementFixesTheCheckoutLink) {
    const uint32_t elem = elem_of(file);
    const tbs_oid_t co_ver = oid(60);
    // Only the element is marked as checked out, and nothing is written for the name. The look-up
    // has to notice the difference and bring the name's link into step by itself.
    ASSERT_EQ(kesto_db_elem_set_checkedout(vob_dbid_, elem, &co_ver, 1), 0);
    obj_entry* d = located(dir);

    tbs_status_t st = -1;
    name_entry* nep = lookup_cm_name(d, nullptr, "f.c", &st);
    ASSERT_NE(nep, nullptr) << st;
    EXPECT_NE(nep->state & VIEW_NAME_STATE_CHECKEDOUT, 0u);
    EXPECT_NE(nep->state & VIEW_NAME_STATE_FROM_VIEW, 0u);
    lookup_nep_free(nep);

    // The view database now records the checkout on the name.
    uint32_t view_dbid = 1;
    uint32_t db_state = 0;
    ASSERT_EQ(kesto_db_lookup(d, "f.c", &view_dbid, &db_state), 0);
    EXPECT_EQ(view_dbid, 0u);
    EXPECT_NE(db_state & VIEW_NAME_STATE_CHECKEDOUT, 0u);
    EXPECT_NE(db_state & VIEW_NAME_STATE_NO_OBJECT, 0u);

    // No longer checked out: the link goes again.
    ASSERT_EQ(kesto_db_elem_set_checkedout(vob_dbid_, elem, &co_ver, 0), 0);
    // The directory is released before the invalidation and located afresh after it. The
    // invalidation itself is needed because the entry cached while the element was checked out
    // could otherwise answer the next look-up.
    obj_free(d);
    const tbs_oid_t any = oid(6);
    ASSERT_EQ(locate_invalidate(VIEW_INVALIDATE_VOB, &vob->uuid, &any, "", 0), 0);
    d = located(dir);
    nep = lookup_cm_name(d, nullptr, "f.c", &st);
    ASSERT_NE(nep, nullptr) << st;
    EXPECT_EQ(nep->state & VIEW_NAME_STATE_CHECKEDOUT, 0u);
    // With the checkout gone the name selects the stored version again, and the look-up has also
    // removed the link, so the view database no longer knows the name.
    EXPECT_EQ(nep->ver->dbid, file);
    lookup_nep_free(nep);
    EXPECT_EQ(kesto_db_lookup(d, "f.c", &view_dbid, &db_state), TBS_ST_NOT_FOUND);
    obj_free(d);
}

TEST_F(Lookup, AViewPrivateNameLinkedAndUnlinkedReachesBothCaches) {
    obj_entry* d = located(dir);
    view_fhandle_t fh{};
    makehandle(d, 0, &fh);
    // A cached not-found name and a cached listing.
    uint32_t state = 0;
    int flag = 0;
    tbs_status_t st = -1;
    EXPECT_EQ(lookup_name(d, "new.c", &state, &flag, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_ENOENT);
    char buffer[1024];
    uint32_t next = 0, bytes = 0;
    int eof = 0;
    ASSERT_EQ(ns_readdir(&fh, 0, sizeof buffer, &next, &bytes, &eof, buffer), 0);
    EXPECT_EQ(names(parse(buffer, bytes)), (std::vector<std::string>{".", "..", "f.c"}));
    // The counts are taken once both caches are filled. From here on a rise would mean that a
    // change in the view database had thrown the VOB's part of an answer away instead of merging
    // the new name into it.
    const int lookups = lookup_calls;
    const int reads = readdir_calls;

    // The file goes straight into the view database and the test invalidates nothing. The cached
    // not-found entry and the cached listing must both learn of the new name through the
    // database's link call.
    const uint32_t mine = create_file(d, "new.c", 51);
    obj_entry* f = lookup_name(d, "new.c", &state, &flag, &st);
    ASSERT_EQ(st, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dbid, mine);
    EXPECT_NE(state & VIEW_NAME_STATE_FROM_VIEW, 0u);
    obj_free(f);
    ASSERT_EQ(ns_readdir(&fh, 0, sizeof buffer, &next, &bytes, &eof, buffer), 0);
    EXPECT_EQ(names(parse(buffer, bytes)), (std::vector<std::string>{".", "..", "f.c", "new.c"}));

    // Unlinking must undo both effects: the name is not found again, as the VOB had answered
    // before, and the listing is back to its three names.
    ASSERT_EQ(kesto_db_unlink(nullptr, d, "new.c", 0), 0);
    EXPECT_EQ(lookup_name(d, "new.c", &state, &flag, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_ENOENT);
    ASSERT_EQ(ns_readdir(&fh, 0, sizeof buffer, &next, &bytes, &eof, buffer), 0);
    EXPECT_EQ(names(parse(buffer, bytes)), (std::vector<std::string>{".", "..", "f.c"}));
    // Neither the VOB nor its listing was asked again.
    EXPECT_EQ(lookup_calls, lookups);
    EXPECT_EQ(readdir_calls, reads);
    obj_free(d);
}

TEST_F(Lookup, AnInvalidatedNameIsAskedForAgain) {
    obj_entry* d = located(dir);
    tbs_status_t st = -1;
    name_entry* nep = lookup_cm_name(d, nullptr, "f.c", &st);
    ASSERT_NE(nep, nullptr);
    lookup_nep_free(nep);
    const int calls = lookup_calls;
    lookup_invalidate(d, "f.c");
    nep = lookup_cm_name(d, nullptr, "f.c", &st);
    ASSERT_NE(nep, nullptr);
    lookup_nep_free(nep);
    // The check asks for a rise and not for an exact number, because the point is only that the
    // VOB is asked again and not how many calls one look-up takes.
    EXPECT_GT(lookup_calls, calls);
    obj_free(d);
}

TEST_F(Lookup, ANameInvalidatedByTheDirectoryOrItsElementIsAskedForAgain) {
    // The directory's version oid, and its element's oid (each cached version).
    for (uint32_t oid_number : {4u, 3u}) {
        SCOPED_TRACE(oid_number);
        obj_entry* d = located(dir);
        tbs_status_t st = -1;
        lookup_nep_free(lookup_cm_name(d, nullptr, "f.c", &st));
        const int calls = lookup_calls;
        // A second look-up without a new call proves that the name was cached. Only then can the
        // rise after the invalidation be put down to the invalidation.
        lookup_nep_free(lookup_cm_name(d, nullptr, "f.c", &st));
        EXPECT_EQ(lookup_calls, calls);
        const tbs_oid_t id = oid(oid_number);
        // Here the caller names the directory by oid alone. Oid 4 is the version that the name was
        // looked up in, while oid 3 is its element, from which the cached versions have to be
        // reached.
        lookup_invalidate_oid(vob, &id, "f.c");
        name_entry* nep = lookup_cm_name(d, nullptr, "f.c", &st);
        ASSERT_NE(nep, nullptr) << st;
        EXPECT_GT(lookup_calls, calls);
        lookup_nep_free(nep);
        obj_free(d);
    }
}

TEST_F(Lookup, FlushingADirectoryTakesItsNamesAndItsListing) {
    obj_entry* d = located(dir);
    view_fhandle_t fh{};
    makehandle(d, 0, &fh);
    tbs_status_t st = -1;
    // One name that exists and one that does not are cached, so the flush has to take a positive
    // and a negative entry from the directory's list.
    lookup_nep_free(lookup_cm_name(d, nullptr, "f.c", &st));
    lookup_nep_free(lookup_cm_name(d, nullptr, "none", &st));
    char buffer[512];
    uint32_t next = 0, bytes = 0;
    int eof = 0;
    ASSERT_EQ(ns_readdir(&fh, 0, sizeof buffer, &next, &bytes, &eof, buffer), 0);
    ASSERT_NE(d->readdir_list, nullptr);
    ASSERT_NE(d->name_list, nullptr);
    const uint32_t names_before = lookup_cache_stats.count;
    // The flush ends the test's use of d, and the pointer must not be touched afterwards. The
    // directory is looked for again by oid below.
    obj_flush(d);  // with the test's one reference
    EXPECT_EQ(readdir_cache_stats.count, 0u);
    // Only a drop is asked for, not zero, since the requirement covers the names looked up in this
    // directory and not entries that belong to others.
    EXPECT_LT(lookup_cache_stats.count, names_before);
    // Nothing left names the directory or was looked up in it.
    for (uint32_t n : {3u, 4u}) {
        const tbs_oid_t id = oid(n);
        obj_entry* left = obj_get_by_oid(vob, &id, 0);
        // Either object may be gone or still cached. If one is there, its name list must be empty,
        // and the reference just taken has to be given back.
        if (left != nullptr) {
            EXPECT_EQ(left->name_list, nullptr);
            obj_free(left);
        }
    }
}

TEST_F(Lookup, ParentsAndPaths) {
    obj_entry* f = located(file);
    char path[64];
    tbs_status_t st = -1;
    name_entry* nep = lookup_parent(f, path, sizeof path, 0, &st);
    ASSERT_NE(nep, nullptr) << st;
    EXPECT_EQ(nep->ver, f);
    EXPECT_STREQ(nep->name, "f.c");
    // The path runs from the VOB's root directory down to the object, without a leading slash.
    EXPECT_STREQ(path, "d/f.c");
    lookup_nep_free(nep);

    // A path that does not fit.
    char small[4];
    // "d/f.c" takes 6 bytes with its terminator and only 4 are offered. The walk must answer with
    // an error and no entry, so there is nothing to free.
    EXPECT_EQ(lookup_parent(f, small, sizeof small, 1, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_ENAMETOOLONG);

    // ".." of the file's directory is the root directory, whose own ".." is itself.
    obj_entry* d = located(dir);
    int flag = 0;
    obj_entry* up = lookup_dot_dot(d, 0, &flag, &st);
    ASSERT_NE(up, nullptr) << st;
    EXPECT_EQ(up->dbid, root);
    // The root directory comes back as its own parent with a further reference on the same object,
    // which is why top and up are both freed.
    obj_entry* top = lookup_dot_dot(up, 0, &flag, &st);
    EXPECT_EQ(top, up);
    obj_free(top);
    obj_free(up);

    uint32_t state = 0;
    obj_entry* r = lookup_root_ext(vob, 0, &flag, &state, &st);
    ASSERT_NE(r, nullptr) << st;
    EXPECT_EQ(r->dbid, root);
    obj_free(r);
    EXPECT_EQ(lookup_root_ext(vob, 3, &flag, &state, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_EINVAL);
    obj_free(d);
    obj_free(f);
}

TEST_F(Lookup, AWalkThatMeetsItsOwnDirectoryFails) {
    obj_entry* d = located(dir);
    // The flag marks a directory that a walk is passing through. Setting it by hand stands for a
    // cycle in the parent links, which must end in an error and not in an endless climb.
    d->flags |= OBJ_FLAG_PARENT_WALK;  // as in the middle of a walk through it
    char path[64];
    tbs_status_t st = -1;
    EXPECT_EQ(lookup_parent(d, path, sizeof path, 0, &st), nullptr);
    EXPECT_EQ(st, TBS_ST_DIR_NOT_SELECTED);
    // The test set the flag, so the test clears it. Left in place, it would make later walks
    // through this directory fail too.
    d->flags &= ~OBJ_FLAG_PARENT_WALK;
    obj_free(d);
}

// Without a view database: names of a directory of the test's own, looked up
// in the VOB (which has none of them) and cached as not found.
class Eviction : public ns_testing::NsCache {
protected:
    void SetUp() override {
        NsCache::SetUp();
        // Whatever name is asked for is answered as not found, so each new name becomes one
        // negative entry in dir and the tests can fill the cache without a stored version.
        prev_ = ns_testing::set_lookup_obj_for_test([this](const tbs_uuid_t*, uint32_t*, uint32_t*, const char*,
                                                           uint32_t*, uint32_t*, kesto_vstat_t*) -> tbs_status_t {
            ++calls;
            return KXA_ST_NOT_FOUND;
        });
        dir = make(10, 3, 10);
    }
    void TearDown() override {
        // The directory's reference has to go before the base class takes the caches down. The
        // count and the size are then checked apart, because an eviction that subtracted the wrong
        // number of bytes would leave the count right and the size wrong.
        obj_free(dir);
        ns_testing::set_lookup_obj_for_test(std::move(prev_));
        NsCache::TearDown();
        EXPECT_EQ(lookup_cache_stats.count, 0u);
        EXPECT_EQ(lookup_cache_stats.size, 0u);
    }
    // Returns the entry with one reference, which the caller gives back with lookup_nep_free.
    name_entry* get(const std::string& name) {
        tbs_status_t st = -1;
        name_entry* nep = lookup_cm_name(dir, nullptr, name.c_str(), &st);
        EXPECT_NE(nep, nullptr) << name;
        return nep;
    }
    // Room for exactly this many entries, provided that the names are three characters long, as
    // "n10" to "n49" are. With longer names fewer would fit, and the eviction counts expected
    // below would no longer hold.
    static uint32_t bytes_for(int entries) { return entries * (NAME_ENTRY_SIZE + 3); }

    obj_entry* dir = nullptr;
    int calls = 0;
    ns_testing::lookup_obj_fn prev_;
};

TEST_F(Eviction, HeldAndRecentlyUsedEntriesSurviveRandomTraffic) {
    ASSERT_EQ(lookup_cache_init(bytes_for(8)), 0);
    // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
    std::mt19937 rng(31);
    std::vector<name_entry*> held;
    for (int step = 0; step < 4000; ++step) {
        if (held.size() < 6 && rng() % 2 == 0) {
            // Forty names, n10 to n49, compete for room for eight. The same name may be drawn
            // while it is held, in which case held has the entry twice, with one reference for
            // each place.
            const std::string name = "n" + std::to_string(10 + rng() % 40);
            name_entry* nep = get(name);
            ASSERT_NE(nep, nullptr);
            EXPECT_EQ(nep->name, name);
            held.push_back(nep);
        } else if (!held.empty()) {
            const size_t i = rng() % held.size();
            lookup_nep_free(held[i]);
            held.erase(held.begin() + long(i));
        }
        // Every held entry is intact (a freed one would be caught by ASan).
        for (name_entry* nep : held) {
            ASSERT_GT(nep->ref_cnt, 0);
            ASSERT_EQ(nep->dir, dir);
            ASSERT_EQ(nep->name[0], 'n');
            ASSERT_NE(nep->state & VIEW_NAME_STATE_NOT_FOUND, 0u);
        }
    }
    EXPECT_GT(lookup_cache_stats.ejects, 0u);
    // The capacity is eight entries and at most six are held, so even if none of the held ones
    // could be counted against the capacity, fewer than 14 may remain.
    EXPECT_LT(lookup_cache_stats.count, 8u + 6u);
    for (name_entry* nep : held) {
        lookup_nep_free(nep);
    }
}

TEST_F(Eviction, AnEntryUsedSinceThePreviousPassIsKept) {
    ASSERT_EQ(lookup_cache_init(bytes_for(4)), 0);
    for (const char* name : {"n10", "n11", "n12", "n13"}) {
        lookup_nep_free(get(name));
    }
    // Every entry is marked: the pass clears the marks, then evicts one.
    lookup_nep_free(get("n14"));
    ASSERT_EQ(lookup_cache_stats.count, 4u);
    std::vector<std::string> old;
    // The survivors are found by walking the directory's list. Looking them up instead would mark
    // them as used and spoil the next step.
    for (name_entry* nep = dir->name_list; nep != nullptr; nep = nep->dir_next) {
        if (std::strcmp(nep->name, "n14") != 0) {
            old.push_back(nep->name);
        }
    }
    ASSERT_EQ(old.size(), 3u);
    // Use one of the unmarked survivors: the next pass must pass over it.
    {
        const uint32_t before = lookup_cache_stats.hits;
        tbs_status_t st = -1;
        name_entry* nep = lookup_cm_name(dir, nullptr, old[0].c_str(), &st);
        ASSERT_NE(nep, nullptr);
        EXPECT_EQ(lookup_cache_stats.hits, before + 1);
        lookup_nep_free(nep);
    }
    // At this point old[0] has been used since the last pass and the other two old names have not.
    // Making room for n15 must cost exactly one entry, and it has to be one of those two.
    const uint32_t ejects = lookup_cache_stats.ejects;
    lookup_nep_free(get("n15"));
    EXPECT_EQ(lookup_cache_stats.ejects, ejects + 1);
    // The touched entry and the newest one are both still cached.
    for (const std::string& name : {old[0], std::string("n14"), std::string("n15")}) {
        SCOPED_TRACE(name);
        const uint32_t before = lookup_cache_stats.hits;
        tbs_status_t st = -1;
        name_entry* nep = lookup_cm_name(dir, nullptr, name.c_str(), &st);
        ASSERT_NE(nep, nullptr);
        EXPECT_EQ(lookup_cache_stats.hits, before + 1);
        lookup_nep_free(nep);
    }
}

TEST_F(Eviction, AHeldEntryOutlivesAFullCache) {
    ASSERT_EQ(lookup_cache_init(bytes_for(2)), 0);
    name_entry* kept = get("n10");
    // Twenty-nine further names pass through a cache with room for two while n10 is held, so the
    // sweep meets the held entry again and again and must leave it.
    for (int i = 11; i < 40; ++i) {
        lookup_nep_free(get("n" + std::to_string(i)));
    }
    EXPECT_STREQ(kept->name, "n10");
    const uint32_t before = lookup_cache_stats.hits;
    tbs_status_t st = -1;
    name_entry* again = lookup_cm_name(dir, nullptr, "n10", &st);
    // The same pointer shows that the entry was never dropped and built anew. Each of the two
    // look-ups took a reference, so each is released.
    EXPECT_EQ(again, kept);
    EXPECT_EQ(lookup_cache_stats.hits, before + 1);
    lookup_nep_free(again);
    lookup_nep_free(kept);
}

}  // namespace
