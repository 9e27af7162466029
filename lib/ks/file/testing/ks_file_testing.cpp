/*
 * Swaps the cached default_tmpdir for null atomically, then deletes the old value.
 */
#include "lib/ks/file/testing/ks_file_testing.h"

#include "lib/ks/file/fileutl_test_slots.h"

void fileutl_forget_tmpdir_for_test() { delete fileutl_test_slots::default_tmpdir.exchange(nullptr); }
