#include "lib/ks/file/fileutl_crc.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "lib/nt/ntfile.h"

namespace {

// The reflected CRC-32 table of polynomial 0xEDB88320, except that entry 0 is
// 0x7FFFFFFF: stored checksums were made with this table and must match.
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    table[0] = 0x7FFFFFFFu;
    return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x77073096u);

constexpr size_t kCrcPiece = 8192;
constexpr int kAttempts = 5;

}  // namespace

void fileutl_crc_buffer_step(const void* data, size_t length, uint32_t* counter, uint32_t* crc) {
    // The update shifts left although the table is the reflected one: this is
    // no standard CRC-32, and an index of 0 walks through the table instead.
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t x = *crc;
    uint32_t k = *counter;
    for (size_t n = 0; n < length; ++n) {
        uint32_t i = (x >> 24) ^ p[n];
        if (i == 0) {
            i = k;
            k = (k + 1) & 0xFFu;
        }
        x = (x << 8) ^ kTable[i];
    }
    *counter = k;
    *crc = x;
}

void fileutl_crc_buffer(const void* data, size_t length, uint32_t* crc_out) {
    uint32_t counter = 0;
    uint32_t crc = 0;
    fileutl_crc_buffer_step(data, length, &counter, &crc);
    *crc_out = crc;
}

int fileutl_crc_fd(int fd, uint32_t* crc_out, uint64_t* size_out, int* err_out) {
    unsigned char buffer[kCrcPiece];
    uint32_t counter = 0;
    uint32_t crc = 0;
    // The whole 64-bit count: a 32-bit one would misreport files of 4 GB and more.
    uint64_t total = 0;
    for (;;) {
        ssize_t got = -1;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            got = ::read(fd, buffer, sizeof buffer);
            if (got >= 0 || errno != EINTR) {
                break;
            }
        }
        if (got < 0) {
            *err_out = errno;
            return -4;
        }
        if (got == 0) {
            break;
        }
        fileutl_crc_buffer_step(buffer, static_cast<size_t>(got), &counter, &crc);
        total += static_cast<uint64_t>(got);
    }
    *crc_out = crc;
    *size_out = total;
    return 0;
}

int fileutl_crc(const char* path, uint32_t* crc_out, int* err_out) {
    int fd = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fd = nt_open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            break;
        }
    }
    if (fd < 0) {
        *err_out = errno;
        return -4;
    }
    uint64_t size = 0;
    int rc = fileutl_crc_fd(fd, crc_out, &size, err_out);
    ::close(fd);
    return rc;
}
