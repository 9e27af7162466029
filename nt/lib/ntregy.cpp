// Registry parameters. Until the registry store is in place every parameter
// reads as "not found", so callers take their documented defaults.
#include "nt/lib/ntregy.h"

namespace {
constexpr long kErrorFileNotFound = 2;
}

long ntregy_get_param(int /*index*/, uint32_t* /*size*/, void* /*buffer*/, const char* /*machine*/) {
    return kErrorFileNotFound;
}
