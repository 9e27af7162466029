// The slot through which a test lowers the step of the cleartext fetch's
// background sync, so that a small fetch makes several. Empty in a program,
// where a fetch pays one load of it; no program includes this header.
#pragma once

#include <atomic>
#include <cstdint>

namespace qclient_cltxt_test_slots {

// Bytes written between two background syncs of the output file; 0 for the
// fetch's own step.
extern constinit std::atomic<int64_t> sync_step;

}  // namespace qclient_cltxt_test_slots
