// File checksums: the 32-bit table-driven checksum that the view database
// stores with its records. Its values must be reproduced bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of length bytes from a fresh state.
void fileutl_crc_buffer(const void* data, size_t length, uint32_t* crc_out);
// Continues a checksum over one more piece: *counter and *crc hold the state
// (both 0 to start) and are updated. Pieces give the same value as the whole.
void fileutl_crc_buffer_step(const void* data, size_t length, uint32_t* counter, uint32_t* crc);
// Checksums an open descriptor to its end; 0 with the checksum and the byte
// count stored, or -4 with errno stored through err_out. An interrupted read
// is tried again, at most five attempts for one piece.
int fileutl_crc_fd(int fd, uint32_t* crc_out, uint64_t* size_out, int* err_out);
// Checksums the file at path (read-only, binary); results as fileutl_crc_fd.
int fileutl_crc(const char* path, uint32_t* crc_out, int* err_out);
