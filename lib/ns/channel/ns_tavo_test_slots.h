// The slot through which the test library (lib/ns/testing) serves a
// procedure with a handler of its own instead of the procedure table's.
// Empty in a program, where a request pays one load of it; no program
// includes this header.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/ns/channel/ns_tavo_abstract_op.h"

namespace ns_tavo_test_slots {

// The maker that serves procedure in place of the table's; null for none.
using handler_fn = KXAgent_TAVO_AbstractOp::maker_t (*)(uint32_t procedure);
extern constinit std::atomic<handler_fn> handler;

}  // namespace ns_tavo_test_slots
