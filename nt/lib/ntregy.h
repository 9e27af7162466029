// Registry parameters of the NT helper library: the product's common key and
// its indexed table of product parameters. Functions return a Win32 status:
// 0 success, 2 value or key not found.
#pragma once

#include <cstdint>

// Rows of the product parameter table.
enum ntregy_param_t {
    NTREGY_PARAM_ORVEL_MSG_HOME = 7,
    NTREGY_PARAM_PRODUCT_HOME = 8,
};

// Reads the value of product parameter `index` into `buffer`; `*size` is the
// buffer's size in bytes on entry and the value's size on success. `machine`
// null means the local registry.
long ntregy_get_param(int index, uint32_t* size, void* buffer, const char* machine);
