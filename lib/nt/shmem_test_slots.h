// The slot through which the test library (lib/nt/testing) shortens the
// area mutex wait, for tests of a stuck holder. A program leaves it at the
// default; no program includes this header.
#pragma once

#include <atomic>
#include <cstdint>

namespace shmem_test_slots {

constexpr uint32_t default_lock_timeout_ms = 30000;
// The mutex wait of this process, in milliseconds.
extern constinit std::atomic<uint32_t> lock_timeout_ms;

}  // namespace shmem_test_slots
