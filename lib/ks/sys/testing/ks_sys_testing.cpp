/*
 * Resets three cached directory texts by swapping null into each atomic slot and freeing what it
 * held; free ignores null, so repeated calls work.
 */
#include "lib/ks/sys/testing/ks_sys_testing.h"

#include <atomic>
#include <cstdlib>

#include "lib/ks/sys/ks_product_test_slots.h"

void ks_product_forget_for_test() {
    for (std::atomic<const char*>* slot : {&ks_product_test_slots::product_home, &ks_product_test_slots::hostdata_dir,
                                           &ks_product_test_slots::qel_home}) {
        // The copies come from the plain heap (ks_product.cpp).
        free(const_cast<char*>(slot->exchange(nullptr)));
    }
}
