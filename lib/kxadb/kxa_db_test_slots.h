// The slot through which the test library (lib/kxadb/testing) answers in
// place of the database rebuild. Empty in a program; no program includes
// this header.
#pragma once

#include "lib/tbs/tbs_status.h"

namespace kxa_db_test_slots {

using rebuild_fn = tbs_status_t (*)(int reformat);
extern constinit rebuild_fn rebuild;

}  // namespace kxa_db_test_slots
