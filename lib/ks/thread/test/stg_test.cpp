// Heap wrappers and memory areas: the chunk rules, the checking mode's
// reports and blocks that cross a change of the checking mode.
#include "lib/ks/thread/stg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "testing/message_capture.h"

namespace {

using Capture = orvel_testing::MessageCapture;

// Pads to at least eight uppercase digits, because the tests compare the result with addresses
// printed in library messages. A null pointer becomes 0x00000000, which the trace test expects for
// stg_free(nullptr).
std::string hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// What stg_dump_area says about an area.
struct AreaView {
    // These hold the figures of the area line. As the growth tests show, des sums chunk sizes
    // before they are rounded up to 8: three chunks of 104 made from a base of 100 give 300, not
    // 312.
    unsigned long allocd = 0, used = 0, first = 0, base = 0, des = 0;
    int chunks = 0;
    double gf = 0;
    std::vector<unsigned long> sizes;  // newest first
    // Runs parallel to sizes and data, so one index describes the same chunk in all three.
    std::vector<unsigned long> used_of;
    std::vector<uintptr_t> data;
};

// Reads an area's state by capturing the text of stg_dump_area and scanning it line by line, so
// the dump format is part of what the tests depend on. If the wording of the dump changes, the
// scans stop matching and the view keeps its zero defaults.
AreaView view(stg_area_t area) {
    Capture cap;
    stg_dump_area(area);
    AreaView v;
    std::istringstream in(cap.text());
    std::string line;
    while (std::getline(in, line)) {
        const char* s = std::strstr(line.c_str(), "(stg)");
        if (!s) continue;
        unsigned long a, size, used, data, prev;
        // Eight conversions must succeed: the address, which is dropped, and the seven figures. A
        // chunk line fails at the literal word "area" before anything is stored, and so falls
        // through to the next scan.
        if (std::sscanf(s, "(stg) area 0x%lX: allocd=%lu used=%lu #chks=%d 1st=%lu base=%lu des=%lu gf=%lf", &a,
                        &v.allocd, &v.used, &v.chunks, &v.first, &v.base, &v.des, &v.gf) == 8)
            continue;
        // The number printed as avail goes into used_of, since it counts bytes taken: an emptied
        // 64-byte chunk is expected to show 0 there, not 64.
        if (std::sscanf(s, "(stg)   chunk 0x%lX: size=%lu avail=%lu data=0x%lX prev=0x%lX", &a, &size, &used, &data,
                        &prev) == 5) {
            v.sizes.push_back(size);
            v.used_of.push_back(used);
            v.data.push_back(data);
        }
    }
    return v;
}

// Each case starts outside checking mode and leaves it so.
class StgTest : public ::testing::Test {
protected:
    // The subsystem is set again for each case because one test switches it to another name.
    // Without this, later cases would raise the verbosity and still not enter checking mode.
    void SetUp() override {
        imsg_set_trace_subsys("ks/stg");
        imsg_set_trace_verbosity(0);
    }
    // Runs even when an ASSERT leaves a test early, so a failed case does not pass its checking
    // mode on to the next one.
    void TearDown() override { imsg_set_trace_verbosity(0); }
    // Checking depends on both the subsystem chosen in SetUp and this level: 0 turns it off, 1
    // checks bytes as they are handed out or freed, 2 also looks at the rest of a chunk, and 4 and
    // 5 add trace lines.
    static void checking(int level) { imsg_set_trace_verbosity(level); }
};

TEST_F(StgTest, ZeroSizesGiveOneUsableByte) {
    // Both modes are run because a checked block has a different layout from a plain one, yet
    // callers must see the same results for size 0.
    for (int level : {0, 1}) {
        checking(level);
        auto* p = static_cast<char*>(stg_malloc(0));
        ASSERT_NE(p, nullptr);
        p[0] = 'a';
        auto* q = static_cast<char*>(stg_realloc(p, 0));
        ASSERT_NE(q, nullptr);  // size 0 keeps a block, it does not free
        EXPECT_EQ(q[0], 'a');
        stg_free(q);
        stg_free(nullptr);
    }
}

TEST_F(StgTest, StrdupCopiesAndReallocKeepsContents) {
    char* s = stg_strdup("hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    s = static_cast<char*>(stg_realloc(s, 4096));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    stg_free(s);
    auto* p = static_cast<char*>(stg_realloc(nullptr, 3));  // null allocates
    ASSERT_NE(p, nullptr);
    stg_free(p);
}

TEST_F(StgTest, ExhaustionPrintsAndSetsEnomem) {
    // The message and ENOMEM are expected at level 0 too, so the report of exhaustion is not tied
    // to tracing.
    for (int level : {0, 1}) {
        checking(level);
        Capture cap;
        errno = 0;
        EXPECT_EQ(stg_malloc(SIZE_MAX), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_NE(cap.text().find("No more memory available.\n"), std::string::npos);

        char* p = stg_strdup("kept");
        // Cleared again so that the next check sees a value set by the realloc and not the one
        // left by the failed malloc.
        errno = 0;
        EXPECT_EQ(stg_realloc(p, SIZE_MAX - 4), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_STREQ(p, "kept");  // a failed realloc leaves the block valid
        stg_free(p);

        stg_area_t area = stg_create_area(64);
        ASSERT_NE(area, STG_AREA_NULL);
        // A size this close to the limit wraps when rounded up to 8: SIZE_MAX - 2 plus 7 becomes
        // 4, which rounds down to 0. An allocator that did not test for this would treat the call
        // as a request for nothing and succeed.
        EXPECT_EQ(stg_alloc(area, SIZE_MAX - 2), nullptr);
        EXPECT_EQ(view(area).chunks, 0);  // the area is unchanged
        stg_delete_area(&area);
    }
}

// ---- Chunk rules ----

struct ChunkCase {
    // Also used as the suffix of the generated test name, so it must be unique in the list and
    // hold only characters that GoogleTest accepts there.
    const char* name;
    size_t first;
    size_t request;
    // Expected size of the single chunk that exists after one request.
    unsigned long chunk;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures;
// otherwise it would show the raw bytes of the struct.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkRuleTest : public StgTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkRuleTest, FirstChunkSize) {
    const ChunkCase& c = GetParam();
    stg_area_t area = stg_create_area(c.first);
    ASSERT_NE(area, STG_AREA_NULL);
    ASSERT_NE(stg_alloc(area, c.request), nullptr);
    AreaView v = view(area);
    ASSERT_EQ(v.chunks, 1);
    EXPECT_EQ(v.sizes[0], c.chunk);
    // The area counts rounded requests, so a request of 57 adds 64 to used.
    EXPECT_EQ(v.used, (c.request + 7) / 8 * 8);
    stg_delete_area(&area);
    EXPECT_EQ(area, STG_AREA_NULL);
}

// The base is first limited to 102400. If the request, rounded up to 8, is above seven tenths of
// that base, the chunk is base plus request; otherwise it is the base, and the result is rounded
// up to 8. For CapThenSevenTenths, 500000 is cut to 102400, and 80000 is above 71680, so the chunk
// is 182400. With a base of 0 any nonzero request is above the limit, so 5 gives a chunk of 8.
INSTANTIATE_TEST_SUITE_P(Rules, ChunkRuleTest,
                         ::testing::Values(ChunkCase{"Fits", 1024, 100, 1024},
                                           ChunkCase{"AtSevenTenths", 80, 56, 80},      // 56 is not above 56.0
                                           ChunkCase{"AboveSevenTenths", 80, 57, 144},  // base + request rounded to 64
                                           ChunkCase{"RoundedRequestDecides", 1000, 697, 1704},  // 704 > 700
                                           ChunkCase{"LargeRequest", 1024, 100000, 101024},
                                           ChunkCase{"CapAtFirst", 200000, 8, 102400},
                                           ChunkCase{"CapExactly", 102400, 8, 102400},
                                           ChunkCase{"CapThenSevenTenths", 500000, 80000, 182400},
                                           ChunkCase{"SizeZero", 0, 5, 8}, ChunkCase{"UnevenBase", 1001, 8, 1008}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StgTest, SizeZeroAreaMakesChunksOfTheRequest) {
    stg_area_t area = stg_create_area(0);
    ASSERT_NE(stg_alloc(area, 20), nullptr);
    ASSERT_NE(stg_alloc(area, 3), nullptr);
    AreaView v = view(area);
    // 20 is rounded to 24 and fills its chunk exactly, so the request for 3 needs a second chunk,
    // of 8. The newest comes first.
    EXPECT_EQ(v.sizes, (std::vector<unsigned long>{8, 24}));
    stg_delete_area(&area);
}

TEST_F(StgTest, GrowthDoublesTheNewestChunkUpToTheCap) {
    stg_area_t area = stg_create_area(1000);
    stg_set_growth(area, 2.0);
    // 504 stays below 700, seven tenths of the first size, so no chunk is enlarged for a request
    // and only growth sets the sizes. The first seven chunks hold 1, 3, 7, 15, 31, 63 and 126
    // blocks, 246 together, and a chunk of 102400 holds 203. Block 450 therefore opens the ninth
    // chunk, and 500 requests are enough to see the cap twice.
    for (int i = 0; i < 500; ++i) ASSERT_NE(stg_alloc(area, 504), nullptr);
    AreaView v = view(area);
    std::vector<unsigned long> oldest_first(v.sizes.rbegin(), v.sizes.rend());
    ASSERT_GE(oldest_first.size(), 9u);
    std::vector<unsigned long> expect = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 102400, 102400};
    EXPECT_EQ(std::vector<unsigned long>(oldest_first.begin(), oldest_first.begin() + 9), expect);
    EXPECT_FLOAT_EQ(v.gf, 2.0);
    // No increment is set here, so every chunk counts towards des, and since all these sizes are
    // multiples of 8, the sum of the real sizes matches it.
    unsigned long des = 0;
    for (unsigned long s : oldest_first) des += s;
    EXPECT_EQ(v.des, des);
    stg_delete_area(&area);
}

TEST_F(StgTest, GrowthStartsFromASetIncrement) {
    stg_area_t area = stg_create_area(100);
    stg_set_incr(area, 300);
    stg_set_growth(area, 2.0);
    ASSERT_NE(stg_alloc(area, 96), nullptr);   // 96 > 70: 100 + 96, rounded to 200
    ASSERT_NE(stg_alloc(area, 200), nullptr);  // second chunk: the increment, rounded to 304
    // The 304-byte chunk has 104 bytes left, too few for 200. Doubling starts from its rounded
    // size, giving 608 and not 600.
    ASSERT_NE(stg_alloc(area, 200), nullptr);  // third: the newest chunk's size, doubled
    AreaView v = view(area);
    EXPECT_EQ(v.sizes, (std::vector<unsigned long>{608, 304, 200}));
    EXPECT_EQ(v.base, 300u);
    EXPECT_EQ(v.first, 100u);
    // The second chunk counts with its unrounded 300 although 304 bytes were made.
    EXPECT_EQ(v.des, 300u + 608u);  // the first chunk does not count once an increment is set
    stg_delete_area(&area);
}

TEST_F(StgTest, GrowthOfOneOrLessIsIgnored) {
    stg_area_t area = stg_create_area(100);
    stg_set_growth(area, 1.0);
    stg_set_growth(area, 0.5);
    // Each 64-byte request leaves 40 bytes of a 104-byte chunk, so each of the three needs a chunk
    // of its own. Any growth would show as a larger second or third size.
    for (int i = 0; i < 3; ++i) ASSERT_NE(stg_alloc(area, 64), nullptr);
    AreaView v = view(area);
    EXPECT_EQ(v.sizes, (std::vector<unsigned long>{104, 104, 104}));  // 100 rounded to 8
    EXPECT_EQ(v.gf, 0.0);
    EXPECT_EQ(v.des, 300u);
    stg_delete_area(&area);
}

TEST_F(StgTest, HugeGrowthStopsAtTheCap) {
    stg_area_t area = stg_create_area(1000);
    // The product, about 1e303, fits no integer type, so the limit has to be applied while the
    // value is still a double; converting it first would be undefined behaviour.
    stg_set_growth(area, 1e300);
    ASSERT_NE(stg_alloc(area, 600), nullptr);
    // The first chunk has 400 bytes left, which forces the second chunk and with it the growth
    // step.
    ASSERT_NE(stg_alloc(area, 600), nullptr);
    AreaView v = view(area);
    EXPECT_EQ(v.sizes, (std::vector<unsigned long>{102400, 1000}));
    stg_delete_area(&area);
}

TEST_F(StgTest, AreaFunctionsIgnoreTheHeapAndNullHandles) {
    for (stg_area_t h : {STG_AREA_HEAP, STG_AREA_NULL}) {
        stg_set_incr(h, 10);
        stg_set_growth(h, 2.0);
        stg_set_zero(h);
        stg_free_area(h, 1);
        stg_free_area_quiet(h, 0);
        stg_dump_area(h);
        // Deleting goes through a copy because stg_delete_area takes the handle's address and may
        // write to it.
        stg_area_t copy = h;
        stg_delete_area(&copy);
    }
    // The null handle yields no memory, unlike the heap handle, from which stg_alloc and
    // stg_area_strdup do return blocks.
    EXPECT_EQ(stg_alloc(STG_AREA_NULL, 8), nullptr);
    EXPECT_EQ(stg_area_strdup(STG_AREA_NULL, "x"), nullptr);
}

TEST_F(StgTest, AllocationsAreEightByteAlignedAndZeroDoesNotAdvance) {
    stg_area_t area = stg_create_area(256);
    auto* a = static_cast<char*>(stg_alloc(area, 3));
    auto* b = static_cast<char*>(stg_alloc(area, 0));
    auto* c = static_cast<char*>(stg_alloc(area, 0));
    auto* d = static_cast<char*>(stg_alloc(area, 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    // The 3 bytes asked for take up 8, so the next free address is a + 8. A request for 0 returns
    // that address without claiming it, which is why b, c and d are equal and the byte behind them
    // belongs to d.
    EXPECT_EQ(b, a + 8);
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, b);
    EXPECT_EQ(static_cast<unsigned char>(a[0]), 0xFF);  // fill of a non-zeroing area
    stg_delete_area(&area);
}

TEST_F(StgTest, ZeroFlagFillsWithZero) {
    stg_area_t area = stg_create_area(64);
    // Set before the first allocation, so the chunk that serves it is made with the flag already
    // on.
    stg_set_zero(area);
    auto* p = static_cast<unsigned char*>(stg_alloc(area, 40));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], 0) << i;
    stg_delete_area(&area);
}

TEST_F(StgTest, OlderChunkServesWhatTheNewestCannot) {
    // Seven tenths of 96 is 67.2, so none of the requests below enlarges a chunk and the
    // remainders noted beside them hold.
    stg_area_t area = stg_create_area(96);
    auto* a = static_cast<char*>(stg_alloc(area, 48));  // chunk 1, 48 left
    auto* b = static_cast<char*>(stg_alloc(area, 56));  // chunk 2, 40 left
    auto* c = static_cast<char*>(stg_alloc(area, 64));  // chunk 3, 32 left
    // The newest chunk is tried first, but its 32 bytes are too few. Serving from an older chunk
    // must not make that one the newest, which the next request verifies.
    auto* d = static_cast<char*>(stg_alloc(area, 40));  // fits chunks 1 and 2: the oldest wins
    EXPECT_EQ(d, a + 48);
    auto* e = static_cast<char*>(stg_alloc(area, 24));  // the newest is still chunk 3
    EXPECT_EQ(e, c + 64);
    (void)b;
    EXPECT_EQ(view(area).chunks, 3);
    stg_delete_area(&area);
}

TEST_F(StgTest, FreeAreaKeepingLeavesTheFirstChunkEmptied) {
    stg_area_t area = stg_create_area(64);
    auto* first = static_cast<unsigned char*>(stg_alloc(area, 40));
    // Dirties the bytes so that the refill can be seen after the area is emptied.
    std::memset(first, 0x11, 40);
    ASSERT_NE(stg_alloc(area, 40), nullptr);
    ASSERT_NE(stg_alloc(area, 40), nullptr);
    ASSERT_EQ(view(area).chunks, 3);

    // A nonzero second argument keeps the oldest chunk and frees the other two. The kept chunk
    // must be refilled, because checking mode reports bytes not yet handed out that differ from
    // the fill, and the old contents would look like an overrun.
    stg_free_area(area, 1);
    AreaView v = view(area);
    ASSERT_EQ(v.chunks, 1);
    EXPECT_EQ(v.data[0], reinterpret_cast<uintptr_t>(first));
    EXPECT_EQ(v.used_of[0], 0u);
    EXPECT_EQ(v.des, 64u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(first[i], 0xFF) << i;  // refilled
    EXPECT_EQ(stg_alloc(area, 8), first);

    stg_free_area(area, 0);
    v = view(area);
    EXPECT_EQ(v.chunks, 0);
    EXPECT_EQ(v.des, 0u);
    stg_free_area(area, 1);  // no chunks: stays without
    EXPECT_EQ(view(area).chunks, 0);
    stg_delete_area(&area);
}

TEST_F(StgTest, HeapHandleAndNullStrings) {
    char* s = stg_area_strdup(STG_AREA_HEAP, "on the heap");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "on the heap");
    // A string made through the heap handle is a separate heap block and needs its own stg_free;
    // the one made in an area below goes with the area.
    stg_free(s);
    void* p = stg_alloc(STG_AREA_HEAP, 3);
    ASSERT_NE(p, nullptr);
    stg_free(p);

    stg_area_t area = stg_create_area(32);
    EXPECT_EQ(stg_area_strdup(area, nullptr), nullptr);
    char* t = stg_area_strdup(area, "in the area");
    EXPECT_STREQ(t, "in the area");
    stg_delete_area(&area);
}

TEST_F(StgTest, DumpListsEveryArea) {
    stg_area_t a = stg_create_area(16);
    stg_area_t b = stg_create_area(32);
    ASSERT_NE(stg_alloc(b, 8), nullptr);
    Capture cap;
    stg_dump();
    std::string out = cap.text();
    // An area gets no chunk until its first allocation, hence the zeros for allocd and #chks while
    // 1st and base already show 16.
    EXPECT_NE(out.find("(stg) area " + hex(a) + ": allocd=0 used=0 #chks=0 1st=16 base=16 des=0 gf=0.00"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(stg) area " + hex(b) + ": allocd=32 used=8 #chks=1 1st=32 base=32 des=32 gf=0.00"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(stg)   chunk "), std::string::npos);
    stg_delete_area(&a);
    cap.clear();
    stg_dump();
    EXPECT_EQ(cap.text().find("(stg) area " + hex(a) + ":"), std::string::npos);  // deleted areas leave the registry
    stg_delete_area(&b);
}

TEST_F(StgTest, ManyAreasGrowTheRegistry) {
    std::vector<stg_area_t> areas;
    // All 1100 areas are alive together, so the registry has to hold them at once, and the dump
    // below must still list those registered before it grew.
    for (int i = 0; i < 1100; ++i) {
        areas.push_back(stg_create_area(8));
        ASSERT_NE(areas.back(), STG_AREA_NULL);
    }
    // Freed slots are taken again.
    stg_delete_area(&areas[5]);
    areas[5] = stg_create_area(8);
    Capture cap;
    stg_dump();
    std::string out = cap.text();
    // The colon after the address makes the search match an area line and not a chunk line or part
    // of a longer number.
    for (stg_area_t a : areas) ASSERT_NE(out.find("(stg) area " + hex(a) + ":"), std::string::npos);
    for (stg_area_t& a : areas) stg_delete_area(&a);
}

// ---- Checking mode ----

TEST_F(StgTest, OverrunOfAHeapBlockIsReportedAtFree) {
    checking(1);
    Capture cap;
    auto* p = static_cast<unsigned char*>(stg_malloc(5));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p[i], 0xFF);
    // The guard starts right after the requested size, not after a rounded one, so even an overrun
    // by one byte is noticed. The write lands in the guard and damages no other block.
    p[5] = 'x';
    stg_free(p);
    EXPECT_NE(cap.text().find("Heap block " + hex(p) + ": end overwritten at " + hex(p + 5) + ".\n"), std::string::npos)
        << cap.text();
}

TEST_F(StgTest, GuardOfAFiveByteBlockIsElevenBytes) {
    checking(1);
    Capture cap;
    auto* p = static_cast<unsigned char*>(stg_malloc(5));
    // The block and its guard end at 16 bytes: 5 asked for plus 11 of guard, indexes 5 to 15.
    p[15] = 0;  // the last guard byte
    stg_free(p);
    EXPECT_NE(cap.text().find("end overwritten at " + hex(p + 15)), std::string::npos) << cap.text();

    cap.clear();
    auto* q = static_cast<unsigned char*>(stg_malloc(5));
    stg_free(q);  // untouched guard: nothing to say
    EXPECT_EQ(cap.text().find("overwritten"), std::string::npos);
}

TEST_F(StgTest, OverrunIsReportedAtReallocAndTheNewBlockIsGuarded) {
    checking(1);
    Capture cap;
    auto* p = static_cast<unsigned char*>(stg_malloc(12));
    std::memcpy(p, "twelve bytes", 12);
    // Leaves the first guard byte, at 12, intact, so the report must give the address of the first
    // changed byte and not the start of the guard.
    p[13] = 1;
    auto* q = static_cast<unsigned char*>(stg_realloc(p, 20));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(cap.text().find("Heap block " + hex(p) + ": end overwritten at " + hex(p + 13)), std::string::npos);
    EXPECT_EQ(std::memcmp(q, "twelve bytes", 12), 0);
    cap.clear();
    // The guard has to follow the new size of 20; this write would go unnoticed if it still
    // matched the old size of 12.
    q[20] = 0;
    stg_free(q);
    EXPECT_NE(cap.text().find("end overwritten at " + hex(q + 20)), std::string::npos);
}

TEST_F(StgTest, ChangedAreaBytesAreReportedBeforeTheyAreHandedOut) {
    checking(1);
    Capture cap;
    stg_area_t area = stg_create_area(128);
    auto* p = static_cast<unsigned char*>(stg_alloc(area, 8));
    // The first block takes offsets 0 to 7 of the chunk. Offset 10 is still free and should hold
    // the fill, so the next request, for 8 to 15, finds it changed.
    p[10] = 0;  // overrun into bytes not yet handed out
    auto* q = static_cast<unsigned char*>(stg_alloc(area, 8));
    EXPECT_EQ(q, p + 8);  // reported, not repaired
    EXPECT_NE(cap.text().find("Storage area " + hex(area) + ": corrupted at " + hex(p + 10) + ".\n"), std::string::npos)
        << cap.text();

    // Level 1 checks only the bytes handed out; level 2 the rest of the chunk.
    cap.clear();
    // This is offset 48 of the chunk. The next request takes 16 to 23 and the one after it 24 to
    // 31, so neither covers the changed byte; the second reports it because level 2 looks beyond
    // the bytes being handed out.
    q[40] = 0;
    ASSERT_NE(stg_alloc(area, 8), nullptr);
    EXPECT_EQ(cap.text().find("corrupted"), std::string::npos);
    checking(2);
    ASSERT_NE(stg_alloc(area, 8), nullptr);
    EXPECT_NE(cap.text().find("corrupted at " + hex(q + 40)), std::string::npos) << cap.text();
    stg_delete_area(&area);
}

TEST_F(StgTest, NothingIsCheckedOutsideCheckingMode) {
    Capture cap;
    stg_area_t area = stg_create_area(128);
    auto* p = static_cast<unsigned char*>(stg_alloc(area, 8));
    // The first byte past the block, and the first one the next request receives: at level 1 this
    // would be reported.
    p[8] = 0;
    ASSERT_NE(stg_alloc(area, 8), nullptr);
    stg_delete_area(&area);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(StgTest, OnlyTheTracedSubsystemChecks) {
    imsg_set_trace_subsys("ks/imsg");
    // Level 5 would trace both heap calls if ks/stg were the traced subsystem, so the absence of
    // (stg) lines shows that the level alone does not count.
    checking(5);
    Capture cap;
    auto* p = static_cast<unsigned char*>(stg_malloc(5));
    stg_free(p);
    EXPECT_EQ(cap.text().find("(stg)"), std::string::npos);
}

TEST_F(StgTest, BlocksCrossAChangeOfCheckingMode) {
    // Made plain, used and freed checked; made checked, freed plain; and
    // reallocated across each change. Each keeps its own layout, so the
    // sanitizers see no stray access.
    Capture cap;
    std::vector<char*> plain;
    for (size_t n : {1, 5, 8, 100}) plain.push_back(static_cast<char*>(stg_malloc(n)));
    char* plain_r = stg_strdup("plain");
    checking(5);
    std::vector<char*> checked;
    for (size_t n : {1, 5, 8, 100}) checked.push_back(static_cast<char*>(stg_malloc(n)));
    char* checked_r = stg_strdup("checked");
    // A plain block resized in checking mode: the old block has no guard to compare, so the
    // realloc must go by how the block was made and not by the current mode.
    plain_r = static_cast<char*>(stg_realloc(plain_r, 64));
    EXPECT_STREQ(plain_r, "plain");
    for (char* p : plain) stg_free(p);
    imsg_set_trace_verbosity(0);
    checked_r = static_cast<char*>(stg_realloc(checked_r, 64));
    EXPECT_STREQ(checked_r, "checked");
    for (char* p : checked) stg_free(p);
    checking(1);
    stg_free(checked_r);  // still checked after a realloc in plain mode
    stg_free(plain_r);
    EXPECT_EQ(cap.text().find("overwritten"), std::string::npos) << cap.text();
}

TEST_F(StgTest, AreaMadeInOneModeIsDeletedInTheOther) {
    checking(1);
    stg_area_t a = stg_create_area(64);
    ASSERT_NE(stg_alloc(a, 100), nullptr);
    imsg_set_trace_verbosity(0);
    // The first chunk holds 64 + 104 = 168 bytes, of which 64 are left, too few for another 104.
    // The area thus gets a second chunk, made outside checking mode, and holds chunks from both
    // modes.
    ASSERT_NE(stg_alloc(a, 100), nullptr);
    stg_area_t b = stg_create_area(64);
    ASSERT_NE(stg_alloc(b, 10), nullptr);
    checking(1);
    // Keeps the chunk made in checking mode and frees the plain one. No values are compared here;
    // the test fails by a crash or a sanitizer report if a chunk is released by the wrong layout.
    stg_free_area(a, 1);
    stg_delete_area(&a);
    stg_delete_area(&b);
}

TEST_F(StgTest, TracesAtLevelsFourAndFive) {
    checking(5);
    Capture cap;
    auto* p = static_cast<char*>(stg_malloc(5));
    auto* q = static_cast<char*>(stg_realloc(p, 9));
    stg_free(q);
    stg_free(nullptr);
    stg_area_t area = stg_create_area(64);
    auto* b = stg_alloc(area, 3);
    stg_free_area(area, 0);
    // Deleting resets the handle, so the address is saved for the comparison with the trace.
    stg_area_t copy = area;
    stg_delete_area(&area);
    std::string out = cap.text();
    // Heap lines give the size as requested, 5 and 9, while area lines give it rounded, so the
    // request for 3 appears as 8.
    for (const std::string& line : std::vector<std::string>{
             "(stg) Heap block " + hex(p) + ": allocated (size 5).\n",
             "(stg) Heap block " + hex(p) + ": reallocated as " + hex(q) + ": (size 9).\n",
             "(stg) Heap block " + hex(q) + ": freeing block.\n",
             std::string("(stg) Heap block 0x00000000: freeing block.\n"),
             "(stg) Area " + hex(copy) + ": created area.\n",
             "(stg) Area " + hex(copy) + ": allocated " + hex(b) + " (size 8).\n",
             "(stg) Area " + hex(copy) + ": clearing area.\n",
             "(stg) Area " + hex(copy) + ": deleting area.\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
    EXPECT_NE(out.find(": created chunk "), std::string::npos);
    EXPECT_NE(out.find(": freeing chunk "), std::string::npos);

    // Level 4 leaves out the per-call lines of level 5.
    imsg_set_trace_verbosity(4);
    cap.clear();
    stg_free(stg_malloc(3));
    stg_area_t a4 = stg_create_area(8);
    stg_delete_area(&a4);
    out = cap.text();
    // The heap lines are the per-call ones; creating an area is still traced at level 4.
    EXPECT_EQ(out.find("Heap block"), std::string::npos);
    EXPECT_NE(out.find("created area"), std::string::npos);
}

TEST_F(StgTest, QuietFormsNeitherTraceNorCheck) {
    checking(5);
    Capture cap;
    stg_area_t area = stg_create_area_quiet(64);
    ASSERT_NE(area, STG_AREA_NULL);
    auto* p = static_cast<unsigned char*>(stg_alloc_quiet(area, 8));
    // The second quiet request covers this byte, so the checking form would report it, and level 5
    // would trace each call. The empty capture at the end rules out both.
    p[9] = 0;
    ASSERT_NE(stg_alloc_quiet(area, 8), nullptr);
    stg_free_area_quiet(area, 1);
    stg_delete_area_quiet(&area);
    EXPECT_EQ(area, STG_AREA_NULL);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(StgTest, SharedAreaHandsOutDisjointBlocks) {
    checking(1);  // the checks run under contention too
    stg_area_t area = stg_create_area(512);
    constexpr int kThreads = 4, kBlocks = 2000;
    // Sized before the threads start, and each thread appends to its own inner vector, so no lock
    // is needed around got.
    std::vector<std::vector<uint64_t*>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run;
        // the other names outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                auto* p = static_cast<uint64_t*>(stg_alloc(area, 16));
                // Thread number in the upper half and block number in the lower make a tag unique
                // to the block. If two blocks overlapped, the later write would replace a word of
                // the earlier one and the comparison after the join would fail.
                p[0] = p[1] = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
                got[t].push_back(p);
                // Mixes heap calls of sizes 0 to 39 into the area calls, so that guard checks run
                // on several threads at the same time.
                stg_free(stg_malloc(static_cast<size_t>(i % 40)));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kBlocks; ++i) {
            uint64_t want = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
            ASSERT_EQ(got[t][i][0], want);
            ASSERT_EQ(got[t][i][1], want);
        }
    AreaView v = view(area);
    // 4 threads times 2000 blocks of 16 bytes is 128000. A lost update of the count would show
    // here even if no blocks overlapped.
    EXPECT_EQ(v.used, static_cast<unsigned long>(kThreads * kBlocks * 16));
    stg_delete_area(&area);
}

TEST_F(StgTest, CheckerHooksDoNothing) {
    // The hooks must link and be callable in this build; 0 is the expected answer, and the two
    // marking calls return nothing to compare.
    EXPECT_EQ(SievexIsRunning(), 0);
    char buf[4] = {};
    SievexMarkAsInitialized(buf, sizeof buf);
    SievexMarkAsUninitialized(buf, sizeof buf);
}

}  // namespace
