// The directory-read cache and the driver's directory reads: the merged
// listing of the VOB and the view, twins listed once or both, the record
// sizes at the edge of the buffer, resumption by cookie, history mode,
// eviction, and the view database's links reaching a cached listing.
#include "lib/ns/cache/ns_readdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_lookup.h"
#include "lib/ns/cache/test/ns_name_test_util.h"

namespace {

class Readdir : public ns_testing::NameDb {
protected:
    void SetUp() override {
        NameDb::SetUp();
        ASSERT_NE(add(dir, "g.c", 7, 8, 6), 0u);
        d = located(dir);
        makehandle(d, 0, &fh);
    }
    void TearDown() override {
        obj_free(d);
        NameDb::TearDown();
    }
    std::vector<Dirent> read(uint32_t cookie, uint32_t len = sizeof buffer, tbs_status_t want_status = 0) {
        uint32_t next = 0, bytes = 0;
        int eof = 0;
        EXPECT_EQ(ns_readdir(&fh, cookie, len, &next, &bytes, &eof, buffer), want_status);
        return parse(buffer, bytes);
    }
    std::vector<Dirent> read_ext(uint32_t cookie, const char* name = "", uint32_t want = 0,
                                 uint32_t len = sizeof buffer, tbs_status_t want_status = 0, int* eof = nullptr) {
        uint32_t next = 0, bytes = 0;
        int end = 0;
        EXPECT_EQ(ns_readdir_ext(&fh, cookie, name, want, len, &next, &bytes, &end, buffer), want_status);
        if (eof != nullptr) {
            *eof = end;
        }
        return parse_ext(buffer, bytes);
    }

    obj_entry* d = nullptr;
    view_fhandle_t fh{};
    char buffer[2048];
};

TEST_F(Readdir, AListingMergesTheVobAndTheView) {
    const uint32_t mine = create_file(d, "mine.txt", 50);
    const auto list = read(0);
    ASSERT_EQ(names(list), (std::vector<std::string>{".", "..", "f.c", "g.c", "mine.txt"}));
    EXPECT_EQ(list[0].fileid, dir);
    EXPECT_EQ(list[0].cookie, 1u);
    EXPECT_EQ(list[1].fileid, root);
    EXPECT_EQ(list[1].cookie, 2u);
    EXPECT_EQ(list[2].fileid, elem_of(file));
    EXPECT_EQ(list[4].fileid, mine);
    EXPECT_GE(list[4].cookie, READDIR_VIEW_COOKIE_BASE);
    // Read once, then served from memory.
    const int reads = readdir_calls;
    read(0);
    EXPECT_EQ(readdir_calls, reads);
    EXPECT_GE(readdir_cache_stats.hits, 1u);
}

TEST_F(Readdir, ATwinIsListedOnceByTheDriverReadAndTwiceWithDetails) {
    const uint32_t mine = create_file(d, "f.c", 50);
    const auto list = read(0);
    // The view's object is the visible one, in its place among the
    // view-private names after the VOB's.
    ASSERT_EQ(names(list), (std::vector<std::string>{".", "..", "g.c", "f.c"}));
    EXPECT_EQ(list[3].fileid, mine);

    const auto ext = read_ext(0, "", 1);
    ASSERT_EQ(names(ext), (std::vector<std::string>{".", "..", "f.c", "g.c", "f.c"}));
    // The record carries the eclipsed mark (0x2) of the VOB's name; the
    // visible mark 0x8000 lies outside the bits a record carries.
    EXPECT_EQ(ext[2].fileid, elem_of(file));
    EXPECT_NE(ext[2].flags & 0x2, 0u);
    EXPECT_EQ(ext[4].fileid, mine);
    EXPECT_EQ(ext[4].flags & 0x2, 0u);
    EXPECT_NE(ext[4].flags & VIEW_NAME_STATE_FROM_VIEW, 0u);
    EXPECT_EQ(ext[3].flags & 0x8, 0u);
}

TEST_F(Readdir, RecordsAtTheEdgeOfTheBuffer) {
    read_ext(0, "", 0, 59, TBS_ST_EINVAL);
    int eof = 1;
    auto ext = read_ext(0, "", 0, 60, 0, &eof);
    EXPECT_EQ(names(ext), (std::vector<std::string>{"."}));
    EXPECT_EQ(eof, 0);
    ext = read_ext(0, "", 0, 124, 0, &eof);
    EXPECT_EQ(names(ext), (std::vector<std::string>{".", ".."}));

    read(0, 15, TBS_ST_EINVAL);
    EXPECT_EQ(names(read(0, 16)), (std::vector<std::string>{"."}));
    EXPECT_EQ(names(read(0, 32)), (std::vector<std::string>{".", ".."}));
}

TEST_F(Readdir, ReadingResumesAtTheCookie) {
    auto list = read(2);
    ASSERT_EQ(names(list), (std::vector<std::string>{"f.c", "g.c"}));
    EXPECT_EQ(names(read(list[0].cookie)), (std::vector<std::string>{"g.c"}));
    EXPECT_EQ(names(read(1)), (std::vector<std::string>{"..", "f.c", "g.c"}));
    int eof = 0;
    EXPECT_EQ(names(read_ext(2, "", 0, sizeof buffer, 0, &eof)), (std::vector<std::string>{"f.c", "g.c"}));
    EXPECT_EQ(eof, 1);
    // Past the last entry: nothing, and the end.
    EXPECT_TRUE(read(list[1].cookie).empty());
    // A name filter.
    EXPECT_EQ(names(read_ext(0, "g.c")), (std::vector<std::string>{"g.c"}));
    EXPECT_EQ(names(read_ext(0, "..")), (std::vector<std::string>{".."}));
}

TEST_F(Readdir, HistoryModeListsNoViewPrivateName) {
    create_file(d, "mine.txt", 50);
    view_fhandle_t hm_fh{};
    makehandle(d, 1, &hm_fh);
    uint32_t next = 0, bytes = 0;
    int eof = 0;
    ASSERT_EQ(ns_readdir(&hm_fh, 2, sizeof buffer, &next, &bytes, &eof, buffer), 0);
    EXPECT_EQ(names(parse(buffer, bytes)), (std::vector<std::string>{"f.c", "g.c"}));
    EXPECT_EQ(eof, 1);
    ASSERT_EQ(ns_readdir_ext(&hm_fh, 2, "", 0, sizeof buffer, &next, &bytes, &eof, buffer), 0);
    const auto ext = parse_ext(buffer, bytes);
    EXPECT_EQ(names(ext), (std::vector<std::string>{"f.c", "g.c"}));
    for (const Dirent& e : ext) {
        EXPECT_EQ(e.flags, 0u);  // no state bits in history mode
    }
    EXPECT_EQ(names(read(2)), (std::vector<std::string>{"f.c", "g.c", "mine.txt"}));
}

TEST_F(Readdir, AListingOverTheCapacityIsReturnedAndOlderOnesGo) {
    const uint32_t sub = add(dir, "sub", 9, 10, VOB_MTYPE_DIR_VERSION);
    ASSERT_NE(sub, 0u);
    obj_entry* s = located(sub);
    view_fhandle_t sub_fh{};
    makehandle(s, 0, &sub_fh);
    uint32_t next = 0, bytes = 0;
    int eof = 0;
    ASSERT_EQ(ns_readdir(&sub_fh, 0, sizeof buffer, &next, &bytes, &eof, buffer), 0);
    ASSERT_NE(s->readdir_list, nullptr);
    readdir_max = 40;  // less than one listing
    EXPECT_EQ(names(read(2)), (std::vector<std::string>{"f.c", "g.c", "sub"}));
    EXPECT_EQ(s->readdir_list, nullptr);
    EXPECT_NE(d->readdir_list, nullptr);
    EXPECT_GE(readdir_cache_stats.ejects, 1u);
    obj_free(s);
}

TEST_F(Readdir, AViewPrivateRemovalBesideAVobNameMarksTheViewHalfIncomplete) {
    create_file(d, "f.c", 50);
    EXPECT_EQ(read(2).size(), 2u);
    const int reads = readdir_calls;
    ASSERT_EQ(kesto_db_unlink(nullptr, d, "f.c", 0), 0);
    const auto list = read(2);
    ASSERT_EQ(names(list), (std::vector<std::string>{"f.c", "g.c"}));
    EXPECT_EQ(list[0].fileid, elem_of(file));  // the VOB's name again
    EXPECT_EQ(readdir_calls, reads);           // the VOB half was kept
}

// A view-private object deleted from the view database leaves its name in
// the cached listing. The detailed read looks the name up, finds the object
// stale and unlinks the name, which takes the entry out of the listing under
// the read: it starts again without it rather than use the entry.
TEST_F(Readdir, AnEntryTheDetailedReadUnlinksUnderItsWalkIsNotUsedAgain) {
    const uint32_t mine = create_file(d, "mine.txt", 50);
    create_file(d, "zz.txt", 51);
    ASSERT_EQ(names(read_ext(0, "", 1)), (std::vector<std::string>{".", "..", "f.c", "g.c", "mine.txt", "zz.txt"}));
    ASSERT_EQ(kesto_db_delete(located(mine)), 0);
    int eof = 0;
    const auto ext = read_ext(0, "", 1, sizeof buffer, 0, &eof);
    EXPECT_EQ(names(ext), (std::vector<std::string>{".", "..", "f.c", "g.c", "zz.txt"}));
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(names(read(0)), (std::vector<std::string>{".", "..", "f.c", "g.c", "zz.txt"}));
}

TEST_F(Readdir, TheNameOfAnObjectInItsDirectory) {
    obj_entry* f = located(file);
    obj_entry* elem = obj_2elem(f);
    char name[16];
    EXPECT_EQ(ns_readdir_get_parent_name(d, elem, sizeof name, name), 0);
    EXPECT_STREQ(name, "f.c");
    EXPECT_EQ(ns_readdir_get_parent_name(d, elem, 3, name), TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(ns_readdir_get_parent_name(d, d, sizeof name, name), TBS_ST_NOT_FOUND);
    read(0);  // now from the cached listing
    EXPECT_EQ(ns_readdir_get_parent_name(d, elem, sizeof name, name), 0);
    EXPECT_STREQ(name, "f.c");
    obj_free(f);
}

}  // namespace
