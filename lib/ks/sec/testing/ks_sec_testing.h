// Test machinery of the storage protection library. Linked by tests and fuzz
// targets only; no program can call these.
#pragma once

// The volume test (server_volume_has_acls): -1 asks the volume (default), 0
// or 1 forces the answer.
void server_force_volume_acls_for_test(int value);
