// The overflow log: its layout, the page count a file has at its first
// touch, where a logged page goes, one image per page, the commit copy, and
// a log that would pass its 32-bit offsets.
#include <cstddef>
#include <cstdint>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dbengine/dbe_check.h"
#include "lib/dbengine/dbe_int.h"
#include "lib/dbengine/dio.h"
#include "lib/dbengine/test/dbe_test_util.h"

namespace {

using dbe_testing::expect_clean;
using dbe_testing::le16;
using dbe_testing::le32;
using dbe_testing::MemEngine;
using dbe_testing::r0_create;
using dbe_testing::r0_has;
using dbe_testing::r0_remove;
using dbe_testing::StderrCapture;

// many_files_schema(n): R0 in m0.dat with a keyed long field, further
// record types in m1.dat ..., the key file m.key last; 512-byte pages.
enum : int { kPage = 512 };

// What the log says about one file after o_flush.
struct logged_file {
    int32_t pages = 0;
    int32_t area = 0;
    int32_t pz_flag = 0;
    std::vector<uint32_t> bitmap;
    std::vector<std::pair<int32_t, uint32_t>> images;  // page, location
};

// Decodes one file's part of the log from raw bytes, independently of the engine's own reader. The
// log starts with a 6-byte header, then 1027 bytes per file (2 for the page size, 1025 for the
// path), then 16 bytes per file for the entries read here. With two files, the entry of file 1 is
// at 6 + 2054 + 16 = 2076.
logged_file read_logged(const std::vector<uint8_t>& log, int files, int file) {
    logged_file f;
    const size_t entry = 6 + 1027 * size_t(files) + 16 * size_t(file);
    f.pages = le32(log, entry);
    f.area = le32(log, entry + 4);
    f.pz_flag = le32(log, entry + 8);
    // Offset 0 lies in the header, so it can stand for a file that has no area; there is no bitmap
    // or index to read then.
    if (f.area == 0) {
        return f;
    }
    // An index page covers 256 data pages and a bitmap word covers 32 index pages, both rounded
    // up: 300 pages take 2 groups and 1 word.
    const int32_t groups = (f.pages + 255) / 256;
    const int32_t words = (groups + 31) / 32;
    for (int32_t w = 0; w < words; ++w) {
        f.bitmap.push_back(uint32_t(le32(log, size_t(f.area) + 4 * size_t(w))));
    }
    for (int32_t g = 0; g < groups; ++g) {
        // Bits count from the top of the word: group 0 is 0x80000000 and group 1 is 0x40000000.
        // The index page of a group whose bit is clear is skipped, not taken as a list of zeros.
        if (!(f.bitmap[size_t(g / 32)] & (1u << (31 - g % 32)))) {
            continue;
        }
        // The area holds the bitmap words first, then one 1024-byte index page per group,
        // including groups that are not in use, so the position follows from the group number
        // alone.
        const size_t index = size_t(f.area) + 4 * size_t(words) + 1024 * size_t(g);
        for (int k = 0; k < 256; ++k) {
            const uint32_t location = uint32_t(le32(log, index + 4 * size_t(k)));
            if (location != 0) {
                // Page numbers start at 1, since page zero has its own place in the area: group 1,
                // entry 0 is page 257.
                f.images.emplace_back(256 * g + k + 1, location);
            }
        }
    }
    return f;
}

class DbeOvfl : public MemEngine {
protected:
    // Creates the database afresh. The working directory must be set before the open, and d_init
    // must follow it to initialize the files.
    void open_db(int files = 2, const std::string& wdir = "") {
        files_ = files;
        wdir_ = wdir;
        if (!wdir.empty()) {
            ASSERT_EQ(d_dbwdir(wdir.c_str(), nullptr), DB_OKAY);
        }
        put_dictionary("mdb", dbe_testing::many_files_schema(files), wdir);
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
        ASSERT_EQ(d_init(nullptr, CURR_DB), DB_OKAY);
    }
    // Closes and opens again, so that the checks after it see what the commit left in the files
    // and not what the cache held.
    void reopen() {
        ASSERT_EQ(d_close(nullptr), DB_OKAY);
        ASSERT_EQ(d_open("mdb", "o", nullptr), DB_OKAY);
    }
    std::vector<uint8_t> log() { return mem_.bytes(wdir_ + "recdb.log"); }
    static db_task_ctx* ctx() { return dbe_task(); }
    // Record slots per page of file 0, which the tests use to turn a wanted page count into a next
    // free slot.
    int slots() const { return dbe_task()->files[0].slots; }

    int files_ = 2;
    std::string wdir_;
};

struct layout_case {
    int files;
    const char* wdir;
    // File offsets in the log: where the 16-byte entries start, and where the first file area may
    // go.
    uint32_t entries_at, first_area;
};

// GoogleTest finds this by its name and uses it to print the parameter in place of the raw bytes
// of the struct.
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.files << " files"; }

class DbeOvflLayout : public DbeOvfl, public ::testing::WithParamInterface<layout_case> {};

TEST_P(DbeOvflLayout, HeaderAndOffsetsFollowTheFileCount) {
    const layout_case& c = GetParam();
    open_db(c.files, c.wdir);
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    EXPECT_EQ(ctx()->ovfl.entries_at, c.entries_at);
    EXPECT_EQ(ctx()->ovfl.first_area, c.first_area);
    EXPECT_EQ(ctx()->ovfl.alloc_end, c.first_area);
    const std::vector<uint8_t> b = log();
    // Beginning a transaction writes the header and the paths only. The log ends where the entries
    // will go, although the space for them is already left out of the allocation.
    ASSERT_EQ(b.size(), c.entries_at);
    EXPECT_EQ(le16(b, 0), c.files);
    EXPECT_EQ(le32(b, 2), 0);
    // Paths without the working directory, NUL-padded to 1025 bytes.
    for (int f = 0; f < c.files; ++f) {
        const size_t at = 6 + 1027 * size_t(f);
        EXPECT_EQ(le16(b, at), kPage);
        // Built from a plain pointer, the string ends at the first NUL, so this relies on the
        // padding after the path.
        const std::string path(reinterpret_cast<const char*>(&b[at + 2]));
        EXPECT_EQ(path, f + 1 == c.files ? "m.key" : "m" + std::to_string(f) + ".dat");
    }
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
}

// Two files: 6 + 2 x 1027 = 2060, plus 2 x 16 = 2092. Three files: 6 + 3 x 1027 = 3087, plus 3 x
// 16 = 3135.
INSTANTIATE_TEST_SUITE_P(Files, DbeOvflLayout,
                         ::testing::Values(layout_case{2, "", 2060, 2092}, layout_case{3, "w/", 3087, 3135}),
                         [](const ::testing::TestParamInfo<layout_case>& info) {
                             return "Files" + std::to_string(info.param.files);
                         });

TEST_F(DbeOvfl, PageCountIsTakenAtTheFirstTouch) {
    open_db();
    const int s = slots();
    // The case 2 + 2 * s + 3 has slot 2s + 4 as its last used one, which is still on page 3 only
    // if a page holds at least 4 slots.
    ASSERT_GT(s, 3);
    // For a data file the count is the page of the last used slot, next - 1, and at least 1: with
    // next = 2 + 299 * s, slot 299s + 1 is the first on page 300. For a key file it is next - 1
    // itself, so 40 gives 39.
    const struct {
        int file;
        int32_t next;
        int32_t pages;
    } cases[] = {
        {0, 1, 1},                           // an empty data file
        {0, 2, 1},   {0, 2 + 2 * s + 3, 3},  // three pages in use
        {1, 2, 1},                           // a key file with its root only
        {1, 40, 39}, {0, 2 + 299 * s, 300},  // two groups: one bitmap word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        int32_t next = 0;
        ASSERT_EQ(dio_pznext(c.file, &next), DB_OKAY);
        // Moving the counter imitates a file of the wanted size without storing any records.
        ctx()->pz[size_t(c.file)].next = c.next;
        const uint32_t before = ctx()->ovfl.alloc_end;
        ASSERT_EQ(o_fileinit(c.file), DB_OKAY);
        EXPECT_EQ(o_pagecount(c.file), c.pages);
        const uint32_t groups = uint32_t(c.pages + 255) / 256;
        // The area is one index page per group, the bitmap words and 20 bytes for page zero: 1048
        // bytes for up to 256 pages, and 2048 + 4 + 20 = 2072 for 300.
        EXPECT_EQ(ctx()->ovfl.alloc_end - before, 1024 * groups + 4 * ((groups + 31) / 32) + 20);
        EXPECT_EQ(ctx()->ovfl.files[size_t(c.file)].area, before);
        // The real value goes back before the abort, so that the invented one does not reach later
        // cases.
        ctx()->pz[size_t(c.file)].next = next;
        ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
    }
}

TEST_F(DbeOvfl, PageWrittenTwiceKeepsOneImageAndPageZeroGoesToItsArea) {
    open_db();
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(1), DB_OKAY);
    // Inside a transaction, flushing the cache sends the changed page to the log, which gives it a
    // location there.
    ASSERT_EQ(dio_flush(), DB_OKAY);
    const uint32_t end = ctx()->ovfl.alloc_end;
    int32_t first = 0;
    ASSERT_EQ(o_find(0, 1, &first), DB_OKAY);
    ASSERT_NE(first, 0);
    ASSERT_EQ(r0_create(2), DB_OKAY);
    ASSERT_EQ(dio_flush(), DB_OKAY);
    int32_t second = 0;
    ASSERT_EQ(o_find(0, 1, &second), DB_OKAY);
    // The second write of the page goes over its first image, so neither the location nor the end
    // of the allocation moves.
    EXPECT_EQ(second, first);
    EXPECT_EQ(ctx()->ovfl.alloc_end, end);
    // Brings the index, bitmap and entries into the log file; read_logged depends on it.
    ASSERT_EQ(o_flush(), DB_OKAY);

    const std::vector<uint8_t> b = log();
    const logged_file data = read_logged(b, 2, 0);
    const logged_file key = read_logged(b, 2, 1);
    EXPECT_EQ(data.pages, 1);
    EXPECT_EQ(data.area, 2092);
    EXPECT_EQ(key.area, 2092 + 1024 + 4 + 20);
    ASSERT_EQ(data.images.size(), 1u);
    EXPECT_EQ(data.images[0], std::make_pair(int32_t(1), uint32_t(first)));
    ASSERT_EQ(key.images.size(), 1u);
    // Both areas were reserved before the first image: the key file's starts at 2092 + 1048 =
    // 3140, and 3140 + 1048 + 2 x 512 puts the end at 5212.
    EXPECT_EQ(end, uint32_t(key.area) + 1048 + 2 * kPage);
    // Page zero of the data file, with its next free slot, after the index.
    EXPECT_EQ(data.pz_flag, 1);
    // The copy of page zero starts at 2092 + 4 + 1024 = 3120, with the next free slot 4 bytes into
    // it, at 3124.
    EXPECT_EQ(le32(b, size_t(data.area) + 4 + 1024 + 4), ctx()->pz[0].next);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    reopen();
    EXPECT_TRUE(r0_has(1));
    EXPECT_TRUE(r0_has(2));
    expect_clean();
}

TEST_F(DbeOvfl, PageBeyondTheFilesLengthGoesStraightToTheFile) {
    open_db();
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    // One record more than a page has slots, which forces a second page.
    for (int32_t v = 0; v <= slots(); ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY);
    }
    ASSERT_EQ(dio_flush(), DB_OKAY);
    // The count was taken at the first touch, when the file was empty, and does not grow with the
    // transaction.
    EXPECT_EQ(o_pagecount(0), 1);
    int32_t location = 0;
    ASSERT_EQ(o_find(0, 1, &location), DB_OKAY);
    EXPECT_NE(location, 0);
    ASSERT_EQ(o_find(0, 2, &location), DB_OKAY);
    // Location 0 means that the page has no image in the log.
    EXPECT_EQ(location, 0);
    // Page 2 is in the data file already, holding the last record.
    const std::vector<uint8_t> d = mem_.bytes("m0.dat");
    ASSERT_GE(d.size(), size_t(3 * kPage));
    ASSERT_EQ(o_flush(), DB_OKAY);
    const logged_file data = read_logged(log(), 2, 0);
    ASSERT_EQ(data.images.size(), 1u);
    EXPECT_EQ(data.images[0].first, 1);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    reopen();
    for (int32_t v = 0; v <= slots(); ++v) {
        EXPECT_TRUE(r0_has(v)) << v;
    }
    expect_clean();
}

TEST_F(DbeOvfl, Page257HasTheIndexPageOfGroup1AndTheCopyPutsItInPlace) {
    open_db();
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    int32_t next = 0;
    ASSERT_EQ(dio_pznext(0, &next), DB_OKAY);
    // The last used slot becomes 300s + 1, on page 301, so the file has two groups and page 257 is
    // the first of the second one.
    ctx()->pz[0].next = 2 + 300 * slots();
    ASSERT_EQ(o_fileinit(0), DB_OKAY);
    int i = -1;
    ASSERT_EQ(dio_findpg(0, 257, dio_kind::db, &i), DB_OKAY);
    dio_entry& e = dio_g.db->e[size_t(i)];
    // The first 4 bytes are left out because they hold the stamp, which is filled in when the page
    // is written. The pattern wraps at 256, so byte 300 holds 44.
    for (int b = 4; b < kPage; ++b) {
        e.buf[size_t(b)] = uint8_t(b);
    }
    // Starts as true, so the check below shows that o_write itself cleared it.
    bool to_file = true;
    ASSERT_EQ(o_write(i, &to_file), DB_OKAY);
    EXPECT_FALSE(to_file);
    ASSERT_EQ(ctx()->ovfl.files[0].bitmap.size(), 1u);
    EXPECT_EQ(ctx()->ovfl.files[0].bitmap[0], 1u << 30);
    ASSERT_EQ(o_flush(), DB_OKAY);
    const logged_file data = read_logged(log(), 2, 0);
    ASSERT_EQ(data.bitmap.size(), 1u);
    EXPECT_EQ(data.bitmap[0], 0x40000000u);
    ASSERT_EQ(data.images.size(), 1u);
    EXPECT_EQ(data.images[0].first, 257);
    EXPECT_EQ(data.images[0].second, uint32_t(e.ovfl));

    // Not cached any more: the copy reads the image from the log and writes
    // it at 257 x 512, stamped.
    ASSERT_EQ(dio_clear_file(0), DB_OKAY);
    ASSERT_EQ(O_update(), DB_OKAY);
    const std::vector<uint8_t> d = mem_.bytes("m0.dat");
    // Page 257 starts at byte 131584 and ends at 132096, so the copy has to lengthen the file.
    ASSERT_GE(d.size(), size_t(258 * kPage));
    for (int b = 4; b < kPage; ++b) {
        ASSERT_EQ(d[257 * size_t(kPage) + size_t(b)], uint8_t(b)) << b;
    }
    EXPECT_NE(le32(d, 257 * size_t(kPage)), 0);
    ctx()->pz[0].next = next;
    ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
}

TEST_F(DbeOvfl, LargeTransactionLogsEachPageOnceAndCommits) {
    // Eight cached pages are far fewer than the transactions touch, which forces pages out before
    // the commit.
    ASSERT_EQ(d_setpages(8, 2), DB_OKAY);
    open_db();
    ASSERT_EQ(d_trbegin("fill", nullptr), DB_OKAY);
    for (int32_t v = 0; v < 2000; ++v) {
        ASSERT_EQ(r0_create(v), DB_OKAY) << v;
    }
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    // Two passes over every page: the cache holds 8, so pages leave it for
    // the log, come back from it and leave again.
    ASSERT_EQ(d_trbegin("empty", nullptr), DB_OKAY);
    // The first pass removes the even records and the second the odd ones, so a page holding both
    // kinds is changed again long after it first left the cache.
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t v = pass; v < 2000; v += 2) {
            ASSERT_EQ(r0_remove(v), DB_OKAY) << v;
        }
    }
    EXPECT_TRUE(dio_g.ov_in_use);
    ASSERT_EQ(dio_flush(), DB_OKAY);
    ASSERT_EQ(o_flush(), DB_OKAY);
    const std::vector<uint8_t> b = log();
    std::set<uint32_t> locations;
    size_t images = 0;
    uint32_t areas = 0;
    for (int f = 0; f < 2; ++f) {
        const logged_file lf = read_logged(b, 2, f);
        const uint32_t groups = uint32_t(lf.pages + 255) / 256;
        // The same size rule as for a single file; a file without an area adds nothing.
        areas += lf.area == 0 ? 0 : 1024 * groups + 4 * ((groups + 31) / 32) + 20;
        for (const auto& [page, location] : lf.images) {
            EXPECT_LE(page, lf.pages);
            locations.insert(location);
            ++images;
        }
    }
    // No two images share a location.
    EXPECT_EQ(locations.size(), images);
    // The end is accounted for to the byte. A page logged again at a new location would push it
    // past this sum, although the index would still show one image.
    EXPECT_EQ(ctx()->ovfl.alloc_end, 2092 + areas + images * kPage);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    reopen();
    for (int32_t v : {0, 1, 999, 1999}) {
        EXPECT_FALSE(r0_has(v)) << v;
    }
    expect_clean();
}

// A transaction whose log would pass 2^31 bytes fails cleanly at the area of
// a file's first touch or at a page image, stays abortable, and the next
// transaction starts from the first area again.
TEST_F(DbeOvfl, LogPastItsOffsetsFailsTheTransactionCleanly) {
    open_db();
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(1), DB_OKAY);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    // The two rounds differ in what meets the limit: the area reserved when a file is first
    // touched, or the first page image once the areas exist.
    for (const bool at_area : {true, false}) {
        SCOPED_TRACE(at_area);
        StderrCapture quiet;
        ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
        if (at_area) {
            // Leaves 100 bytes, too few for an area of at least 1048. Moving the counter avoids
            // writing 2 GiB to get there.
            ctx()->ovfl.alloc_end = uint32_t(DBE_OV_MAX_END - 100);
            EXPECT_EQ(r0_create(2), DB_E_NO_SPACE);
        } else {
            ASSERT_EQ(r0_create(2), DB_OKAY);
            // The create above has reserved the areas already, so the failure comes when the
            // commit writes its pages: an image needs 512 bytes and 100 are left.
            ctx()->ovfl.alloc_end = uint32_t(DBE_OV_MAX_END - 100);
            EXPECT_EQ(d_trend(nullptr), DB_E_NO_SPACE);
            // A failed d_trend does not end the transaction; the caller still has to abort it.
            EXPECT_TRUE(ctx()->in_transaction());
        }
        // A write anywhere near the moved offset would have stretched the log to about 2 GiB, so a
        // small file shows that the limit is checked before writing.
        EXPECT_LT(mem_.bytes("recdb.log").size(), size_t(1) << 20);
        ASSERT_EQ(d_trabort(nullptr), DB_OKAY);
        EXPECT_EQ(ctx()->ovfl.alloc_end, 2092u);
    }
    ASSERT_EQ(d_trbegin("tid", nullptr), DB_OKAY);
    ASSERT_EQ(r0_create(3), DB_OKAY);
    ASSERT_EQ(d_trend(nullptr), DB_OKAY);
    reopen();
    EXPECT_TRUE(r0_has(1));
    // Record 2 was tried in both rounds, and neither abort may leave it behind.
    EXPECT_FALSE(r0_has(2));
    EXPECT_TRUE(r0_has(3));
    expect_clean();
}

}  // namespace
