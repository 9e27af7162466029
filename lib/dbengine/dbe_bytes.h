// Little-endian marshalling of the engine's on-disk integers. Records are
// never cast onto buffers: every field is read and written through these.
#pragma once

#include <cstdint>

// Both bytes are joined as unsigned and the sign comes from the final cast, so the bytes FF FF
// read as -1 and FF 7F as 32767.
inline int16_t dbe_get_i16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

inline uint16_t dbe_get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
inline uint32_t dbe_get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t dbe_get_i32(const uint8_t* p) { return static_cast<int32_t>(dbe_get_u32(p)); }

inline void dbe_put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void dbe_put_i16(uint8_t* p, int16_t v) { dbe_put_u16(p, static_cast<uint16_t>(v)); }

// The low byte goes first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
inline void dbe_put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void dbe_put_i32(uint8_t* p, int32_t v) { dbe_put_u32(p, static_cast<uint32_t>(v)); }
