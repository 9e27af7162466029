// The compression codec: golden streams, round trips and malformed input.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/rpc/compress.h"

namespace {

using compress_bytes = std::vector<uint8_t>;
using ks_rpc::compress_compress;
using ks_rpc::compress_uncompress;

compress_bytes compress(const compress_bytes& in) {
    uint32_t n = 0;
    char* out = compress_compress(static_cast<uint32_t>(in.size()), reinterpret_cast<const char*>(in.data()), &n);
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return {};
    compress_bytes result(out, out + n);
    stg_free(out);
    return result;
}

// Null when the stream is refused.
bool expand(const compress_bytes& in, compress_bytes* result) {
    uint32_t n = 0;
    char* out = compress_uncompress(static_cast<uint32_t>(in.size()), reinterpret_cast<const char*>(in.data()), &n);
    if (out == nullptr) return false;
    result->assign(out, out + n);
    stg_free(out);
    return true;
}

TEST(Compress, GoldenStreams) {
    struct row {
        const char* name;
        compress_bytes in;
        compress_bytes out;
    };
    const row rows[] = {
        {"empty", {}, {1, 0, 0, 0, 0}},
        {"one low literal", {0x41}, {1, 0, 0, 0, 1, 0x41}},
        {"one high literal", {0xC1}, {1, 0, 0, 0, 1, 0xE0, 0x80}},
        // Three literals, then "10", distance - 1 = 2 in 12 bits, length - 3 = 0 in 5 bits.
        {"copy of distance 3",
         {0x61, 0x62, 0x63, 0x61, 0x62, 0x63},
         {1, 0, 0, 0, 6, 0x61, 0x62, 0x63, 0x80, 0x08, 0x00}},
        // A literal and a copy of distance 1, length 34: 8 + 19 bits, then the 7 zero bits.
        {"35 equal bytes", compress_bytes(35, 0x5A), {1, 0, 0, 0, 35, 0x5A, 0x80, 0x03, 0xE0}},
        // Then one more literal 0x5A after those 27 bits.
        {"36 equal bytes", compress_bytes(36, 0x5A), {1, 0, 0, 0, 36, 0x5A, 0x80, 0x03, 0xEB, 0x40}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(compress(r.in), r.out) << r.name;
        compress_bytes back;
        ASSERT_TRUE(expand(r.out, &back)) << r.name;
        EXPECT_EQ(back, r.in) << r.name;
    }
}

TEST(Compress, ReproducibleRoundTrips) {
    std::mt19937 rng(20240607);
    std::vector<compress_bytes> inputs;
    // Text-like data with repeats near and far (beyond the 4096-byte window).
    std::string text;
    const char* words[] = {"view ", "element ", "version ", "config_spec ", "/main/LATEST ", "\xE9t\xE9 ", "\n"};
    while (text.size() < 20000) text += words[rng() % 7];
    inputs.emplace_back(text.begin(), text.end());
    compress_bytes noise(3000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    inputs.push_back(noise);
    compress_bytes runs;
    for (int i = 0; i < 200; ++i) runs.insert(runs.end(), rng() % 80, static_cast<uint8_t>(rng() % 3));
    inputs.push_back(runs);
    inputs.push_back({1, 2});

    for (const compress_bytes& in : inputs) {
        const compress_bytes packed = compress(in);
        EXPECT_EQ(compress(in), packed);  // same input, same bytes
        EXPECT_LE(packed.size(), static_cast<size_t>(in.size() * 1.25) + 32);
        compress_bytes back;
        ASSERT_TRUE(expand(packed, &back));
        EXPECT_EQ(back, in);
    }
    EXPECT_LT(compress(inputs[0]).size(), inputs[0].size() / 3);
}

TEST(Compress, WorksOnThreadsTheLibraryDidNotStart) {
    const compress_bytes in(5000, 0x33);
    const compress_bytes here = compress(in);
    compress_bytes there;
    std::thread t([&] { there = compress(in); });
    t.join();
    EXPECT_EQ(there, here);
}

TEST(Uncompress, RefusesBadHeaders) {
    testing::internal::CaptureStderr();
    compress_bytes out;
    EXPECT_FALSE(expand({2, 0, 0, 0, 1, 0x41}, &out));
    EXPECT_FALSE(expand({1, 0, 0, 0}, &out));
    EXPECT_FALSE(expand({}, &out));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Bad format number for \"compressed data\""), std::string::npos) << err;
}

TEST(Uncompress, RefusesCopiesOutsideTheOutput) {
    const compress_bytes bad[] = {
        {1, 0, 0, 0, 3, 0x80, 0x00, 0x00},                    // copy before any output
        {1, 0, 0, 0, 5, 0x41, 0x80, 0x10, 0x00},              // distance 3 with one byte out
        {1, 0, 0, 0, 4, 0x41, 0x80, 0x03, 0xE0},              // copy of 34 past the length
        {1, 0, 0, 0, 7, 0x61, 0x62, 0x63, 0x80, 0x08, 0x00},  // input ends before the length
        {1, 0, 0, 0, 2, 0xE0},                                // a 9-bit literal cut short
    };
    for (const compress_bytes& in : bad) {
        compress_bytes out;
        EXPECT_FALSE(expand(in, &out));
    }
}

TEST(Uncompress, AnnouncedLengthBeyondWhatTheInputCanGiveIsRefusedUnallocated) {
    // 4 GiB announced over two token bytes: refused before any allocation
    // (which the sanitizer's allocator would not survive).
    compress_bytes out;
    EXPECT_FALSE(expand({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x41}, &out));
    // 24 token bits hold at most one copy (34 bytes) and two literals.
    EXPECT_FALSE(expand({1, 0, 0, 0, 37, 0x5A, 0x80, 0x00}, &out));
}

TEST(Uncompress, IgnoresWhatFollowsTheLength) {
    compress_bytes out;
    ASSERT_TRUE(expand({1, 0, 0, 0, 1, 0x41, 0xFF, 0xFF, 0xFF}, &out));
    EXPECT_EQ(out, compress_bytes{0x41});
}

}  // namespace
