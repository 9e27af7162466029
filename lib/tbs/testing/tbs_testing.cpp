/*
 * Swaps in a test's system ACL call and returns the previous one.
 */
#include "lib/tbs/testing/tbs_testing.h"

tbs_acl_sysutl_init_fn tbs_acl_set_sysutl_init_for_test(tbs_acl_sysutl_init_fn fn) {
    return tbs_acl_test_slots::sysutl_init.exchange(fn);
}
