/*
 * Holds no state of its own: it clears the process-wide cached directories when built, when
 * destroyed and after set_home has written the registry.
 */
#include "testing/product_dirs.h"

#include "lib/ks/sys/testing/ks_sys_testing.h"
#include "lib/nt/ntregy.h"

namespace orvel_testing {

ProductDirs::ProductDirs() { ks_product_forget_for_test(); }

ProductDirs::~ProductDirs() { ks_product_forget_for_test(); }

bool ProductDirs::set_home(const std::string& home) {
    if (ntregy_set_param(NTREGY_PARAM_PRODUCT_HOME, home.c_str(), nullptr) != 0) return false;
    ks_product_forget_for_test();
    return true;
}

}  // namespace orvel_testing
