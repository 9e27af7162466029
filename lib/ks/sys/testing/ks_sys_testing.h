// Test machinery of the system library. Linked by tests and fuzz targets
// only; no program can call these.
#pragma once

// The product home, the host-data directory and the monitoring product's
// directory are read again at their next use, from the registry as it is
// then. Call while no other thread asks for them.
void ks_product_forget_for_test();
