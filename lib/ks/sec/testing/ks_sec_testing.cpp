/*
 * Stores the forced answer in a shared slot, replacing any earlier value.
 */
#include "lib/ks/sec/testing/ks_sec_testing.h"

#include "lib/ks/sec/server_id_nt_test_slots.h"

void server_force_volume_acls_for_test(int value) { server_id_nt_test_slots::volume_acls.store(value); }
