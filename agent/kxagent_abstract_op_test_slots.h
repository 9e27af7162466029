// The slot through which the test library (agent/testing) makes the factory
// build other operations than its table's. Empty in a program, where a
// request pays one load of it; no program includes this header.
#pragma once

#include <atomic>
#include <string_view>

#include "agent/kxagent_abstract_op.h"

namespace kxagent_abstract_op_test_slots {

// The table's maker of root element name: false when the table has no such
// element.
bool table_maker(std::string_view name, KXAgent_AbstractOp::maker_t* maker);

// The maker a test put in place of the table's for name: true with *maker
// (null: the element is answered as an unknown one), false for none.
using override_fn = bool (*)(std::string_view name, KXAgent_AbstractOp::maker_t* maker);
extern constinit std::atomic<override_fn> overrides;

}  // namespace kxagent_abstract_op_test_slots
