// The product directories a test sees (lib/ks/sys/ks_product.h), which a
// program reads once: for as long as this lives they are read again from the
// registry the test has set up, whatever an earlier test of the process read
// before, and no later test sees what this one set.
#pragma once

#include <string>

namespace orvel_testing {

class ProductDirs {
public:
    // The product home and host-data directory are forgotten: their next use
    // reads the registry.
    ProductDirs();
    // Forgotten again.
    ~ProductDirs();
    ProductDirs(const ProductDirs&) = delete;
    ProductDirs& operator=(const ProductDirs&) = delete;

    // ProductHome set to home in the registry the process uses now
    // (ORVEL_REGISTRY_DIR), and the directories forgotten; false when the
    // registry refuses the value.
    [[nodiscard]] bool set_home(const std::string& home);
};

}  // namespace orvel_testing
