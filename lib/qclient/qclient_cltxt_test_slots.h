// The slots through which a test lowers the steps of the cleartext fetch's
// write-back and background sync, so that a small fetch makes several.
// Empty in a program, where a fetch pays a load of each; no program includes
// this header.
#pragma once

#include <atomic>
#include <cstdint>

namespace qclient_cltxt_test_slots {

// Bytes written between two background syncs of the output file; 0 for the
// fetch's own step.
extern constinit std::atomic<int64_t> sync_step;
// Bytes written between two starts of their write-back; 0 for the fetch's own.
extern constinit std::atomic<int64_t> write_back_step;

}  // namespace qclient_cltxt_test_slots
