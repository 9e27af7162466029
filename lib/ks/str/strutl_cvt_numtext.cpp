// Conversions of the string module: numbers to text.
#include "lib/ks/str/strutl_cvt.h"

#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/ks_tls.h"

namespace {

// Writes an unsigned number in base 2 to 36, taking digits lowest first and reversing them into a
// ks_tls_buffer block that holds 32 binary digits and the terminator.
constexpr size_t kU32StrSize = 33;

}  // namespace

char* strutl_u32tostr(uint32_t value, int base, int width) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36) {
        return nullptr;
    }
    char* buf = ks_tls_buffer(&ks_tls_block::strutl_u32_str, kU32StrSize);
    if (buf == nullptr) {
        return nullptr;
    }
    if (width < -1) {
        width = -1;
    } else if (width > 32) {
        width = 32;
    }
    char tmp[kU32StrSize];
    int n = 0;
    uint32_t v = value;
    if (width == -1) {
        // The loop runs at least once, so 0 gives "0".
        do {
            tmp[n++] = digits[v % static_cast<uint32_t>(base)];
            v /= static_cast<uint32_t>(base);
        } while (v != 0);
    } else {
        // A fixed width pads with zeros or drops high digits: 255 in base 16 gives "00ff" at width
        // 4 and "f" at width 1.
        for (; n < width; ++n) {
            tmp[n] = digits[v % static_cast<uint32_t>(base)];
            v /= static_cast<uint32_t>(base);
        }
    }
    for (int i = 0; i < n; ++i) {
        buf[i] = tmp[n - 1 - i];
    }
    buf[n] = '\0';
    return buf;
}
