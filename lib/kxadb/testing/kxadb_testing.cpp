/*
 * Swaps the rebuild hook, handing back the old one for restoring.
 */
#include "lib/kxadb/testing/kxadb_testing.h"

#include <utility>

kxa_db_rebuild_fn kesto_db_set_rebuild_for_test(kxa_db_rebuild_fn fn) {
    return std::exchange(kxa_db_test_slots::rebuild, fn);
}
