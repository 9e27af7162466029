/*
 * Feeds one decoder case its own valid sample and altered copies of it. The first two checks
 * compare the decoder's result: 1 for the whole sample, 0 for a cut one. The survive checks ignore
 * the result, since an altered encoding may still be valid; they fail only through a crash or a
 * limit set by the sanitizer options of the test program.
 */
#include "lib/rpc/test/xdr_hostile_util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace xdr_hostile {
namespace {

using bytes = std::vector<uint8_t>;
using xdr_cases::decoder_case;
using xdr_cases::stream_kind;

int decode(const decoder_case& c, const bytes& in, int kind) {
    return c.decode(in.data(), in.size(), static_cast<stream_kind>(kind));
}

}  // namespace

void expect_sample_decodes(const decoder_case& c) {
    const bytes sample = c.sample();
    for (int kind = 0; kind < xdr_cases::kStreamKinds; ++kind) EXPECT_EQ(decode(c, sample, kind), 1) << kind;
}

// Cuts run from the empty input to one byte short. A sample with a shorter valid prefix would fail
// here.
void expect_every_cut_fails(const decoder_case& c) {
    const bytes sample = c.sample();
    for (int kind = 0; kind < xdr_cases::kStreamKinds; ++kind) {
        for (size_t n = 0; n < sample.size(); ++n) {
            EXPECT_EQ(decode(c, bytes(sample.begin(), sample.begin() + static_cast<long>(n)), kind), 0)
                << "kind " << kind << " cut at " << n;
        }
    }
}

void survive_byte_mutations(const decoder_case& c) {
    const bytes sample = c.sample();
    for (int kind = 0; kind < xdr_cases::kStreamKinds; ++kind) {
        for (size_t at = 0; at < sample.size(); ++at) {
            // The last two values flip the lowest and the highest bit, so they differ from the
            // sample even where a fixed value equals the byte already there.
            const uint8_t vals[] = {
                0x00, 0xFF, 0x7F, 0x80, static_cast<uint8_t>(sample[at] ^ 1), static_cast<uint8_t>(sample[at] ^ 0x80)};
            for (uint8_t v : vals) {
                bytes m = sample;
                m[at] = v;
                decode(c, m, kind);
            }
        }
    }
}

void survive_huge_units(const decoder_case& c) {
    const bytes sample = c.sample();
    for (int kind = 0; kind < xdr_cases::kStreamKinds; ++kind) {
        for (size_t at = 0; at + 4 <= sample.size(); at += 4) {
            // 33 and 35 are one past limits of the credential decoders: 32 groups and a sid length
            // of 34.
            for (uint32_t v : {0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0x40000000u, 0x0FFFFFFFu,
                               0x00100000u, 33u, 35u}) {
                bytes m = sample;
                // Big-endian, as XDR units are: 0x00100000 is written as 00 10 00 00.
                for (int k = 0; k < 4; ++k) m[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (24 - 8 * k));
                decode(c, m, kind);
            }
        }
    }
}

void survive_random_mutations(const decoder_case& c, unsigned seed) {
    const bytes sample = c.sample();
    std::mt19937 rng(seed);
    for (int round = 0; round < 600; ++round) {
        bytes m = sample;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Deletions and insertions move the later bytes off their 4-byte units. The size
            // checks keep the modulo from dividing by zero once deletions have emptied the input.
            switch (rng() % 4) {
            case 0:
                if (!m.empty()) m[rng() % m.size()] = static_cast<uint8_t>(rng());
                break;
            case 1:
                if (!m.empty()) m.erase(m.begin() + static_cast<long>(rng() % m.size()));
                break;
            case 2: m.insert(m.begin() + static_cast<long>(rng() % (m.size() + 1)), static_cast<uint8_t>(rng())); break;
            default:
                if (m.size() >= 4) {
                    // Picks a whole aligned unit: with 10 bytes, 10 / 4 = 2, so at is 0 or 4.
                    const size_t at = (rng() % (m.size() / 4)) * 4;
                    for (int k = 0; k < 4; ++k) m[at + static_cast<size_t>(k)] = static_cast<uint8_t>(rng());
                }
            }
        }
        decode(c, m, static_cast<int>(rng() % xdr_cases::kStreamKinds));
    }
}

}  // namespace xdr_hostile
