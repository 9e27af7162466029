// The decoders of the base-library and credential types fed cut, mutated and
// oversized encodings: cut ones fail, none crashes, leaks or asks for more
// memory than the input can justify (allocations above 64 MiB abort).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lib/rpc/test/xdr_ks_cases_util.h"
#include "lib/rpc/test/xdr_hostile_util.h"

extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64:detect_leaks=1"; }

namespace {

using xdr_cases::decoder_case;

class HostileXdrKs : public testing::TestWithParam<size_t> {
protected:
    const decoder_case& c() const { return xdr_ks_cases::all()[GetParam()]; }
};

TEST_P(HostileXdrKs, SampleDecodes) { xdr_hostile::expect_sample_decodes(c()); }
TEST_P(HostileXdrKs, EveryCutFails) { xdr_hostile::expect_every_cut_fails(c()); }
TEST_P(HostileXdrKs, SingleByteMutationsAreSurvived) { xdr_hostile::survive_byte_mutations(c()); }
// A unit replaced with a huge count or length: wherever it lands it is either
// taken as a plain value or refused before anything is allocated for it.
TEST_P(HostileXdrKs, HugeUnitsAreSurvived) { xdr_hostile::survive_huge_units(c()); }
TEST_P(HostileXdrKs, RandomMutationsAreSurvived) {
    xdr_hostile::survive_random_mutations(c(), static_cast<unsigned>(GetParam() * 104729 + 3));
}

std::vector<size_t> case_indexes() {
    std::vector<size_t> v(xdr_ks_cases::all().size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
}

INSTANTIATE_TEST_SUITE_P(Decoders, HostileXdrKs, testing::ValuesIn(case_indexes()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return std::string(xdr_ks_cases::all()[info.param].name);
                         });

}  // namespace
