// Test helper: field-wise equality of file-status records (their padding
// need not survive a copy).
#pragma once

#include "lib/tbs/tbs_fstat.h"

bool fstat_db_same(const tbs_fstat_db_t& a, const tbs_fstat_db_t& b);
