// The slot through which the test library (lib/tbs/testing) replaces the call
// that makes the empty system ACL. Empty in a program (sysutl_acl_init); no
// program includes this header.
#pragma once

#include <atomic>

#include "lib/ks/sec/sysutl_acl.h"

namespace tbs_acl_test_slots {

using sysutl_init_fn = int (*)(int count, sysutl_acl_handle_t** acl);
extern constinit std::atomic<sysutl_init_fn> sysutl_init;

}  // namespace tbs_acl_test_slots
