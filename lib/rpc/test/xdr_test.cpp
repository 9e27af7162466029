// Memory streams and the primitive XDR routines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rpc/xdr.h"
#include "lib/rpc/xdr_ez.h"

namespace {

using wire_bytes = std::vector<uint8_t>;

// An aligned buffer with an encode or decode stream over it.
struct mem {
    // Aligned because xdrs_inline hands out pointers on aligned buffers only. The stream points
    // into this array, so a mem must not be copied or moved.
    alignas(8) uint8_t buf[2048] = {};
    xdr_stream x{};
    explicit mem(int32_t op, uint32_t size = sizeof buf) { xdrmem_create(&x, buf, size, op); }
    // The stream covers just the input, not all 2048 bytes, so reading past the input fails as it
    // would on a truncated message. Larger input aborts, since the copy would overrun `buf`.
    mem(const wire_bytes& in) {
        if (in.size() > sizeof buf) std::abort();
        std::memcpy(buf, in.data(), in.size());
        xdrmem_create(&x, buf, static_cast<uint32_t>(in.size()), XDR_OP_DECODE);
    }
    // Everything up to the current position, so moving the position back also shortens the result.
    wire_bytes written() { return wire_bytes(buf, buf + xdrs_getpos(&x)); }
};

TEST(XdrMem, EmptyStreamFailsUnitsButNotEmptyItems) {
    mem m(XDR_OP_ENCODE, 0);
    int32_t v = 1;
    EXPECT_FALSE(xdrs_putlong(&m.x, &v));
    // The direction is encode, yet a direct unit read is tried as well: with zero bytes of room
    // both must fail.
    EXPECT_FALSE(xdrs_getlong(&m.x, &v));
    // Zero bytes need no room, so this succeeds even on a stream of size 0.
    EXPECT_TRUE(xdr_opaque(&m.x, m.buf, 0));
    EXPECT_TRUE(xdr_void(&m.x, nullptr));
    EXPECT_EQ(xdrs_getpos(&m.x), 0u);
}

TEST(XdrMem, PutLongUpToTheLastByteThenFailsUnchanged) {
    mem m(XDR_OP_ENCODE, 8);
    int32_t v = 0x01020304;
    ASSERT_TRUE(xdrs_putlong(&m.x, &v));
    ASSERT_TRUE(xdrs_putlong(&m.x, &v));
    EXPECT_EQ(m.x.remaining, 0u);
    // 8 bytes hold two units. The third put must leave position and contents alone, so that a
    // caller can still use what was written.
    EXPECT_FALSE(xdrs_putlong(&m.x, &v));
    EXPECT_EQ(xdrs_getpos(&m.x), 8u);
    EXPECT_EQ(m.written(), (wire_bytes{1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(XdrMem, SetPositionWithinTheBufferOnly) {
    mem m(XDR_OP_ENCODE, 16);
    int32_t v = 7;
    ASSERT_TRUE(xdrs_putlong(&m.x, &v));
    // The position just past the last byte is valid and leaves no room; one further is refused and
    // does not move the stream.
    EXPECT_TRUE(xdrs_setpos(&m.x, 16));
    EXPECT_EQ(m.x.remaining, 0u);
    EXPECT_FALSE(xdrs_setpos(&m.x, 17));
    EXPECT_EQ(xdrs_getpos(&m.x), 16u);
    // Moving back gives the room back.
    EXPECT_TRUE(xdrs_setpos(&m.x, 4));
    EXPECT_EQ(m.x.remaining, 12u);
    EXPECT_EQ(xdrs_getpos(&m.x), 4u);
}

TEST(XdrMem, InlineOnAlignedBuffersOnly) {
    alignas(8) char buf[16] = {};
    xdr_stream x;
    xdrmem_create(&x, buf, 16, XDR_OP_DECODE);
    // Success returns the address inside the buffer and advances the position by the bytes handed
    // out.
    EXPECT_EQ(xdrs_inline(&x, 8), buf);
    EXPECT_EQ(xdrs_getpos(&x), 8u);
    // 8 of 16 bytes are left, so 9 are refused and the position stays put.
    EXPECT_EQ(xdrs_inline(&x, 9), nullptr);
    EXPECT_EQ(xdrs_getpos(&x), 8u);

    xdrmem_create(&x, buf + 1, 12, XDR_OP_DECODE);
    // There is room for 4 bytes, so the odd address alone causes the refusal. Callers of
    // xdrs_inline need a path for null.
    EXPECT_EQ(xdrs_inline(&x, 4), nullptr);
    // The unit-wise path still works at an odd address.
    std::memcpy(buf + 1, "\x80\x00\x00\x01", 4);
    int32_t v;
    ASSERT_TRUE(xdr_int(&x, &v));
    EXPECT_EQ(v, static_cast<int32_t>(0x80000001u));
}

TEST(XdrMem, DestroyThroughTheTableLeavesThePublicWord) {
    char buf[4];
    xdr_stream x;
    int marker;
    // Set before the stream is created, to show that creation keeps the caller's word. Only the
    // address of `marker` matters; its value is never read.
    x.public_data = &marker;
    xdrmem_create(&x, buf, 4, XDR_OP_ENCODE);
    EXPECT_EQ(x.public_data, &marker);
    ASSERT_NE(x.ops->destroy, nullptr);
    // Memory streams have no control operation, so code that goes through the table must test the
    // entry before calling it.
    EXPECT_EQ(x.ops->control, nullptr);
    xdrs_destroy(&x);
}

// Golden encodings of scalars.
TEST(XdrPrimitives, GoldenScalars) {
    struct row {
        const char* name;
        // Plain function pointers suffice because the lambdas capture nothing. Each one owns its
        // value, which keeps the types apart in a single table.
        bool_t (*encode)(xdr_stream*);
        wire_bytes expect;
    };
    const row rows[] = {
        {"int -2",
         [](xdr_stream* x) {
             int32_t v = -2;
             return xdr_int(x, &v);
         },
         {0xFF, 0xFF, 0xFF, 0xFE}},
        {"u_int",
         [](xdr_stream* x) {
             uint32_t v = 0x80000000u;
             return xdr_u_int(x, &v);
         },
         {0x80, 0, 0, 0}},
        {"short -1 sign-extends",
         [](xdr_stream* x) {
             // Every scalar narrower than a unit is widened to 4 bytes; a signed one carries its
             // sign along, so -1 becomes FF FF FF FF.
             int16_t v = -1;
             return xdr_short(x, &v);
         },
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"u_short zero-extends",
         [](xdr_stream* x) {
             uint16_t v = 0xFFFF;
             return xdr_u_short(x, &v);
         },
         {0, 0, 0xFF, 0xFF}},
        {"char -128",
         [](xdr_stream* x) {
             // The bits 0x80 are widened as a negative number, unlike the unsigned char row below,
             // which yields 00 00 00 80.
             char v = static_cast<char>(0x80);
             return xdr_char(x, &v);
         },
         {0xFF, 0xFF, 0xFF, 0x80}},
        {"u_char 0x80",
         [](xdr_stream* x) {
             unsigned char v = 0x80;
             return xdr_u_char(x, &v);
         },
         {0, 0, 0, 0x80}},
        {"bool 7 is 1",
         [](xdr_stream* x) {
             // Any non-zero value is normalised to 1 on the wire.
             bool_t v = 7;
             return xdr_bool(x, &v);
         },
         {0, 0, 0, 1}},
        {"int64 high 1 low 2",
         [](xdr_stream* x) {
             // Distinct halves show the word order: the high word goes first, unlike in the double
             // row.
             int64_t v = (int64_t{1} << 32) | 2;
             return xdr_int64_t(x, &v);
         },
         {0, 0, 0, 1, 0, 0, 0, 2}},
        {"hyper -1",
         [](xdr_stream* x) {
             int64_t v = -1;
             return xdr_hyper(x, &v);
         },
         wire_bytes(8, 0xFF)},
        {"u_hyper",
         [](xdr_stream* x) {
             uint64_t v = 0x0102030405060708ull;
             return xdr_u_hyper(x, &v);
         },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"float 1.0",
         [](xdr_stream* x) {
             float v = 1.0f;
             return xdr_float(x, &v);
         },
         {0x3F, 0x80, 0, 0}},
        {"double 1.0, low word first",
         [](xdr_stream* x) {
             double v = 1.0;
             return xdr_double(x, &v);
         },
         {0, 0, 0, 0, 0x3F, 0xF0, 0, 0}},
        {"timeval",
         [](xdr_stream* x) {
             xdr_timeval_t v{1, -1};
             return xdr_timeval(x, &v);
         },
         {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const row& r : rows) {
        // A fresh stream for each row, so written() holds that row's bytes and nothing else.
        mem m(XDR_OP_ENCODE);
        ASSERT_TRUE(r.encode(&m.x)) << r.name;
        EXPECT_EQ(m.written(), r.expect) << r.name;
    }
}

TEST(XdrPrimitives, DoubleDiffersFromStandardOrder) {
    double v = 1.0;
    mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_double(&m.x, &v));
    // The standard puts the word with sign and exponent, 3F F0 00 00, first. This code sends the
    // low word first and decodes in the same order, so its own round trip works while a peer in
    // standard order would read another number. Changing the order changes the wire format.
    const wire_bytes rfc4506 = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_NE(m.written(), rfc4506);
    mem d(m.written());
    double back = 0;
    ASSERT_TRUE(xdr_double(&d.x, &back));
    EXPECT_EQ(back, 1.0);
}

TEST(XdrPrimitives, DecodeKeepsTheLowBits) {
    // Of the unit 12 34 FF 80 a short keeps FF 80, which is -128; the upper half is ignored, not
    // rejected. The second unit, 5, becomes the bool 1.
    mem d(wire_bytes{0x12, 0x34, 0xFF, 0x80, 0, 0, 0, 5});
    int16_t s;
    ASSERT_TRUE(xdr_short(&d.x, &s));
    EXPECT_EQ(s, static_cast<int16_t>(0xFF80));
    bool_t b = 0;
    ASSERT_TRUE(xdr_bool(&d.x, &b));
    EXPECT_EQ(b, 1);

    mem c(wire_bytes{0x12, 0x34, 0x56, 0xC1});
    char ch;
    ASSERT_TRUE(xdr_char(&c.x, &ch));
    EXPECT_EQ(static_cast<unsigned char>(ch), 0xC1);
}

TEST(XdrPrimitives, UnknownDirectionFailsAndFreeTouchesNothing) {
    mem m(XDR_OP_ENCODE, 8);
    int32_t v = 1;
    // 3 is none of encode, decode or free. Scalars, 64-bit values and strings must all refuse it
    // instead of falling into one of the known directions.
    m.x.op = 3;
    EXPECT_FALSE(xdr_int(&m.x, &v));
    EXPECT_FALSE(xdr_hyper(&m.x, reinterpret_cast<int64_t*>(m.buf)));
    char* str = nullptr;
    EXPECT_FALSE(xdr_wrapstring(&m.x, &str));
    m.x.op = XDR_OP_FREE;
    // A scalar owns no memory, so free mode succeeds at once and moves no bytes, as the position
    // of 0 below confirms.
    EXPECT_TRUE(xdr_int(&m.x, &v));
    EXPECT_TRUE(xdr_double(&m.x, reinterpret_cast<double*>(m.buf)));
    EXPECT_EQ(xdrs_getpos(&m.x), 0u);
}

TEST(XdrOpaque, FiveBytesTakeEightWithZeroPad) {
    mem m(XDR_OP_ENCODE);
    std::memset(m.buf, 0xAA, sizeof m.buf);  // stale bytes must not show through
    char five[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(xdr_opaque(&m.x, five, 5));
    EXPECT_EQ(m.written(), (wire_bytes{1, 2, 3, 4, 5, 0, 0, 0}));

    // The pad is filled with EE to show that its content is not checked on decoding.
    mem d(wire_bytes{9, 8, 7, 6, 5, 0xEE, 0xEE, 0xEE, 0, 0, 0, 1});
    char out[5];
    ASSERT_TRUE(xdr_opaque(&d.x, out, 5));
    EXPECT_EQ(xdrs_getpos(&d.x), 8u);  // the pad is read and dropped
    EXPECT_EQ(std::memcmp(out, "\x09\x08\x07\x06\x05", 5), 0);
}

TEST(XdrBytes, EncodeDecodeFree) {
    mem m(XDR_OP_ENCODE);
    char data[] = "abcdef";
    char* p = data;
    uint32_t n = 6;
    // The maximum is inclusive: 6 bytes pass with a limit of 6. The call with 5 below shows that
    // encoding enforces it too.
    ASSERT_TRUE(xdr_bytes(&m.x, &p, &n, 6));
    EXPECT_EQ(m.written(), (wire_bytes{0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0}));
    EXPECT_FALSE(xdr_bytes(&m.x, &p, &n, 5));

    mem d(m.written());
    // Null asks the decoder to allocate the buffer. The caller then owns it and releases it by
    // running the same routine in free mode.
    char* got = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(xdr_bytes(&d.x, &got, &len, 100));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::memcmp(got, "abcdef", 6), 0);
    d.x.op = XDR_OP_FREE;
    EXPECT_TRUE(xdr_bytes(&d.x, &got, &len, 0));  // free mode ignores the maximum
    EXPECT_EQ(got, nullptr);

    mem z(wire_bytes{0, 0, 0, 0});
    ASSERT_TRUE(xdr_bytes(&z.x, &got, &len, 10));
    EXPECT_EQ(got, nullptr);  // count 0 allocates nothing
}

TEST(XdrBytes, AnnouncedLengthBeyondTheInputAllocatesNothing) {
    // 0x7FFFFFF0 bytes announced, four present: refused before any allocation
    // (an allocation of that size would trip the sanitizer's allocator).
    mem d(wire_bytes{0x7F, 0xFF, 0xFF, 0xF0, 1, 2, 3, 4});
    char* got = nullptr;
    uint32_t len = 0;
    // The caller sets no maximum, so the length has to be refused by comparing it with the four
    // bytes left in the stream.
    EXPECT_FALSE(xdr_bytes(&d.x, &got, &len, XDR_NO_LIMIT));
    EXPECT_EQ(got, nullptr);
}

TEST(XdrString, RoundTripAndLimits) {
    mem m(XDR_OP_ENCODE);
    char text[] = "hello";
    char* p = text;
    // The length is 5 without the terminator, which is not sent, so a limit of 5 passes and one of
    // 4 fails.
    ASSERT_TRUE(xdr_string(&m.x, &p, 5));
    EXPECT_EQ(m.written(), (wire_bytes{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
    mem over(XDR_OP_ENCODE);
    EXPECT_FALSE(xdr_string(&over.x, &p, 4));

    mem d(m.written());
    char* got = nullptr;
    // The decoder adds the terminator itself, as the wire has none; the comparison below depends
    // on it.
    ASSERT_TRUE(xdr_wrapstring(&d.x, &got));
    EXPECT_STREQ(got, "hello");
    // Runs the routine in free mode and clears the pointer, so nothing is left dangling.
    EXPECT_TRUE(xdr_free(xdr_proc<xdr_wrapstring>, &got));
    EXPECT_EQ(got, nullptr);
}

TEST(XdrString, LongerThanMaxFailsBeforeAllocating) {
    // All nine bytes and their pad are present, so only the limit of 8 can refuse this string.
    mem d(wire_bytes{0, 0, 0, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 0, 0});
    char* got = nullptr;
    EXPECT_FALSE(xdr_string(&d.x, &got, 8));
    EXPECT_EQ(got, nullptr);
}

TEST(XdrString, EmptyDecodesToAnAllocatedEmptyString) {
    mem d(wire_bytes{0, 0, 0, 0});
    char* got = nullptr;
    ASSERT_TRUE(xdr_wrapstring(&d.x, &got));
    // Unlike xdr_bytes with a count of 0, which leaves null, an empty string still needs a byte
    // for its terminator. The caller has to free it.
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "");
    xdr_free(xdr_proc<xdr_wrapstring>, &got);
}

TEST(XdrString, MaximumLengthWithNoLimitIsRefused) {
    // 0xFFFFFFFF + 1 wraps to 0: the terminator would land outside the block.
    wire_bytes in = {0xFF, 0xFF, 0xFF, 0xFF};
    // Data follows the length, so a decoder that allocated the wrapped size would have bytes to
    // write into it.
    in.resize(64, 'x');
    mem d(in);
    char* got = nullptr;
    EXPECT_FALSE(xdr_string(&d.x, &got, XDR_NO_LIMIT));
    EXPECT_EQ(got, nullptr);
}

TEST(XdrString, LengthBeyondTheInputIsRefused) {
    // 0x00100000 announces 1 MiB with four bytes present. No wrap-around is involved, just a
    // length that the input cannot cover.
    mem d(wire_bytes{0x00, 0x10, 0x00, 0x00, 'a', 'b', 'c', 'd'});
    char* got = nullptr;
    EXPECT_FALSE(xdr_wrapstring(&d.x, &got));
    EXPECT_EQ(got, nullptr);
}

TEST(XdrFree, NullObjectsSucceedUntouched) {
    // No buffer is attached and only the direction is set: free mode must work without touching
    // the stream's data.
    xdr_stream x{};
    x.op = XDR_OP_FREE;
    char* str = nullptr;
    EXPECT_TRUE(xdr_string(&x, &str, 0));
    char* buf = nullptr;
    uint32_t n = 5;
    EXPECT_TRUE(xdr_bytes(&x, &buf, &n, 0));
    void* arr = nullptr;
    // The limit of 0 is below the count of 5, but limits are not applied when freeing. The count
    // itself is left as it was.
    EXPECT_TRUE(xdr_array(&x, &arr, &n, 0, 4, xdr_proc<xdr_int>));
    void* ref = nullptr;
    EXPECT_TRUE(xdr_reference(&x, &ref, 8, xdr_proc<xdr_hyper>));
    EXPECT_EQ(n, 5u);
}

struct int_list {
    int32_t* p;
    uint32_t n;
};
// One routine serves to encode, decode and free a list, with at most 10 elements. Through xdr_proc
// it takes the general signature that xdr_free expects.
bool_t xdr_int_list(xdr_stream* x, int_list* l) {
    return xdr_array(x, reinterpret_cast<void**>(&l->p), &l->n, 10, sizeof(int32_t), xdr_proc<xdr_int>);
}

TEST(XdrArray, GoldenAndRoundTrip) {
    int32_t vals[] = {1, -1, 256};
    int_list l{vals, 3};
    mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_int_list(&m.x, &l));
    // A count unit and three element units, 16 bytes in all; 256 is 00 00 01 00.
    EXPECT_EQ(m.written(), (wire_bytes{0, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0}));

    mem d(m.written());
    int_list got{};
    ASSERT_TRUE(xdr_int_list(&d.x, &got));
    // Must stop the test on failure, because the next line indexes the array.
    ASSERT_EQ(got.n, 3u);
    EXPECT_EQ(got.p[2], 256);
    xdr_free(xdr_proc<xdr_int_list>, &got);
    EXPECT_EQ(got.p, nullptr);
}

TEST(XdrArray, CountLimitsAndEmpty) {
    // 11 is one above the limit in xdr_int_list and is refused before anything is allocated, so
    // `got` can be used again below.
    mem over(wire_bytes{0, 0, 0, 11});
    int_list got{};
    EXPECT_FALSE(xdr_int_list(&over.x, &got));
    EXPECT_EQ(got.p, nullptr);

    mem empty(wire_bytes{0, 0, 0, 0});
    ASSERT_TRUE(xdr_int_list(&empty.x, &got));
    EXPECT_EQ(got.p, nullptr);

    // Count times element size past 32 bits.
    mem wide(wire_bytes{0x40, 0, 0, 1});
    void* p = nullptr;
    uint32_t n = 0;
    // 0x40000001 x 8 = 0x200000008, which cut to 32 bits is 8. A wrapped product would allocate 8
    // bytes for over a billion elements.
    EXPECT_FALSE(xdr_array(&wide.x, &p, &n, XDR_NO_LIMIT, 8, xdr_proc<xdr_hyper>));
    EXPECT_EQ(p, nullptr);
}

TEST(XdrArray, CountBeyondTheInputAllocatesNothing) {
    // 0x0FFFFFFF elements of one byte do not overflow, so the overflow check cannot catch this.
    // Each element takes 4 bytes on the wire and only one is there.
    mem d(wire_bytes{0x0F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1});
    void* p = nullptr;
    uint32_t n = 0;
    EXPECT_FALSE(xdr_array(&d.x, &p, &n, XDR_NO_LIMIT, 1, xdr_proc<xdr_u_char>));
    EXPECT_EQ(p, nullptr);
}

TEST(XdrArray, ElementsThatTakeNoBytesDecode) {
    // Such elements have no unit on the wire for the room check to count;
    // refused, an array of them could be encoded but never decoded.
    struct empty_record {};
    const struct {
        const char* label;
        uint32_t elsize;
        xdrproc_t proc;
    } kinds[] = {
        {"void", 0, [](xdr_stream*, void*, uint32_t) -> bool_t { return xdr_void(); }},
        {"empty record", sizeof(empty_record), [](xdr_stream*, void*, uint32_t) -> bool_t { return 1; }},
        {"zero-length opaque", 1, [](xdr_stream* x, void* p, uint32_t) -> bool_t { return xdr_opaque(x, p, 0); }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.label);
        for (uint32_t count : {1u, 3u, 1000u}) {
            // Large enough for the highest count, 1000, at the largest element size here, 1.
            alignas(8) uint8_t elements[1000] = {};
            void* p = elements;
            uint32_t n = count;
            // Encoded right behind the array, so that any byte wrongly written or consumed for an
            // element shows up as a wrong value.
            int32_t after = 0x1234;
            mem m(XDR_OP_ENCODE);
            ASSERT_TRUE(xdr_array(&m.x, &p, &n, XDR_NO_LIMIT, k.elsize, k.proc));
            ASSERT_TRUE(xdr_int(&m.x, &after));
            // 4 bytes for the count and 4 for the trailing integer; the elements add nothing,
            // whatever their number.
            ASSERT_EQ(m.written().size(), 8u);

            mem d(m.written());
            void* got = nullptr;
            uint32_t got_n = 0;
            int32_t got_after = 0;
            ASSERT_TRUE(xdr_array(&d.x, &got, &got_n, XDR_NO_LIMIT, k.elsize, k.proc));
            EXPECT_EQ(got_n, count);
            ASSERT_TRUE(xdr_int(&d.x, &got_after));  // the trial element moved nothing
            EXPECT_EQ(got_after, 0x1234);
            xdr_stream f{};
            f.op = XDR_OP_FREE;
            xdr_array(&f, &got, &got_n, XDR_NO_LIMIT, k.elsize, k.proc);
            EXPECT_EQ(got, nullptr);
        }
    }
    // A count limit still holds for them.
    mem over(wire_bytes{0, 0, 0, 11});
    void* p = nullptr;
    uint32_t n = 0;
    EXPECT_FALSE(xdr_array(&over.x, &p, &n, 10, 0, [](xdr_stream*, void*, uint32_t) -> bool_t { return 1; }));
}

TEST(XdrArray, ElementsThatTakeNoBytesAreHeldToACeiling) {
    // Nothing in the input pays for their count: a count of 2^32-1 in four
    // bytes would otherwise ask for gigabytes and as many element calls.
    auto empty = [](xdr_stream*, void*, uint32_t) -> bool_t { return 1; };
    // These two wrappers give both array decoders the same signature, so one loop can hold them to
    // the same ceiling.
    auto plain = [](xdr_stream* x, void** p, uint32_t* n, uint32_t elsize, xdrproc_t proc) {
        return xdr_array(x, p, n, XDR_NO_LIMIT, elsize, proc);
    };
    auto ez = [](xdr_stream* x, void** p, uint32_t* n, uint32_t elsize, xdrproc_t proc) {
        return xdr_ez_array(x, p, n, XDR_NO_LIMIT, elsize, proc, 0);
    };
    // The ceiling is in bytes of memory, not elements: at size 4096 the highest count is most /
    // 4096. Elements of size 0 are held to the count itself, as if each took one byte.
    const uint32_t most = XDR_EMPTY_ELEMENTS_MAX_BYTES;
    const struct {
        uint32_t elsize;
        uint32_t count;
        bool decodes;
    } cases[] = {
        {1, most, true},           {1, most + 1, false},           {0, most, true},        {0, most + 1, false},
        {4096, most / 4096, true}, {4096, most / 4096 + 1, false}, {1, UINT32_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elsize << " x " << c.count);
        // The unary plus turns each lambda into a plain function pointer; otherwise the two would
        // have different types and could not share the list.
        for (auto decode : {+plain, +ez}) {
            // The input is the count alone, written high byte first.
            mem d(wire_bytes{static_cast<uint8_t>(c.count >> 24), static_cast<uint8_t>(c.count >> 16),
                             static_cast<uint8_t>(c.count >> 8), static_cast<uint8_t>(c.count)});
            void* p = nullptr;
            uint32_t n = 0;
            EXPECT_EQ(decode(&d.x, &p, &n, c.elsize, empty) != 0, c.decodes);
            EXPECT_EQ(p != nullptr, c.decodes);
            // The elements own nothing, so the block can go without a pass in free mode. Freeing
            // null after a refusal does nothing.
            std::free(p);
        }
    }
}

TEST(XdrArray, FailedElementLeavesWhatWasDecodedForFree) {
    // Three strings announced; the third is cut short.
    mem d(wire_bytes{0, 0, 0, 3, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 2, 'b', 'c', 0, 0, 0, 0, 0, 4, 'd'});
    struct {
        char** p;
        uint32_t n;
    } arr{};
    // "a" and "bc" take 8 bytes each behind the count. The third string announces 4 bytes but only
    // 'd' follows, so the array fails after two good elements.
    EXPECT_FALSE(xdr_array(&d.x, reinterpret_cast<void**>(&arr.p), &arr.n, XDR_NO_LIMIT, sizeof(char*),
                           xdr_proc<xdr_wrapstring>));
    // The block survives the failure, and so do the strings decoded into it. The caller must
    // therefore run the routine in free mode even after a false return.
    ASSERT_NE(arr.p, nullptr);
    EXPECT_STREQ(arr.p[1], "bc");
    xdr_stream f{};
    f.op = XDR_OP_FREE;
    xdr_array(&f, reinterpret_cast<void**>(&arr.p), &arr.n, XDR_NO_LIMIT, sizeof(char*), xdr_proc<xdr_wrapstring>);
    EXPECT_EQ(arr.p, nullptr);  // leak checking at exit proves the strings went too
}

TEST(XdrVector, FixedCountNoCountOnTheWire) {
    int16_t v[3] = {1, 2, 3};
    mem m(XDR_OP_ENCODE);
    // The count comes from the caller and is not sent. An int16_t takes 2 bytes in memory but a
    // full unit on the wire, so both sizes matter.
    ASSERT_TRUE(xdr_vector(&m.x, v, 3, sizeof(int16_t), xdr_proc<xdr_short>));
    EXPECT_EQ(m.written(), (wire_bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
    mem cut(wire_bytes{0, 0, 0, 9, 0, 0, 0, 8});
    int16_t out[3] = {};
    EXPECT_FALSE(xdr_vector(&cut.x, out, 3, sizeof(int16_t), xdr_proc<xdr_short>));
    // The input ends after two of three units. What was decoded before the failure stays in the
    // caller's array.
    EXPECT_EQ(out[1], 8);
}

struct node {
    int32_t v;
    node* next;
};
// Calls itself through xdr_pointer, so a list is handled one nested call per node, and its length
// sets the stack depth. The order of the two calls is the wire order: value first, then the flag
// for the next node.
bool_t xdr_node(xdr_stream* x, node* n) {
    return xdr_int(x, &n->v) && xdr_pointer(x, reinterpret_cast<void**>(&n->next), sizeof(node), xdr_proc<xdr_node>);
}

TEST(XdrPointer, NullAndPresentPointers) {
    node second{2, nullptr};
    node first{1, &second};
    node* head = &first;
    mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_pointer(&m.x, reinterpret_cast<void**>(&head), sizeof(node), xdr_proc<xdr_node>));
    // Flag 1, value 1, flag 1, value 2, and a flag of 0 that ends the list: five units.
    EXPECT_EQ(m.written(), (wire_bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}));

    node* none = nullptr;
    mem n(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_pointer(&n.x, reinterpret_cast<void**>(&none), sizeof(node), xdr_proc<xdr_node>));
    EXPECT_EQ(n.written(), (wire_bytes{0, 0, 0, 0}));

    mem d(m.written());
    node* got = nullptr;
    ASSERT_TRUE(xdr_pointer(&d.x, reinterpret_cast<void**>(&got), sizeof(node), xdr_proc<xdr_node>));
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->next, nullptr);
    EXPECT_EQ(got->next->v, 2);
    EXPECT_EQ(got->next->next, nullptr);
    xdr_stream f{};
    f.op = XDR_OP_FREE;
    // Releases the whole chain, since each node's routine frees what its `next` points to first.
    EXPECT_TRUE(xdr_pointer(&f, reinterpret_cast<void**>(&got), sizeof(node), xdr_proc<xdr_node>));
    EXPECT_EQ(got, nullptr);

    mem absent(wire_bytes{0, 0, 0, 0});
    node keep{};
    // Starts non-null to show that an absent object overwrites the pointer. `keep` lives on the
    // stack; a heap object held here would need another owner.
    node* p = &keep;
    ASSERT_TRUE(xdr_pointer(&absent.x, reinterpret_cast<void**>(&p), sizeof(node), xdr_proc<xdr_node>));
    EXPECT_EQ(p, nullptr);
}

TEST(XdrReference, AllocatesOnDecodeAndEncodesTheObjectOnly) {
    xdr_timeval_t tv{5, 6};
    xdr_timeval_t* p = &tv;
    mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_reference(&m.x, reinterpret_cast<void**>(&p), sizeof tv, xdr_proc<xdr_timeval>));
    // Just the two fields, without the presence flag that xdr_pointer sends, so a reference has no
    // way to say null on the wire.
    EXPECT_EQ(m.written(), (wire_bytes{0, 0, 0, 5, 0, 0, 0, 6}));
    mem d(m.written());
    xdr_timeval_t* got = nullptr;
    ASSERT_TRUE(xdr_reference(&d.x, reinterpret_cast<void**>(&got), sizeof tv, xdr_proc<xdr_timeval>));
    EXPECT_EQ(got->tv_usec, 6);
    // The struct holds no pointers of its own, so freeing the one block is enough.
    std::free(got);
}

struct tagged {
    int32_t tag;
    union {
        int32_t i;
        char* s;
    } u;
};
// The entry with the null routine ends the table, since no length is passed along with it. Its 0
// is not an arm.
const xdr_discrim tagged_arms[] = {{1, xdr_proc<xdr_int>}, {2, xdr_proc<xdr_wrapstring>}, {0, nullptr}};

TEST(XdrUnion, ArmsDefaultAndNoMatch) {
    tagged t{1, {.i = -3}};
    mem m(XDR_OP_ENCODE);
    ASSERT_TRUE(xdr_union(&m.x, &t.tag, &t.u, tagged_arms, nullptr));
    // The tag goes first, then the arm it selects: 1 and then -3.
    EXPECT_EQ(m.written(), (wire_bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFD}));

    mem d(wire_bytes{0, 0, 0, 2, 0, 0, 0, 2, 'o', 'k', 0, 0});
    tagged got{};
    ASSERT_TRUE(xdr_union(&d.x, &got.tag, &got.u, tagged_arms, nullptr));
    EXPECT_STREQ(got.u.s, "ok");
    xdr_stream f{};
    f.op = XDR_OP_FREE;
    // Free mode picks the arm by the tag still in the object, so the tag must not change between
    // decoding and freeing.
    ASSERT_TRUE(xdr_union(&f, &got.tag, &got.u, tagged_arms, nullptr));
    EXPECT_EQ(got.u.s, nullptr);

    mem unknown(wire_bytes{0, 0, 0, 9});
    // 9 matches no arm. Without a default routine the union fails; below, xdr_void as the default
    // accepts it with no further data.
    EXPECT_FALSE(xdr_union(&unknown.x, &got.tag, &got.u, tagged_arms, nullptr));
    mem dflt(wire_bytes{0, 0, 0, 9});
    EXPECT_TRUE(xdr_union(&dflt.x, &got.tag, &got.u, tagged_arms, xdr_proc<xdr_void>));
}

TEST(XdrNetobj, UpTo1024Bytes) {
    // 0x0401 is 1025, one above the maximum. The input holds 1028 more bytes, 1025 rounded up to
    // whole units, so only the limit can refuse it.
    wire_bytes in = {0, 0, 4, 1};
    in.resize(4 + 1028, 0);
    mem d(in);
    netobj n{};
    EXPECT_FALSE(xdr_netobj(&d.x, &n));
    EXPECT_EQ(n.bytes, nullptr);
}

TEST(RpcWarn, LinesOnStandardError) {
    testing::internal::CaptureStderr();
    ks_rpc_warnx("xdr_bytes: %s", "out of memory");
    // Set directly before ks_rpc_warn, which appends the text for errno; the call above could have
    // changed it.
    errno = ENOENT;
    ks_rpc_warn("cannot open %s", "f");
    const std::string err = testing::internal::GetCapturedStderr();
    // Both add the newline, but only ks_rpc_warn appends the error text, after a colon with no
    // space.
    EXPECT_EQ(err, std::string("xdr_bytes: out of memory\ncannot open f:") + std::strerror(ENOENT) + "\n");
}

}  // namespace
