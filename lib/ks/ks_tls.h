// The base library's per-thread result block: texts and records that
// base-library calls return stay valid until the same thread calls again.
#pragma once

#include "lib/ks/stg.h"

struct ks_tls_block;

// The calling thread's block, created on first use; never null (the process
// stops when it cannot be made).
ks_tls_block* ks_tls_get();
int ks_tls_in_use();
void ks_tls_destroy(void* block);
