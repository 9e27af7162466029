// Test machinery of the view database. Linked by tests and fuzz targets
// only; no program can call these.
#pragma once

#include "lib/kxadb/kxa_db_test_slots.h"

// fn answers in place of the rebuild (null: the rebuild itself); returns the
// previous one.
typedef kxa_db_test_slots::rebuild_fn kxa_db_rebuild_fn;
kxa_db_rebuild_fn kesto_db_set_rebuild_for_test(kxa_db_rebuild_fn fn);
