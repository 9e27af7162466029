// XDR support routines for generated record code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rpc/xdr_ez.h"

namespace {

using ez_bytes = std::vector<uint8_t>;

// A memory stream together with its buffer. The stream keeps the address of buf, so an ez_mem must
// stay where it was made and not be copied.
struct ez_mem {
    alignas(8) uint8_t buf[256] = {};
    xdr_stream x{};
    explicit ez_mem(int32_t op) { xdrmem_create(&x, buf, sizeof buf, op); }
    // The stream ends exactly where the input ends, not at the end of buf, so that truncated data
    // is noticed. The input must fit in 256 bytes.
    ez_mem(const ez_bytes& in) {
        std::memcpy(buf, in.data(), in.size());
        xdrmem_create(&x, buf, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    }
    // The stream's position is the number of bytes encoded so far.
    ez_bytes written() { return ez_bytes(buf, buf + xdrs_getpos(&x)); }
};

// A null string is sent as length -1, four 0xFF bytes. It has no characters to count, so even a
// maximum of 0 lets it through both ways.
TEST(EzString8, NullIsMinusOneWhateverTheMax) {
    ez_mem m(XDR_OP_ENCODE);
    char* none = nullptr;
    ASSERT_TRUE(xdr_ez_string8(&m.x, &none, 0));
    EXPECT_EQ(m.written(), (ez_bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    ez_mem d(m.written());
    char* got = reinterpret_cast<char*>(&d);  // any old value is replaced by null
    ASSERT_TRUE(xdr_ez_string8(&d.x, &got, 0));
    EXPECT_EQ(got, nullptr);
}

TEST(EzString8, RoundTripEmptyAndText) {
    ez_mem m(XDR_OP_ENCODE);
    char empty[] = "";
    char text[] = "abcde";
    char* p = empty;
    ASSERT_TRUE(xdr_ez_string8_nolimit(&m.x, &p));
    p = text;
    // A maximum equal to the length is still accepted. The text takes 4 + 5 + 3 padding bytes,
    // after the 4 of the empty string.
    ASSERT_TRUE(xdr_ez_string8(&m.x, &p, 5));
    EXPECT_EQ(m.written(), (ez_bytes{0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));

    ez_mem d(m.written());
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_TRUE(xdr_ez_string8_nolimit(&d.x, &a));
    ASSERT_TRUE(xdr_ez_string8(&d.x, &b, -1));
    // An empty string must come back as an allocated "", distinct from null.
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "");
    EXPECT_STREQ(b, "abcde");
    // Each string is freed through the routine that did not decode it, showing that the two share
    // one form of allocation. Freeing also resets the pointer to null.
    EXPECT_TRUE(xdr_ez_free(&a, xdr_proc<xdr_ez_string8>, 0xFFFFFFFFu));
    EXPECT_TRUE(xdr_ez_free(&b, xdr_proc<xdr_ez_string8_nolimit>, 0));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

// The length is written or read before it is compared with the maximum, so a refusal leaves the
// stream at position 4, and the decoder has not set the pointer.
TEST(EzString8, OverMaxFailsAfterTheLengthUnit) {
    char text[] = "abcde";
    char* p = text;
    ez_mem m(XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_ez_string8(&m.x, &p, 4));
    EXPECT_EQ(xdrs_getpos(&m.x), 4u);

    ez_mem d(ez_bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0});
    char* got = nullptr;
    EXPECT_FALSE(xdr_ez_string8(&d.x, &got, 4));
    EXPECT_EQ(xdrs_getpos(&d.x), 4u);
    EXPECT_EQ(got, nullptr);
}

TEST(EzString8, RefusesNegativeAndOverlongLengths) {
    char* got = nullptr;
    // 0xFFFFFFFE is -2; of the negative lengths only -1 has a meaning, that of null. The second
    // input claims 0x7FFFFFFF characters but holds four.
    ez_mem neg(ez_bytes{0xFF, 0xFF, 0xFF, 0xFE});
    EXPECT_FALSE(xdr_ez_string8(&neg.x, &got, -1));
    ez_mem big(ez_bytes{0x7F, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'});
    EXPECT_FALSE(xdr_ez_string8(&big.x, &got, -1));
    EXPECT_EQ(got, nullptr);
}

struct ez_int_list {
    int32_t* p;
    uint32_t n;
};

// With no elements there is no array to allocate, so the caller has nothing to free.
TEST(EzArray, CountZeroDecodesToNull) {
    ez_mem d(ez_bytes{0, 0, 0, 0});
    ez_int_list l{};
    ASSERT_TRUE(xdr_ez_array(&d.x, reinterpret_cast<void**>(&l.p), &l.n, 10, 4, xdr_proc<xdr_int>, 0));
    EXPECT_EQ(l.p, nullptr);
    EXPECT_EQ(l.n, 0u);
}

TEST(EzArray, ElementsGetTheExtraArgument) {
    // Static, so that the lambda can reach it without a capture and still convert to a plain
    // function pointer.
    static std::vector<uint32_t> seen;
    seen.clear();
    auto proc = [](xdr_stream* x, void* el, uint32_t extra) -> bool_t {
        seen.push_back(extra);
        return xdr_int(x, static_cast<int32_t*>(el));
    };
    int32_t vals[] = {4, 5};
    ez_int_list l{vals, 2};
    ez_mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_ez_array(&m.x, reinterpret_cast<void**>(&l.p), &l.n, 2, 4, proc, 77));
    EXPECT_EQ(m.written(), (ez_bytes{0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5}));
    EXPECT_EQ(seen, (std::vector<uint32_t>{77, 77}));
    // Two elements against a maximum of 1: the limit applies to encoding as well.
    EXPECT_FALSE(xdr_ez_array(&m.x, reinterpret_cast<void**>(&l.p), &l.n, 1, 4, proc, 77));

    ez_mem d(ez_bytes{0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5});
    ez_int_list got{};
    ASSERT_TRUE(xdr_ez_array(&d.x, reinterpret_cast<void**>(&got.p), &got.n, 2, 4, proc, 9));
    EXPECT_EQ(got.p[1], 5);
    // Integers own no memory, so freeing the array alone is enough.
    std::free(got.p);
}

TEST(EzArray, CountBeyondTheInputAllocatesNothing) {
    // The count is 0x100000, or 1048576 elements of 4 bytes, with only 4 bytes of data behind it.
    // No limit is given, so the refusal must come from the input being too short.
    ez_mem d(ez_bytes{0x00, 0x10, 0x00, 0x00, 0, 0, 0, 1});
    ez_int_list got{};
    EXPECT_FALSE(xdr_ez_array(&d.x, reinterpret_cast<void**>(&got.p), &got.n, XDR_NO_LIMIT, 4, xdr_proc<xdr_int>, 0));
    EXPECT_EQ(got.p, nullptr);
}

// The counterpart of the test above: 50 elements follow from a 4-byte input, so having fewer bytes
// left than elements is not in itself a reason to refuse.
TEST(EzArray, ElementsThatTakeNoBytesDecode) {
    auto empty = [](xdr_stream*, void*, uint32_t) -> bool_t { return 1; };
    alignas(8) uint8_t elements[50] = {};
    void* p = elements;
    uint32_t n = 50;
    ez_mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_ez_array(&m.x, &p, &n, XDR_NO_LIMIT, 1, empty, 0));
    ASSERT_EQ(m.written(), (ez_bytes{0, 0, 0, 50}));

    ez_mem d(m.written());
    void* got = nullptr;
    uint32_t got_n = 0;
    ASSERT_TRUE(xdr_ez_array(&d.x, &got, &got_n, XDR_NO_LIMIT, 1, empty, 0));
    EXPECT_EQ(got_n, 50u);
    EXPECT_EQ(xdrs_getpos(&d.x), 4u);
    std::free(got);
}

struct hyper_ptrs {
    void** p;
    uint32_t n;
};

TEST(EzParray, PresentAndAbsentElements) {
    // The two halves differ, 1 and 2, so the expected bytes also show that the high word goes
    // first.
    int64_t one = 0x100000002ll;
    void* elems[] = {&one, nullptr};
    hyper_ptrs a{elems, 2};
    ez_mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_ez_parray(&m.x, &a.p, &a.n, 2, sizeof(int64_t), xdr_proc<xdr_hyper>, 0));
    EXPECT_EQ(m.written(), (ez_bytes{0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}));

    ez_mem d(m.written());
    hyper_ptrs got{};
    ASSERT_TRUE(xdr_ez_parray(&d.x, &got.p, &got.n, 2, sizeof(int64_t), xdr_proc<xdr_hyper>, 0));
    ASSERT_EQ(got.n, 2u);
    EXPECT_EQ(*static_cast<int64_t*>(got.p[0]), one);
    EXPECT_EQ(got.p[1], nullptr);
    xdr_stream f{};
    f.op = XDR_OP_FREE;
    // A free touches no data, so the stream needs only its op set. The maximum of 0 against two
    // elements shows that the limit is not applied when freeing.
    ASSERT_TRUE(xdr_ez_parray(&f, &got.p, &got.n, 0, sizeof(int64_t), xdr_proc<xdr_hyper>, 0));
    EXPECT_EQ(got.p, nullptr);
}

TEST(EzPvector, FreeLeavesTheCallersSlots) {
    // No count here, only the slots: flag 1 with the words 7 and 8, then flag 0 for the absent
    // one.
    ez_mem d(ez_bytes{0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0});
    void* slots[2] = {};
    ASSERT_TRUE(xdr_ez_pvector(&d.x, slots, 2, sizeof(int64_t), xdr_proc<xdr_hyper>, 0));
    EXPECT_EQ(*static_cast<int64_t*>(slots[0]), (int64_t{7} << 32) | 8);
    EXPECT_EQ(slots[1], nullptr);
    // Only the pointer's value is compared later; what it points to is gone after the free. A
    // caller must therefore not use or free the slots again, unlike the array in the test above,
    // whose pointer becomes null.
    void* before = slots[0];
    xdr_stream f{};
    f.op = XDR_OP_FREE;
    ASSERT_TRUE(xdr_ez_pvector(&f, slots, 2, sizeof(int64_t), xdr_proc<xdr_hyper>, 0));
    EXPECT_EQ(slots[0], before);  // freed, but the slot keeps its value
}

TEST(EzPointer, ReferenceAndAbsent) {
    xdr_timeval_t tv{3, 4};
    xdr_timeval_t* p = &tv;
    xdr_timeval_t* none = nullptr;
    ez_mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_ez_pointer(&m.x, reinterpret_cast<void**>(&p), sizeof tv, xdr_proc<xdr_timeval>, 0));
    ASSERT_TRUE(xdr_ez_pointer(&m.x, reinterpret_cast<void**>(&none), sizeof tv, xdr_proc<xdr_timeval>, 0));
    EXPECT_EQ(m.written(), (ez_bytes{0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}));

    ez_mem d(m.written());
    xdr_timeval_t* a = nullptr;
    // Starts out non-null, so the check below proves that an absent value overwrites the pointer.
    xdr_timeval_t* b = &tv;
    ASSERT_TRUE(xdr_ez_pointer(&d.x, reinterpret_cast<void**>(&a), sizeof tv, xdr_proc<xdr_timeval>, 0));
    ASSERT_TRUE(xdr_ez_pointer(&d.x, reinterpret_cast<void**>(&b), sizeof tv, xdr_proc<xdr_timeval>, 0));
    EXPECT_EQ(a->tv_usec, 4);
    EXPECT_EQ(b, nullptr);
    xdr_stream f{};
    f.op = XDR_OP_FREE;
    // The presence flag exists only on the wire, so a value decoded as a pointer can be freed as a
    // reference.
    ASSERT_TRUE(xdr_ez_reference(&f, reinterpret_cast<void**>(&a), sizeof tv, xdr_proc<xdr_timeval>, 0));
    EXPECT_EQ(a, nullptr);
}

TEST(EzVector, StopsAtTheFirstFailure) {
    // Input for two of the three integers: the first two are stored, the third fails, and its slot
    // keeps the -1 it started with.
    ez_mem d(ez_bytes{0, 0, 0, 1, 0, 0, 0, 2});
    int32_t out[3] = {0, 0, -1};
    EXPECT_FALSE(xdr_ez_vector(&d.x, out, 3, 4, xdr_proc<xdr_int>, 0));
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], -1);
}

TEST(EzFree, ReturnsTheProceduresResult) {
    // Refuses only when it sees both the free operation and the argument 3, so the first check
    // fails unless xdr_ez_free passes both on along with the result.
    auto refuse = [](xdr_stream* x, void*, uint32_t extra) -> bool_t {
        return x->op == XDR_OP_FREE && extra == 3 ? 0 : 1;
    };
    int dummy = 0;
    EXPECT_FALSE(xdr_ez_free(&dummy, refuse, 3));
    EXPECT_TRUE(xdr_ez_free(&dummy, refuse, 4));
}

}  // namespace
