// The decoders of the base-library and credential types over memory streams,
// each with a valid sample encoding: the hostile-input tests and the fuzz
// target of these decoders share it.
#pragma once

#include <vector>

#include "lib/rpc/test/xdr_cases_util.h"

namespace xdr_ks_cases {

const std::vector<xdr_cases::decoder_case>& all();

}  // namespace xdr_ks_cases
