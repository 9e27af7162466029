// Test machinery of the NT helper library. Linked by tests and fuzz targets
// only; no program can call these.
#pragma once

#include <cstdint>

// Shortens the shared-memory area's mutex wait of this process
// (milliseconds; 0 restores 30 s). For tests of a stuck holder.
void shmem_set_lock_timeout_for_test(uint32_t milliseconds);
