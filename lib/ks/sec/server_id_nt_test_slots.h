// The slot through which the test library (lib/ks/sec/testing) forces the
// answer of the volume test. A program leaves it at -1 (ask the volume); no
// program includes this header.
#pragma once

#include <atomic>

namespace server_id_nt_test_slots {

// -1 asks the volume, 0 or 1 is the answer.
extern constinit std::atomic<int> volume_acls;

}  // namespace server_id_nt_test_slots
