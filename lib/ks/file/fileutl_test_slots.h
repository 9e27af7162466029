// The default directory for temporary objects, chosen once per process from
// TMP and TMPDIR, which the test library (lib/ks/file/testing) empties so that
// each test's environment is read again. A program only fills it; no program
// includes this header.
#pragma once

#include <atomic>
#include <string>

namespace fileutl_test_slots {

// Null until first chosen, then a string from new (fileutl.cpp).
extern constinit std::atomic<const std::string*> default_tmpdir;

}  // namespace fileutl_test_slots
