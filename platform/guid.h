// Globally unique identifiers in the Windows binary layout: a 32-bit, two
// 16-bit and eight single-byte fields, stored in the host's (little-endian)
// byte order.
#pragma once

#include <cstdint>

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
