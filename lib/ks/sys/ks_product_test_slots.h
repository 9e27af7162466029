// The values the product directories are read into once per process, which
// the test library (lib/ks/sys/testing) empties so that each test reads the
// registry it sets up, whatever ran before it in the process. A program only
// fills them; no program includes this header.
#pragma once

#include <atomic>

namespace ks_product_test_slots {

// Null until first read, then a copy from the plain heap (ks_product.cpp).
extern constinit std::atomic<const char*> product_home;
extern constinit std::atomic<const char*> hostdata_dir;
extern constinit std::atomic<const char*> qel_home;

}  // namespace ks_product_test_slots
