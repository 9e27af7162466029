// Hash tables: the string hash, entry and removal, growth, order, scans and
// the dumps.
#include "lib/ks/str/hash_str.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/list.h"
#include "testing/message_capture.h"

namespace {

using Capture = orvel_testing::MessageCapture;

// The result is a temporary, so the text behind key_of(i).c_str() dies with the full expression.
// The tables filled from it are therefore created with 1 as the third argument, which makes them
// keep their own copy of each key.
std::string key_of(int i) { return "key" + std::to_string(i); }

// Pins exact hash values, since they decide which bucket a key lands in; the dump tests below
// depend on that placement. Each step shifts the running byte value and adds, in 32 bits that
// wrap. For "\x80" then "a" with signed bytes: -128 + (97 ^ (-128 << 7)) = -128 - 16287 = -16415,
// which is 4294950881 as unsigned. With unsigned bytes it is 128 + (97 ^ 16384) = 16609. The
// literal is split in two because "\x80a" would be read as one longer hex escape.
TEST(HashStr, StringHashVectors) {
    struct Case {
        const char* key;
        uint32_t hash;
        uint32_t blind;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"a", 97, 97},
        {"ab", 12611, 12611},            // 97 + (98 ^ (97 << 7))
        {" a\tb\n", 479988854u, 12611},  // the blind form skips white space
        {"\xff", 0xFFFFFFFFu, 255},      // signed bytes; the blind form takes them unsigned
        {"\x80"
         "a",
         4294950881u, 16609},  // -128 then 97, and 128 then 97
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hash_str_hash(c.key), c.hash) << c.key;
        EXPECT_EQ(hash_str_hash_ignore_spaces(c.key), c.blind) << c.key;
    }
}

// The requested size is rounded up to a bucket count from a fixed series: 4 gives 7, and 128, one
// past 127, gives 257. Zero still gives one bucket. Requests above 1048573 are held at that count,
// so a huge size does not fail.
TEST(HashStr, BucketCountsFollowTheTable) {
    struct Case {
        unsigned long size, buckets;
    };
    const Case cases[] = {{0, 1},
                          {1, 1},
                          {4, 7},
                          {100, 127},
                          {127, 127},
                          {128, 257},
                          {1048573, 1048573},
                          {1048574, 1048573},
                          {300000000, 1048573}};
    for (const Case& c : cases) {
        hash_table* t = hash_str_create(c.size, 0, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->nbuckets, c.buckets) << c.size;
        // Deletion takes the address of the handle and sets it to null, so the caller is not left
        // with a dangling pointer.
        hash_delete_ht(&t);
        EXPECT_EQ(t, nullptr);
    }
    hash_table* none = nullptr;
    hash_delete_ht(&none);  // a null handle does nothing
}

// Enter returns 0 when it adds a cell and 1 when the key was already there. In both cases it hands
// back the stored key and the address of the cell's data, so a caller can enter first and look at
// the result afterwards.
TEST(HashStr, EnterTwiceGivesTheSameCell) {
    hash_table* t = hash_str_create(10, 16, 0);
    const char* key = "alpha";
    const char* stored = nullptr;
    void* data = nullptr;
    EXPECT_EQ(hash_str_enter(t, key, &stored, &data), 0);
    EXPECT_EQ(stored, key);  // not copied
    ASSERT_NE(data, nullptr);
    auto* bytes = static_cast<unsigned char*>(data);
    // The data of a cell that has never been used before starts as zeros. That does not hold for a
    // reused cell, as the removal test shows.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0);
    std::memcpy(data, "payload", 8);

    void* again = nullptr;
    // A separate buffer makes sure that keys are compared by their text. A comparison of addresses
    // would add a second cell here, and ncells would become 2.
    std::string copy = "alpha";  // equal text, other address
    EXPECT_EQ(hash_str_enter(t, copy.c_str(), &stored, &again), 1);
    EXPECT_EQ(again, data);
    EXPECT_EQ(stored, key);
    EXPECT_EQ(hash_str_lookup(t, "alpha", nullptr, &again), 1);
    EXPECT_EQ(again, data);
    EXPECT_EQ(t->ncells, 1u);
    hash_delete_ht(&t);
}

// A removed cell is kept by the table and handed out again for the next new key. The free call
// still returns the key and data address, so a caller can release what they refer to.
TEST(HashStr, RemovedCellIsReusedAndLookupMisses) {
    hash_table* t = hash_str_create(10, 8, 0);
    void* data = nullptr;
    hash_str_enter(t, "one", nullptr, &data);
    // Five bytes, so that the terminator is stored too and the data can be read back as a string
    // after reuse.
    std::memcpy(data, "left", 5);
    const char* key = nullptr;
    void* freed = nullptr;
    EXPECT_EQ(hash_str_free(t, "one", &key, &freed), 1);
    EXPECT_STREQ(key, "one");
    EXPECT_EQ(freed, data);
    EXPECT_EQ(t->ncells, 0u);

    // Both outputs start out non-null, key as "x" and out as its own address. Otherwise a lookup
    // that left them untouched on a miss would pass unnoticed.
    key = "x";
    void* out = &out;
    EXPECT_EQ(hash_str_lookup(t, "one", &key, &out), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hash_str_free(t, "one", &key, &out), 0);

    // Enter reports a new key with 0, yet the data still holds the bytes of the removed cell. Code
    // that frees cells must set the data itself after a 0 return and cannot count on zeros.
    void* reused = nullptr;
    EXPECT_EQ(hash_str_enter(t, "two", nullptr, &reused), 0);
    EXPECT_EQ(reused, data);
    EXPECT_STREQ(static_cast<char*>(reused), "left");  // what the removed cell left behind
    hash_delete_ht(&t);
}

// With copied keys the caller may change or drop its buffer after entering. Here the buffer is
// overwritten, and the old text must still be found through the table's own copy.
TEST(HashStr, CopiedKeysAndTheirRemovalWarning) {
    hash_table* t = hash_str_create(10, 0, 1);
    char buf[] = "volatile";
    const char* stored = nullptr;
    EXPECT_EQ(hash_str_enter(t, buf, &stored, nullptr), 0);
    EXPECT_NE(stored, buf);
    // The new text has the same eight characters' length as "volatile", so it fits the array
    // exactly with its terminator.
    std::strcpy(buf, "changed!");
    EXPECT_EQ(hash_str_lookup(t, "volatile", &stored, nullptr), 1);
    EXPECT_STREQ(stored, "volatile");
    // The capture is set up just before the free so that it sees the warning. The warning does not
    // stop the removal, which still returns 1.
    Capture cap;
    EXPECT_EQ(hash_str_free(t, "volatile", nullptr, nullptr), 1);
    EXPECT_NE(cap.text().find("hash_str_free on a hash table with copied keys. Memory leak.\n"), std::string::npos);
    hash_delete_ht(&t);
}

// The refusals differ by call: enter returns -1, because 0 already means a new key, while lookup
// and free return 0 as for a key that is not there. A refused enter also sets its outputs to null,
// so stale pointers cannot be taken for a cell.
TEST(HashStr, NullKeysAndTablesAreRefused) {
    hash_table* t = hash_str_create(10, 8, 0);
    Capture cap;
    const char* key = "x";
    void* data = &data;
    EXPECT_EQ(hash_str_enter(t, nullptr, &key, &data), -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(hash_str_lookup(t, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(hash_str_free(t, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(hash_str_enter(nullptr, "k", nullptr, nullptr), -1);
    EXPECT_EQ(t->ncells, 0u);
    EXPECT_NE(cap.text().find("Unexpected error in hash package.\n"), std::string::npos);
    hash_delete_ht(&t);
}

// The second argument of hash_set_dynamic is the average number of cells allowed per bucket. The
// cell limit is that number times the bucket count: 100 * 127 = 12700, and after growth 100 * 257
// = 25700.
TEST(HashStr, GrowsWhenTheCellLimitIsPassed) {
    hash_table* t = hash_str_create(100, 0, 1);
    hash_set_dynamic(t, 100);
    EXPECT_EQ(t->climit, 12700u);
    // Filling exactly to the limit must not grow the table; only the entry that passes it does.
    for (int i = 0; i < 12700; ++i) ASSERT_EQ(hash_str_enter(t, key_of(i).c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(t->nbuckets, 127u);
    ASSERT_EQ(hash_str_enter(t, key_of(12700).c_str(), nullptr, nullptr), 0);  // the 12701st
    EXPECT_EQ(t->nbuckets, 257u);
    EXPECT_EQ(t->climit, 25700u);
    // Growth spreads the cells over new buckets, so a key left in its old chain would no longer be
    // found. Every key is looked up to rule that out.
    for (int i = 0; i <= 12700; ++i) ASSERT_EQ(hash_str_lookup(t, key_of(i).c_str(), nullptr, nullptr), 1) << i;
    hash_delete_ht(&t);
}

// Without hash_set_dynamic the bucket count stays fixed and the chains simply get longer, here
// more than 300 cells each on average.
TEST(HashStr, FixedSizeTableNeverGrows) {
    hash_table* t = hash_str_create(3, 0, 1);
    for (int i = 0; i < 1000; ++i) hash_str_enter(t, key_of(i).c_str(), nullptr, nullptr);
    EXPECT_EQ(t->nbuckets, 3u);
    EXPECT_EQ(t->ncells, 1000u);
    hash_delete_ht(&t);
}

// Runs the table against a plain vector that holds the keys in the order they were entered. Growth
// moves cells between buckets and removal recycles them, and neither may disturb the order chain.
TEST(HashStr, OrderChainSurvivesGrowthAndFrees) {
    hash_table* t = hash_str_create(1, sizeof(int), 1);
    // The order chain must be switched on while the table is still empty; the next test shows what
    // happens otherwise.
    hash_set_order(t);
    hash_set_dynamic(t, 2);
    std::vector<std::string> expect;
    for (int i = 0; i < 500; ++i) {
        void* data = nullptr;
        ASSERT_EQ(hash_str_enter(t, key_of(i).c_str(), nullptr, &data), 0);
        *static_cast<int*>(data) = i;
        expect.push_back(key_of(i));
        if (i % 3 == 0) {  // remove an older key now and then; its cell is reused next
            std::string gone = key_of(i / 2);
            // The key is dropped from the model only if the table really removed it, so the two
            // stay in step. At i = 0 the key removed is the one just entered; at i = 9 it is key4.
            if (hash_str_free(t, gone.c_str(), nullptr, nullptr)) std::erase(expect, gone);
        }
    }
    // 167 of the 500 keys are removed, so 333 remain. A table of 127 buckets with a limit of 2 per
    // bucket takes no more than 254 cells, so it must have grown beyond that.
    EXPECT_GT(t->nbuckets, 127u);  // it grew several times
    std::vector<std::string> seen;
    hash_iter_t it = nullptr;
    const char* key = nullptr;
    void* data = nullptr;
    // The scan starts from a null iterator and sets it back to null when it reaches the end, so
    // the same variable can start another scan.
    while (hash_str_next_in_order(t, &it, &key, &data)) {
        seen.push_back(key);
        // Each cell carries the number its key was made from. A recycled cell that kept old data,
        // or a mix-up of cells during growth, would break this match.
        EXPECT_EQ(key_of(*static_cast<int*>(data)), key);
    }
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(seen.size(), t->ncells);
    hash_delete_ht(&t);
}

// A cell entered before the switch would be missing from the chain, so the request is ignored once
// the table has a cell. An ordered scan on such a table ends at once and leaves the iterator null.
TEST(HashStr, OrderCannotBeSwitchedOnAfterTheFirstCell) {
    hash_table* t = hash_str_create(10, 0, 0);
    hash_str_enter(t, "a", nullptr, nullptr);
    hash_set_order(t);
    EXPECT_FALSE(t->order);
    hash_iter_t it = nullptr;
    EXPECT_EQ(hash_str_next_in_order(t, &it, nullptr, nullptr), 0);
    EXPECT_EQ(it, nullptr);
    hash_delete_ht(&t);
}

// Freeing the cell that the scan has just returned is allowed, and the scan must still reach all
// the others. The key is copied into seen first, because the pointer belongs to the table.
TEST(HashStr, ScanVisitsEveryCellOnceAndMayRemoveIt) {
    hash_table* t = hash_str_create(7, 0, 1);
    std::set<std::string> all;
    for (int i = 0; i < 100; ++i) {
        hash_str_enter(t, key_of(i).c_str(), nullptr, nullptr);
        all.insert(key_of(i));
    }
    // A multiset keeps repeated visits. The comparison of sets below shows that no key was missed,
    // and the comparison of sizes shows that none came twice.
    std::multiset<std::string> seen;
    hash_iter_t it = nullptr;
    const char* key = nullptr;
    while (hash_str_next(t, &it, &key, nullptr)) {
        seen.insert(key);
        hash_str_free(t, key, nullptr, nullptr);  // the current cell may go
    }
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
    EXPECT_EQ(seen.size(), all.size());
    EXPECT_EQ(t->ncells, 0u);

    // An empty table ends at once; a scan given up early is freed by term.
    EXPECT_EQ(hash_str_next(t, &it, &key, nullptr), 0);
    EXPECT_EQ(it, nullptr);
    hash_str_enter(t, "a", nullptr, nullptr);
    hash_str_enter(t, "b", nullptr, nullptr);
    // After one of two cells the scan is still open, so the iterator is non-null. Leaving the loop
    // early without hash_term_scan would leak it.
    ASSERT_EQ(hash_str_next(t, &it, &key, nullptr), 1);
    EXPECT_NE(it, nullptr);
    hash_term_scan(&it);
    EXPECT_EQ(it, nullptr);
    hash_delete_ht(&t);
}

// The hash skips white space altogether, so "a b" and "ab" both give 12611 and share a bucket. The
// comparison is stricter: the amount and kind of white space do not matter, but a gap between
// words does.
TEST(HashStr, IgnoreSpacesMatchesOnWordsOnly) {
    hash_table* t = hash_str_ignore_spaces(hash_str_create(10, 0, 0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hash_str_enter(t, " a  b ", nullptr, nullptr), 0);
    EXPECT_EQ(hash_str_enter(t, "a b", nullptr, nullptr), 1);
    EXPECT_EQ(hash_str_lookup(t, "a\tb", nullptr, nullptr), 1);
    EXPECT_EQ(hash_str_lookup(t, "ab", nullptr, nullptr), 0);  // same hash, not equal
    hash_delete_ht(&t);
}

TEST(HashStr, SmallDataStillHoldsAPointer) {
    // Callers keep a pointer in a 4-byte data field: cells hold at least 8.
    hash_table* t = hash_str_create(1, 4, 1);
    // The address of the vector object serves as a recognisable pointer value. It stays the same
    // while push_back moves the elements.
    std::vector<void*> slots;
    for (int i = 0; i < 50; ++i) {
        void* data = nullptr;
        hash_str_enter(t, key_of(i).c_str(), nullptr, &data);
        // The store below writes a whole pointer, so the data address has to be aligned for one
        // even though only 4 bytes were asked for.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(void*), 0u);
        *static_cast<void**>(data) = &slots;
        slots.push_back(data);
    }
    for (int i = 0; i < 50; ++i) {
        const char* key = nullptr;
        void* data = nullptr;
        ASSERT_EQ(hash_str_lookup(t, key_of(i).c_str(), &key, &data), 1);
        EXPECT_EQ(key_of(i), key);
        // Checked after all the cells are filled. If a pointer did not fit its cell, the write to
        // a neighbour could have damaged it by now.
        EXPECT_EQ(*static_cast<void**>(data), &slots);
    }
    hash_delete_ht(&t);
}

// The return value tells whether the call added anything: 0 when it entered new keys, 1 when there
// was nothing new. That is why an empty list and a repeated list give the same answer.
TEST(HashStr, EnterList) {
    hash_table* t = hash_str_create(10, 0, 0);
    list* l = list_create(STG_AREA_HEAP, 0);
    EXPECT_EQ(hash_str_enter_list(t, l), 1);  // empty
    // Writable arrays, because the list stores plain void pointers. The table does not copy these
    // keys, so the arrays have to stay alive until it is deleted.
    char a[] = "a", b[] = "b";
    list_append(l, a);
    list_append(l, b);
    EXPECT_EQ(hash_str_enter_list(t, l), 0);
    EXPECT_EQ(hash_str_enter_list(t, l), 1);
    EXPECT_EQ(t->ncells, 2u);
    list_destroy(l);
    hash_delete_ht(&t);
}

// With the cell primitives the caller does the work that the string functions do for themselves:
// it supplies the hash value and stores the key in the new cell. Nothing checks for duplicates on
// this path.
TEST(HashStr, IntegerKeysThroughTheCellPrimitives) {
    hash_table* t = hash_create_ht(5, sizeof(long), HASH_KEY_INT, 0, 0, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    std::vector<hash_cell*> cells;
    for (intptr_t k = 1; k <= 20; ++k) {
        hash_cell* c = hash_create_cell(t, static_cast<uint32_t>(k));
        ASSERT_NE(c, nullptr);
        c->key = reinterpret_cast<const void*>(k);
        *static_cast<long*>(hash_cell_data(c)) = static_cast<long>(k) * 10;
        cells.push_back(c);
    }
    EXPECT_EQ(t->ncells, 20u);
    // cells[4] holds key 5 and cells[9] holds key 10. The third argument is only a hint for the
    // cell before it in the chain. Key 1 hashes to another bucket than key 10, so cells[0] cannot
    // be its predecessor, and unlinking through it would damage a chain.
    hash_free_cell(t, cells[4], nullptr);   // the predecessor is found
    hash_free_cell(t, cells[9], cells[0]);  // a wrong predecessor is not trusted
    EXPECT_EQ(t->ncells, 18u);
    long sum = 0;
    hash_iter_t it = nullptr;
    hash_cell* c = nullptr;
    while (hash_next(t, &it, &c)) sum += *static_cast<long*>(hash_cell_data(c));
    // The keys 1 to 20 add up to 210. Without 5 and 10 that leaves 195, and each cell holds ten
    // times its key, so the sum is 1950.
    EXPECT_EQ(sum, 10L * (210 - 5 - 10));
    EXPECT_EQ(hash_get_key_bytes(t), 0u);
    hash_delete_ht(&t);

    hash_table* f = hash_create_ht(5, 0, HASH_KEY_FLEN, 0, 12, nullptr, nullptr);
    EXPECT_EQ(f, nullptr);  // fixed-length keys need their own functions
}

// The dump functions write straight to standard output, so the stream is diverted while fn runs.
// GoogleTest allows only one such capture at a time.
std::string captured_stdout(void (*fn)(const hash_table*), const hash_table* t) {
    ::testing::internal::CaptureStdout();
    fn(t);
    return ::testing::internal::GetCapturedStdout();
}

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The %016lx conversions need an argument of exactly type unsigned long, which is also why null
// pointers are passed as 0ul.
unsigned long ul(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Checks the dump text byte for byte. The addresses change from run to run, so the expected text
// is built from the live pointers.
TEST(HashStr, DumpFormat) {
    hash_table* t = hash_str_create(2, 8, 0);  // 2 buckets: "a" (97) in 1, "b" (98) in 0
    hash_set_order(t);
    hash_set_dynamic(t, 3);
    void* da = nullptr;
    void* db = nullptr;
    hash_str_enter(t, "a", nullptr, &da);
    hash_str_enter(t, "b", nullptr, &db);
    // The data of a cell begins right after its header, so one hash_cell back from the data
    // address is the cell itself.
    auto* ca = static_cast<hash_cell*>(da) - 1;
    auto* cb = static_cast<hash_cell*>(db) - 1;
    // Cells are listed by bucket, so "b" comes first although it was entered second. Each is alone
    // in its bucket and has a null next, while the order and back fields link "a" to "b" and "b"
    // to "a". The climit of 6 is 3 cells times 2 buckets.
    std::string want = "-------------------------- Hash Table Dump ------------------------------------\n" +
                       fmt("(hash) ht 0x%016lx: bkts=0x%016lx, #bkts=2, #cells=2, dbytes=8,\n", ul(t), ul(t->buckets)) +
                       fmt("       area=0x%016lx, keytype=HASH_KEY_STR, copyk=F\n", ul(t->area)) +
                       fmt("       limit=3, climit=6, order=T, 1cell=0x%016lx, lcell=0x%016lx\n", ul(ca), ul(cb)) +
                       "bucket 0:\n" +
                       fmt("  cell 0x%016lx: hval=98, datap=0x%016lx, next=0x%016lx, order=0x%016lx, back=0x%016lx\n",
                           ul(cb), ul(db), 0ul, 0ul, ul(ca)) +
                       "    key=\"b\"\n" + "bucket 1:\n" +
                       fmt("  cell 0x%016lx: hval=97, datap=0x%016lx, next=0x%016lx, order=0x%016lx, back=0x%016lx\n",
                           ul(ca), ul(da), 0ul, ul(cb), 0ul) +
                       "    key=\"a\"\n";
    EXPECT_EQ(captured_stdout(hash_dump, t), want);
    hash_delete_ht(&t);

    // This table has neither a growth limit nor an order chain, so the limit line and the order
    // and back fields are left out. The hash 7 and the key -7 differ on purpose: the dump must
    // show the key as a signed number and not repeat the hash.
    hash_table* n = hash_create_ht(1, 0, HASH_KEY_INT, 0, 0, nullptr, nullptr);
    hash_cell* c = hash_create_cell(n, 7);
    c->key = reinterpret_cast<const void*>(intptr_t{-7});
    want = "-------------------------- Hash Table Dump ------------------------------------\n" +
           fmt("(hash) ht 0x%016lx: bkts=0x%016lx, #bkts=1, #cells=1, dbytes=0,\n", ul(n), ul(n->buckets)) +
           fmt("       area=0x%016lx, keytype=HASH_KEY_INT, copyk=F\n", ul(n->area)) + "bucket 0:\n" +
           fmt("  cell 0x%016lx: key=-7, hval=7, datap=0x%016lx, next=0x%016lx\n", ul(c), ul(hash_cell_data(c)), 0ul);
    EXPECT_EQ(captured_stdout(hash_dump, n), want);
    hash_delete_ht(&n);
}

TEST(HashStr, DumpStatsTalliesChainLengths) {
    hash_table* t = hash_str_create(3, 0, 1);  // 3 buckets
    // Hashes: "a" 97 -> 1, "d" 100 -> 1, "b" 98 -> 2; bucket 0 stays empty.
    for (const char* k : {"a", "d", "b", "gone"}) hash_str_enter(t, k, nullptr, nullptr);
    // Leaves one cell on the free list for the statistics to count. It happens before the capture
    // starts, so only the text of the dump is compared.
    hash_str_free(t, "gone", nullptr, nullptr);
    std::string out = captured_stdout(hash_dump_stats, t);
    std::string want =
        "-------------------------- Hash Table Statistics ------------------------------\n"
        "bucket 1: 2\n"
        "bucket 2: 1\n"
        "Number of entries on free list: 1\n"
        "\n"
        "number of buckets: 3\n"
        "number of cells: 3\n"
        "#buckets with 0 entries: 1\n"
        "#buckets with 1 entries: 1\n"
        "#buckets with 2 entries: 1\n";
    EXPECT_EQ(out, want);
    hash_delete_ht(&t);

    // With a single bucket all 60 keys share one chain. The tally must show that length as it is,
    // not lump it together with shorter ones.
    hash_table* one = hash_str_create(1, 0, 1);  // one chain longer than 49
    for (int i = 0; i < 60; ++i) hash_str_enter(one, key_of(i).c_str(), nullptr, nullptr);
    out = captured_stdout(hash_dump_stats, one);
    EXPECT_NE(out.find("#buckets with 60 entries: 1\n"), std::string::npos) << out;
    hash_delete_ht(&one);
}

}  // namespace
