// Test machinery of the repository types library. Linked by tests and fuzz
// targets only; no program can call these.
#pragma once

#include "lib/tbs/tbs_acl_test_slots.h"

// Replaces the call that makes the empty system ACL (null puts
// sysutl_acl_init back); returns the one installed before.
using tbs_acl_sysutl_init_fn = tbs_acl_test_slots::sysutl_init_fn;
tbs_acl_sysutl_init_fn tbs_acl_set_sysutl_init_for_test(tbs_acl_sysutl_init_fn fn);
