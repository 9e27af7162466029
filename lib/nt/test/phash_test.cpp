// Persistent hash tables: shape, capacity, chains and the free list, scans,
// half-made changes, flushing, and sharing between processes.
#include "lib/nt/phash.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/nt/shmem.h"
#include "lib/nt/test/shmem_util.h"
#include "platform/sid.h"

namespace {

// Byte offsets into the shared form of a table: its bucket count and its consistency flag. The
// tests read and write these bytes behind the table's back, so the numbers must follow the layout
// of the shared header.
constexpr size_t kOffBuckets = 8;
constexpr size_t kOffConsistent = 80;

// Distinct n give distinct ids, because the full n goes into the first field; the last byte
// repeats only its low eight bits.
GUID uuid(uint32_t n) {
    return GUID{0xAB5E0000u + n, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, static_cast<uint8_t>(n)}};
}

// Sixteen bytes without padding, 4 + 12. The tests on value length, zero-filling and key and value
// sizes count on this.
struct value_t {
    uint32_t number;
    char text[12];
};

// The members are public because the child bodies reach them through a PhashTest pointer, which
// protected access would not allow from the derived class of a test.
class PhashTest : public ::testing::Test {
public:
    shmem_test_host host;

    // Makes the table with id n or, when it exists, opens it: tests call this again, also from
    // other processes, to get a second handle to the same entries. The capacity must then match,
    // or creation is refused. On failure the test is marked failed and null comes back.
    phash_table_t* int_table(uint32_t n, uint32_t capacity, uint32_t flags = PHASH_FLAG_GLOBAL) {
        GUID id = uuid(n);
        phash_table_t* t = nullptr;
        EXPECT_EQ(phash_create(&id, capacity, sizeof(uint32_t), sizeof(value_t), phash_int_hash_fn, phash_int_keycmp_fn,
                               "ints", flags, &t),
                  1);
        return t;
    }

    // The table's shared bytes: the start of its sub-area.
    uint8_t* table_bytes(uint32_t n) {
        // The table must exist already: a probe with an id the directory does not know would make
        // a new sub-area instead of finding one. The area is not released, as the call gives the
        // record the process already has.
        shmem_area_t* area = nullptr;
        EXPECT_EQ(shmem_create_area(nullptr, 1, &area), 1);
        GUID id = uuid(n);
        int cursor = 0;
        void* address = nullptr;
        size_t size = 0;
        while (shmem_walk_subarea_info(area, &cursor, &address, &size)) {
            // Sub-areas are listed in order of creation; match them by probing.
            shmem_subarea_t* h = nullptr;
            // Asks for the table's id with the size of the listed sub-area. A different size is
            // refused. An equal size gives the table's own sub-area, which may still not be the
            // listed one, so the addresses are compared too. The address outlives the freed handle
            // because it points into the area, not into the handle.
            if (shmem_create_subarea(area, size, &id, &h) && shmem_get_subarea_addr(h) == address) {
                shmem_free_subarea(h);
                return static_cast<uint8_t*>(address);
            }
            if (h) shmem_free_subarea(h);
        }
        return nullptr;
    }

    // Enters a full-size value whose number tells the tests who wrote it. Gives 1 when stored,
    // whether the key was new or replaced, and 0 when refused.
    static int enter(phash_table_t* t, uint32_t key, uint32_t number) {
        value_t v{number, "v"};
        return phash_enter(t, &key, &v, sizeof(v));
    }

    static int del(phash_table_t* t, uint32_t key) { return phash_delete(t, &key); }

    // True only when the key is found and the whole value fits. The length goes in as the room
    // available and has to be set before each look-up; number is written on a hit only.
    static bool has(phash_table_t* t, uint32_t key, uint32_t* number = nullptr) {
        value_t v{};
        uint32_t length = sizeof(v);
        if (phash_lookup(t, &key, &v, &length) != 1) return false;
        if (number) *number = v.number;
        return true;
    }

    // Collects keys in the order of the entry array, not by key or bucket. The cursor starts null
    // and is null again once phash_next has returned 0, so a scan run to its end needs no
    // phash_term_scan.
    static std::vector<uint32_t> scan(phash_table_t* t) {
        std::vector<uint32_t> keys;
        phash_cursor_t* cursor = nullptr;
        uint32_t key;
        value_t v;
        while (phash_next(t, &cursor, &key, sizeof(key), &v, sizeof(v))) keys.push_back(key);
        EXPECT_EQ(cursor, nullptr);
        return keys;
    }
};

TEST_F(PhashTest, BucketCountIsTheFirstListedNotBelowTheCapacity) {
    const struct {
        uint32_t capacity;
        uint32_t buckets;
    } cases[] = {{7, 7}, {8, 17}, {32, 61}, {200, 257}, {2053, 2053}, {2054, 4093}, {3000, 4093}};
    uint32_t n = 0;
    for (const auto& c : cases) {
        // Each case takes a new id, since an existing table cannot be opened with another
        // capacity.
        phash_table_t* t = int_table(++n, c.capacity);
        ASSERT_NE(t, nullptr);
        uint32_t buckets = 0;
        memcpy(&buckets, table_bytes(n) + kOffBuckets, sizeof(buckets));
        EXPECT_EQ(buckets, c.buckets) << c.capacity;
        phash_close(t);
    }
}

TEST_F(PhashTest, FullTableRefusesNewKeysButReplacesOldOnes) {
    phash_table_t* t = int_table(1, 200);
    // The multiples of 7919 are distinct keys, and 5 is not one of them, so it is new. The limit
    // is the capacity of 200, not the number of buckets, which is 257 for this capacity.
    for (uint32_t k = 0; k < 200; ++k) ASSERT_EQ(enter(t, k * 7919, k), 1) << k;
    EXPECT_EQ(enter(t, 5, 1), 0) << "the 201st key";
    EXPECT_EQ(enter(t, 7919 * 3, 42), 1) << "a replace needs no free entry";
    uint32_t number = 0;
    ASSERT_TRUE(has(t, 7919 * 3, &number));
    EXPECT_EQ(number, 42u);
    EXPECT_FALSE(has(t, 5));
    ASSERT_EQ(del(t, 0), 1);
    EXPECT_EQ(enter(t, 5, 1), 1) << "a deletion makes room";
    phash_close(t);
}

TEST_F(PhashTest, LookupCopiesWhatFitsAndMissTouchesNothing) {
    phash_table_t* t = int_table(1, 10);
    uint32_t key = 9;
    const char value[sizeof(value_t)] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    ASSERT_EQ(phash_enter(t, &key, value, 6), 1) << "shorter values are zero-filled";
    char buf[sizeof(value_t)];
    memset(buf, 'x', sizeof(buf));
    // Room for 4 of the 16 bytes: the first four are copied, the fifth keeps its 'x', the result
    // is 0 and length becomes 16, the room needed. A caller can thus tell a short buffer from a
    // miss, which leaves both length and buffer as they were.
    uint32_t length = 4;
    EXPECT_EQ(phash_lookup(t, &key, buf, &length), 0);
    EXPECT_EQ(length, sizeof(value_t));
    EXPECT_EQ(std::string(buf, 5), "0123x");
    length = sizeof(buf);
    EXPECT_EQ(phash_lookup(t, &key, buf, &length), 1);
    EXPECT_EQ(std::string(buf, 6), "012345");
    EXPECT_EQ(buf[6], 0);
    EXPECT_EQ(buf[sizeof(buf) - 1], 0);
    uint32_t missing = 10;
    memset(buf, 'x', sizeof(buf));
    length = 3;
    EXPECT_EQ(phash_lookup(t, &missing, buf, &length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(buf[0], 'x');
    // 17 bytes for a 16-byte value. The array has only 16, so the refusal has to come before any
    // copying.
    EXPECT_EQ(phash_enter(t, &key, value, sizeof(value_t) + 1), 0) << "longer than the value";
    phash_close(t);
}

TEST_F(PhashTest, DeletingInsideAChainKeepsTheRestAndReusesTheEntry) {
    phash_table_t* t = int_table(1, 7);  // 7 buckets: 1, 8 and 15 share one
    // The keys take entries 0, 1 and 2. New entries go to the head of their chain, so it runs 15,
    // 8, 1, and deleting 8 has to join 15 to 1.
    for (uint32_t k : {1u, 8u, 15u}) ASSERT_EQ(enter(t, k, k), 1);
    EXPECT_EQ(del(t, 8), 1);
    EXPECT_EQ(del(t, 8), 0);
    EXPECT_TRUE(has(t, 1));
    EXPECT_TRUE(has(t, 15));
    EXPECT_FALSE(has(t, 8));
    // 22 also leaves remainder 1 when divided by 7. It takes the freed entry 1 and becomes the
    // head of the chain, so the scan by entry gives 1, 22, 15 while the chain runs 22, 15, 1. The
    // deletions below rely on that chain order.
    ASSERT_EQ(enter(t, 22, 22), 1);
    EXPECT_EQ(scan(t), (std::vector<uint32_t>{1, 22, 15})) << "entry 1 was the next one used";
    EXPECT_EQ(del(t, 22), 1) << "the head of the chain";
    EXPECT_EQ(del(t, 1), 1) << "the tail of the chain";
    EXPECT_TRUE(has(t, 15));
    phash_close(t);
}

TEST_F(PhashTest, ScanReturnsTheEntriesInUseThenEnds) {
    phash_table_t* t = int_table(1, 10);
    for (uint32_t k = 0; k < 6; ++k) ASSERT_EQ(enter(t, 100 + k, k), 1);
    // Leaves holes at entries 1 to 4, which the scan must pass over without ending there.
    for (uint32_t k = 1; k < 5; ++k) ASSERT_EQ(del(t, 100 + k), 1);
    EXPECT_EQ(scan(t), (std::vector<uint32_t>{100, 105}));
    phash_cursor_t* cursor = nullptr;
    uint32_t key;
    // A null value with size 0 asks for keys alone. The scan is given up after one entry, so
    // phash_term_scan has to end it; that also resets the cursor.
    ASSERT_EQ(phash_next(t, &cursor, &key, sizeof(key), nullptr, 0), 1);
    EXPECT_NE(cursor, nullptr);
    phash_term_scan(&cursor);
    EXPECT_EQ(cursor, nullptr);
    phash_close(t);
}

TEST_F(PhashTest, TableLeftInconsistentIsFoundEmpty) {
    phash_table_t* t = int_table(1, 10);
    for (uint32_t k = 0; k < 5; ++k) ASSERT_EQ(enter(t, k, k), 1);
    table_bytes(1)[kOffConsistent] = 0;  // a change cut short
    // This look-up is the first call to meet the cleared flag. It empties the table and sets the
    // flag again, which is why later calls work on an empty but usable table.
    EXPECT_FALSE(has(t, 3));
    EXPECT_TRUE(scan(t).empty());
    EXPECT_EQ(table_bytes(1)[kOffConsistent], 1);
    EXPECT_EQ(enter(t, 3, 3), 1);
    EXPECT_TRUE(has(t, 3));
    phash_close(t);
}

TEST_F(PhashTest, HolderThatDiesMidChangeLeavesTheTableToBeEmptied) {
    // The child opens the area on its own: nothing of ours is inherited.
    int rc = shmem_test_in_child(
        [](void* self) -> int {
            auto* test = static_cast<PhashTest*>(self);
            phash_table_t* mine = test->int_table(1, 10);
            // Both entries and the lock must succeed for the child to get further; a result of 1
            // means the setup failed, not the recovery under test.
            if (mine == nullptr || enter(mine, 1, 1) != 1 || enter(mine, 2, 2) != 1 || !phash_lock(mine)) return 1;
            test->table_bytes(1)[kOffConsistent] = 0;
            _exit(0);  // dies holding the mutex, the change unfinished
        },
        this);
    ASSERT_EQ(rc, 0);
    phash_table_t* t = int_table(1, 10);
    // The parent's first look-up gets the mutex its dead holder left and then meets the cleared
    // flag. Both entries go, although they were complete: nothing tells which part of the table
    // the unfinished change had touched.
    EXPECT_FALSE(has(t, 1));
    EXPECT_FALSE(has(t, 2));
    phash_close(t);
}

TEST_F(PhashTest, ProcessesShareTables) {
    // Each child opens the area on its own and enters its keys while the others do.
    std::vector<pid_t> children;
    for (uint32_t c = 0; c < 3; ++c) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child leaves through _exit on both paths, so it does not run the destructors of
            // the test and its host, which belong to the parent.
            phash_table_t* t = int_table(1, 300);
            for (uint32_t k = 0; k < 60; ++k)
                if (t == nullptr || enter(t, c * 1000 + k, c) != 1) _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    phash_table_t* t = int_table(1, 300);
    // 3 * 60 = 180 keys, in the ranges starting at 0, 1000 and 2000, so no child replaces
    // another's entry. A lost update of the shared lists would show as a missing key or a wrong
    // count.
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t k = 0; k < 60; ++k) {
            // 99 is no child's number, so the comparison below cannot pass on a leftover value.
            uint32_t number = 99;
            ASSERT_TRUE(has(t, c * 1000 + k, &number)) << c << " " << k;
            EXPECT_EQ(number, c);
        }
    EXPECT_EQ(scan(t).size(), 180u);
    phash_close(t);
}

TEST_F(PhashTest, ChildEntersAndParentFinds) {
    int rc = shmem_test_in_child(
        [](void* self) -> int {
            // The child ends before the parent opens the table, so the entry has to survive
            // without any process holding a handle to it.
            phash_table_t* t = static_cast<PhashTest*>(self)->int_table(4, 20);
            return t != nullptr && enter(t, 77, 7) == 1 ? 0 : 1;
        },
        this);
    ASSERT_EQ(rc, 0);
    phash_table_t* t = int_table(4, 20);
    uint32_t number = 0;
    EXPECT_TRUE(has(t, 77, &number));
    EXPECT_EQ(number, 7u);
    phash_close(t);
}

TEST_F(PhashTest, ThreadsShareTables) {
    // The 4 * 100 keys fill the table exactly: one entry lost or taken twice would make a later
    // enter fail. All threads use the one handle.
    phash_table_t* t = int_table(1, 400);
    std::vector<std::thread> threads;
    for (uint32_t c = 0; c < 4; ++c)
        threads.emplace_back([t, c] {
            // A failed ASSERT leaves only this thread's function; the others go on and are still
            // joined. The group number is captured by value because the loop changes it.
            for (uint32_t k = 0; k < 100; ++k) {
                ASSERT_EQ(enter(t, c * 1000 + k, c), 1);
                ASSERT_TRUE(has(t, c * 1000 + k));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(scan(t).size(), 400u);
    phash_close(t);
}

TEST_F(PhashTest, SameUuidWithAnotherShapeIsRefused) {
    phash_table_t* first = int_table(1, 10);
    ASSERT_NE(first, nullptr);
    // Closing the handle does not remove the table, so the refusals below come from the shape kept
    // in the shared memory.
    phash_close(first);
    GUID id = uuid(1);
    phash_table_t* t = nullptr;
    EXPECT_EQ(phash_create(&id, 11, sizeof(uint32_t), sizeof(value_t), phash_int_hash_fn, phash_int_keycmp_fn, "x",
                           PHASH_FLAG_GLOBAL, &t),
              0)
        << "another size";
    // The same size, split differently between key and value.
    EXPECT_EQ(phash_create(&id, 10, sizeof(uint32_t) + 4, sizeof(value_t) - 4, phash_int_hash_fn, phash_int_keycmp_fn,
                           "x", PHASH_FLAG_GLOBAL, &t),
              0);
    EXPECT_EQ(t, nullptr);
}

TEST_F(PhashTest, FlushEmptiesTablesNotMarkedToBeKept) {
    phash_table_t* flushed = int_table(1, 10, PHASH_FLAG_GLOBAL);
    phash_table_t* kept = int_table(2, 10, PHASH_FLAG_GLOBAL | PHASH_FLAG_KEEP);
    ASSERT_EQ(enter(flushed, 1, 1), 1);
    ASSERT_EQ(enter(kept, 1, 1), 1);
    // Reaches the tables without their handles, and the handles stay usable: the flushed table
    // takes new keys at once.
    phash_flush_global_tables();
    EXPECT_FALSE(has(flushed, 1));
    EXPECT_TRUE(has(kept, 1));
    EXPECT_EQ(enter(flushed, 2, 2), 1);
    phash_close(flushed);
    phash_close(kept);
}

TEST_F(PhashTest, StatisticsReport) {
    phash_table_t* t = int_table(1, 10);
    ASSERT_EQ(enter(t, 1, 1), 1);
    ASSERT_EQ(enter(t, 2, 2), 1);
    ASSERT_EQ(enter(t, 2, 3), 1);
    ASSERT_TRUE(has(t, 1));
    ASSERT_FALSE(has(t, 5));
    ASSERT_EQ(del(t, 1), 1);
    testing::internal::CaptureStdout();
    phash_display_stats();
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start, so this checks that the report begins with
    // the heading.
    EXPECT_EQ(out.rfind("\n==========================================================\n"
                        "=====================  Global Cache  =====================\n"
                        "==========================================================\n\n",
                        0),
              0u);
    char line[128];
    // Two look-ups with one hit; two enters, the replace of key 2 being counted apart; one
    // deletion. One of ten entries is left in use, hence 10.00%.
    snprintf(line, sizeof(line), "%-22s %7d %7d %7d  %7d %7d %7d %6.2f%%\n", "ints", 2, 1, 2, 1, 1, 10, 10.0);
    EXPECT_NE(
        out.find(std::string("      Table Name       Lookups    Hits  Enters Replaces Deletes    Size    Used\n") +
                 line),
        std::string::npos)
        << out;
    phash_close(t);
}

TEST_F(PhashTest, HashFunctions) {
    // The value fits h = h * 129 + c starting from 0: 97, then 97 * 129 + 98 = 12611, then 12611 *
    // 129 + 99 = 1626918.
    EXPECT_EQ(phash_str_hash_fn("abc"), 1626918u);
    EXPECT_EQ(phash_str_hash_fn(""), 0u);
    EXPECT_TRUE(phash_str_keycmp_fn("abc", "abc"));
    EXPECT_FALSE(phash_str_keycmp_fn("abc", "abd"));
    uint32_t a = 0xDEADBEEF, b = 0xDEADBEEF, c = 1;
    EXPECT_EQ(phash_int_hash_fn(&a), 0xDEADBEEFu);
    EXPECT_TRUE(phash_int_keycmp_fn(&a, &b));
    EXPECT_FALSE(phash_int_keycmp_fn(&a, &c));
    // 68 bytes hold the longest SID, 8 bytes of header and 15 sub-authorities of 4 each. Shorter
    // SIDs leave a tail of zeros.
    uint8_t s1[68] = {}, s2[68] = {};
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 3, 21, 1000, 7, 0, 0, 0, 0, 0, &sid));
    memcpy(s1, sid, GetLengthSid(sid));
    memcpy(s2, sid, GetLengthSid(sid));
    FreeSid(sid);
    // The hash is the sum of the sub-authorities, so SIDs with the same ones in another order
    // share a bucket and the comparison has to tell them apart.
    EXPECT_EQ(phash_sid_hash_fn(s1), 21u + 1000 + 7);
    EXPECT_TRUE(phash_sid_keycmp_fn(s1, s2));
    // Sub-authorities start at byte 8 and take 4 bytes each, so byte 16 is the low byte of the
    // third one: 7 becomes 8.
    s2[8 + 8] = 8;
    EXPECT_FALSE(phash_sid_keycmp_fn(s1, s2));
    // Byte 1 is the number of sub-authorities. Taken at its word, 200 would reach 8 + 800 bytes,
    // far past the 68 of the key.
    s1[1] = 200;  // a damaged count stays inside the key
    EXPECT_NO_FATAL_FAILURE(phash_sid_hash_fn(s1));
}

}  // namespace
