// Every decoder over memory streams, and the codec's expander, fed cut and
// mutated encodings: cut ones fail, none crashes, leaks or asks for more memory
// than the input can justify (allocations above 64 MiB abort this program).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/ks/thread/stg.h"
#include "lib/rpc/compress.h"
#include "lib/rpc/test/xdr_cases_util.h"
#include "lib/rpc/test/xdr_hostile_util.h"
#include "lib/rpc/xdr.h"

extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64:detect_leaks=1"; }

namespace {

using bytes = std::vector<uint8_t>;
using xdr_cases::decoder_case;
using xdr_cases::stream_kind;

class HostileXdr : public testing::TestWithParam<size_t> {
protected:
    const decoder_case& c() const { return xdr_cases::all()[GetParam()]; }
};

TEST_P(HostileXdr, SampleDecodes) { xdr_hostile::expect_sample_decodes(c()); }
TEST_P(HostileXdr, EveryCutFails) { xdr_hostile::expect_every_cut_fails(c()); }
TEST_P(HostileXdr, SingleByteMutationsAreSurvived) { xdr_hostile::survive_byte_mutations(c()); }
// A unit replaced with a huge count or length: wherever it lands it is either
// taken as a plain value or refused before anything is allocated for it.
TEST_P(HostileXdr, HugeUnitsAreSurvived) { xdr_hostile::survive_huge_units(c()); }
TEST_P(HostileXdr, RandomMutationsAreSurvived) {
    xdr_hostile::survive_random_mutations(c(), static_cast<unsigned>(GetParam() * 7919 + 1));
}

std::vector<size_t> case_indexes() {
    std::vector<size_t> v(xdr_cases::all().size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
}

INSTANTIATE_TEST_SUITE_P(Decoders, HostileXdr, testing::ValuesIn(case_indexes()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return std::string(xdr_cases::all()[info.param].name);
                         });

// Hand-made encodings that must be refused, one per length or count kind.
TEST(HostileXdrRefused, LengthsTheInputCannotHold) {
    struct row {
        const char* decoder;
        bytes in;
    };
    const row rows[] = {
        {"string_max64", {0, 0, 0, 65}},
        {"wrapstring", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}},
        {"wrapstring", {0x7F, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c', 'd'}},
        {"bytes_nolimit", {0xFF, 0xFF, 0xFF, 0xFC, 0, 0, 0, 0}},
        {"netobj", {0, 0, 4, 1}},
        {"int_array", {0, 0, 3, 0xE9}},
        {"string_array", {0x3F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"ez_string8", {0xFF, 0xFF, 0xFF, 0xFE}},
        {"ez_string8_nolimit", {0x7F, 0xFF, 0xFF, 0xFF, 'x', 'y', 'z', 'w'}},
        {"ez_parray", {0, 0, 0, 101}},
        {"ez_array", {0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}},
        // Elements that take no bytes: the input cannot pay for the count, and
        // what it may allocate has a ceiling.
        {"empty_record_array", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"empty_record_array", {0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0}},
        {"ez_empty_record_array", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"ez_empty_record_array", {0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0}},
        {"union_string", {0, 0, 0, 5, 0, 0, 0, 0}},
        {"callmsg",
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0x91}},
        {"replymsg_success", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"replymsg_denied", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7}},
    };
    for (const row& r : rows) {
        const decoder_case* found = nullptr;
        for (const decoder_case& c : xdr_cases::all())
            if (std::string(c.name) == r.decoder) found = &c;
        ASSERT_NE(found, nullptr) << r.decoder;
        for (int kind = 0; kind < xdr_cases::kStreamKinds; ++kind)
            EXPECT_EQ(found->decode(r.in.data(), r.in.size(), static_cast<stream_kind>(kind)), 0) << r.decoder;
    }
}

// The expander.

bool expand(const bytes& in) {
    uint32_t n = 0;
    char* out =
        ks_rpc::compress_uncompress(static_cast<uint32_t>(in.size()), reinterpret_cast<const char*>(in.data()), &n);
    if (out == nullptr) return false;
    stg_free(out);
    return true;
}

bytes compressed_sample(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    bytes in;
    while (in.size() < size) in.insert(in.end(), 1 + rng() % 9, static_cast<uint8_t>("abcXYZ\x90\xF1"[rng() % 8]));
    uint32_t n = 0;
    char* out =
        ks_rpc::compress_compress(static_cast<uint32_t>(in.size()), reinterpret_cast<const char*>(in.data()), &n);
    bytes packed(out, out + n);
    stg_free(out);
    return packed;
}

class HostileCodec : public testing::Test {
protected:
    // The bad-format messages of thousands of streams are not wanted in the log.
    void SetUp() override { testing::internal::CaptureStderr(); }
    void TearDown() override { testing::internal::GetCapturedStderr(); }
};

TEST_F(HostileCodec, EveryCutFails) {
    for (size_t size : {1u, 2u, 40u, 300u}) {
        const bytes packed = compressed_sample(size, static_cast<unsigned>(size));
        ASSERT_TRUE(expand(packed));
        for (size_t n = 0; n < packed.size(); ++n)
            EXPECT_FALSE(expand(bytes(packed.begin(), packed.begin() + static_cast<long>(n))))
                << size << " cut at " << n;
    }
}

TEST_F(HostileCodec, MutationsAreSurvived) {
    const bytes packed = compressed_sample(500, 11);
    std::mt19937 rng(99);
    for (size_t at = 0; at < packed.size(); ++at) {
        for (uint8_t v : {0x00, 0xFF, 0x80}) {
            bytes m = packed;
            m[at] = v;
            expand(m);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        bytes m = packed;
        for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) m[rng() % m.size()] = static_cast<uint8_t>(rng());
        expand(m);
    }
}

TEST_F(HostileCodec, HugeAnnouncedLengthsAreRefused) {
    for (uint32_t len : {0xFFFFFFFFu, 0x80000000u, 0x04000001u, 1000u}) {
        bytes m = {1, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                   static_cast<uint8_t>(len)};
        m.resize(m.size() + 16, 0x41);
        EXPECT_FALSE(expand(m)) << len;
    }
}

}  // namespace
