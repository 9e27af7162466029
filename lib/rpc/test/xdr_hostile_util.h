// The hostile-input checks every decoder of a catalogue goes through: cut
// encodings fail, mutated ones never crash, leak or allocate beyond what the
// input can justify.
#pragma once

#include "lib/rpc/test/xdr_cases_util.h"

namespace xdr_hostile {

void expect_sample_decodes(const xdr_cases::decoder_case& c);
void expect_every_cut_fails(const xdr_cases::decoder_case& c);
// Each byte set to the usual suspects, one at a time.
void survive_byte_mutations(const xdr_cases::decoder_case& c);
// Each 4-byte unit replaced with a huge count or length.
void survive_huge_units(const xdr_cases::decoder_case& c);
// Seeded random edits: byte changes, deletions, insertions, whole units.
void survive_random_mutations(const xdr_cases::decoder_case& c, unsigned seed);

}  // namespace xdr_hostile
