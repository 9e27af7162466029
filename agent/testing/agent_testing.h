// Test machinery of the client operations. Linked by tests and fuzz targets
// only; no program can call these.
#pragma once

#include <string_view>

#include "agent/kxagent_abstract_op.h"

namespace agent_testing {

// The maker of a root element of the factory's table (null: the element
// falls to KXAgent_Unknown); returns the previous one. A name outside the
// table changes nothing and gives null.
KXAgent_AbstractOp::maker_t set_maker_for_test(std::string_view name, KXAgent_AbstractOp::maker_t maker);

}  // namespace agent_testing
