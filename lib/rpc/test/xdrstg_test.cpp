// The growable XDR buffer stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/rpc/xdrstg.h"

// Large allocations fail instead of ending the program, so that the stream's
// answers to a failed allocation can be seen.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=256"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=256"; }

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Guards the failure test, whose requests are sure to be refused just where the sanitizer options
// above are in force.
constexpr bool kAllocationsCapped = true;
#else
constexpr bool kAllocationsCapped = false;
#endif

// Bytes used plus bytes left give the allocated size, which the stream does not report directly.
uint32_t buffer_size(xdr_stream* x) { return xdrs_getpos(x) + x->remaining; }

TEST(Xdrstg, UnitsIntoAnEmptyStreamDoubleThenStepBy4096) {
    xdr_stream x;
    ASSERT_EQ(xdrstg_create(&x, 0, XDR_OP_ENCODE), 0);
    EXPECT_EQ(buffer_size(&x), 0u);
    std::vector<uint32_t> sizes;
    for (int32_t i = 0; i < 4096; ++i) {  // 16384 bytes
        ASSERT_TRUE(xdr_int(&x, &i));
        // Notes a size when it changes, so the list holds one entry per reallocation. The buffer
        // doubles from 4 up to 4096, then grows by 4096 at a time, and 4096 units fill the last
        // size exactly.
        if (sizes.empty() || sizes.back() != buffer_size(&x)) sizes.push_back(buffer_size(&x));
    }
    const std::vector<uint32_t> expect = {4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 12288, 16384};
    EXPECT_EQ(sizes, expect);
    // The bytes are all there, in order, across every reallocation.
    xdr_stream d;
    // Read back through a plain memory stream, so the check does not depend on the growable
    // stream's own reading.
    xdrmem_create(&d, x.base, xdrs_getpos(&x), XDR_OP_DECODE);
    for (int32_t i = 0; i < 4096; ++i) {
        int32_t v;
        ASSERT_TRUE(xdr_int(&d, &v));
        ASSERT_EQ(v, i);
    }
    xdrs_destroy(&x);
    EXPECT_EQ(x.base, nullptr);
    EXPECT_EQ(x.private_data, nullptr);
    EXPECT_EQ(x.remaining, 0u);
}

TEST(Xdrstg, OnePutLargerThanTheStepGrowsByWhatItNeeds) {
    xdr_stream x;
    ASSERT_EQ(xdrstg_create(&x, 100, XDR_OP_ENCODE), 0);
    // Starting from 100 bytes, neither doubling nor a 4096 step reaches 5000, so the need itself
    // sets the size. As 5000 is a multiple of four, no padding follows to force another growth.
    std::vector<char> big(5000, 'z');
    ASSERT_TRUE(xdr_opaque(&x, big.data(), 5000));
    EXPECT_EQ(buffer_size(&x), 5000u);
    EXPECT_EQ(xdrs_getpos(&x), 5000u);
    xdrstg_destroy(&x);
}

TEST(Xdrstg, DecodeBufferOverCallersBytes) {
    // Must come from stg_malloc, because the stream takes ownership and releases it on destroy.
    char* buf = static_cast<char*>(stg_malloc(7));
    std::memcpy(buf, "\0\0\0\x2a\x01\x02\x03", 7);
    xdr_stream x;
    ASSERT_EQ(xdrstg_create_decode_buf(&x, buf, 7), 0);
    EXPECT_EQ(x.op, XDR_OP_DECODE);
    int32_t v;
    ASSERT_TRUE(xdr_int(&x, &v));
    EXPECT_EQ(v, 42);
    // A refused read consumes nothing: the position stays at 4.
    EXPECT_FALSE(xdr_int(&x, &v));  // three bytes left
    EXPECT_EQ(xdrs_getpos(&x), 4u);
    EXPECT_TRUE(xdrs_setpos(&x, 0));
    // Position 8 lies past the 7-byte end.
    EXPECT_FALSE(xdrs_setpos(&x, 8));
    // Destroying the stream takes the buffer with it.
    xdrs_destroy(&x);
    EXPECT_EQ(x.base, nullptr);
}

TEST(Xdrstg, FreeModeHasNoBuffer) {
    xdr_stream x;
    // The requested 500 bytes are ignored, as freeing needs no buffer.
    ASSERT_EQ(xdrstg_create(&x, 500, XDR_OP_FREE), 0);
    EXPECT_EQ(x.base, nullptr);
    EXPECT_EQ(x.remaining, 0u);
    char* s = nullptr;
    EXPECT_TRUE(xdr_wrapstring(&x, &s));
    xdrs_destroy(&x);
}

TEST(Xdrstg, InlineRoomAndPositions) {
    xdr_stream x;
    ASSERT_EQ(xdrstg_create(&x, 8, XDR_OP_ENCODE), 0);
    char* at = xdrs_inline(&x, 8);
    ASSERT_EQ(at, x.base);
    // Inline space is not grown on demand: the first request took all 8 bytes, so even one more
    // byte gets null.
    EXPECT_EQ(xdrs_inline(&x, 1), nullptr);
    EXPECT_TRUE(xdrs_setpos(&x, 4));
    EXPECT_EQ(x.remaining, 4u);
    xdrstg_destroy(&x);
}

TEST(Xdrstg, FailedAllocationsPrintAndFail) {
    if (!kAllocationsCapped) GTEST_SKIP() << "needs the sanitizer's allocation cap";
    xdr_stream x;
    testing::internal::CaptureStderr();
    // This asks for 1 GiB, above the 256 MB cap; creation reports failure with 1 and success with
    // 0.
    EXPECT_EQ(xdrstg_create(&x, 0x40000000u, XDR_OP_ENCODE), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Operation stg_malloc: "), std::string::npos) << err;

    ASSERT_EQ(xdrstg_create(&x, 16, XDR_OP_ENCODE), 0);
    int32_t v = 5;
    ASSERT_TRUE(xdr_int(&x, &v));
    char small[4] = {};
    testing::internal::CaptureStderr();
    // Growing for 512 MiB fails at the cap. A failed realloc keeps the old block, so the 4 bytes
    // written and the 12 still free must survive.
    EXPECT_FALSE(xdr_opaque(&x, small, 0x20000000u));  // the room is refused before anything is read
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Operation stg_realloc: "), std::string::npos) << err;
    // The stream is as it was and goes on working.
    EXPECT_EQ(buffer_size(&x), 16u);
    EXPECT_TRUE(xdr_int(&x, &v));
    EXPECT_EQ(xdrs_getpos(&x), 8u);
    xdrstg_destroy(&x);
}

}  // namespace
