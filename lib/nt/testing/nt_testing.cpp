/*
 * Stores a lock wait in a shared atomic slot, so a wait of zero cannot be set.
 */
#include "lib/nt/testing/nt_testing.h"

#include "lib/nt/shmem_test_slots.h"

void shmem_set_lock_timeout_for_test(uint32_t milliseconds) {
    shmem_test_slots::lock_timeout_ms.store(milliseconds == 0 ? shmem_test_slots::default_lock_timeout_ms
                                                              : milliseconds);
}
