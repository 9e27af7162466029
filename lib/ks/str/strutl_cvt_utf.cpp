// Conversions of the string module: UTF-16 and UTF-8.
#include "lib/ks/str/strutl_cvt.h"

#include <cstddef>
#include <cstdint>

// Converts between UTF-16 and UTF-8 one code point at a time, in either direction. Each loop
// decodes one code point, checks that its whole encoding fits and then writes it, so the output
// does not end in the middle of a character. Return code 0 means done and 3 means the target is
// full; strutl_utf8to16 adds 1 for input that ends inside a sequence. The size limits exclude the
// terminator, so the target needs room for one more element.
int strutl_utf16to8(char* dst, const char16_t* src, size_t count, size_t size) {
    size_t w = 0;
    size_t i = 0;
    while (i < count) {
        uint32_t cp = src[i];
        size_t used = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(src[i + 1]) - 0xDC00);
            used = 2;
        }
        size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (w + n > size) {
            dst[w] = '\0';
            return 3;
        }
        auto* out = reinterpret_cast<unsigned char*>(dst + w);
        switch (n) {
        case 1: out[0] = static_cast<unsigned char>(cp); break;
        case 2:
            out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        default:
            out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        }
        w += n;
        i += used;
    }
    dst[w] = '\0';
    return 0;
}

// The lead byte tells how many continuation bytes follow; each adds 6 bits, so E2 82 AC runs 0x2,
// 0x82, 0x20AC. Malformed input becomes 0xFFFD and does not stop the conversion.
int strutl_utf8to16(char16_t* dst, const char* src, size_t len, size_t count, size_t* consumed) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t i = 0;
    size_t w = 0;
    int result = 0;
    while (i < len) {
        unsigned b = s[i];
        size_t more;
        uint32_t cp;
        if (b < 0x80) {
            more = 0;
            cp = b;
        } else if (b >= 0xC0 && b <= 0xDF) {
            more = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF7) {
            more = 3;
            cp = b & 0x07;
        } else if (b >= 0xF8 && b <= 0xFB) {
            // The old five- and six-byte forms are skipped at their full length and replaced by
            // one character.
            more = 4;
            cp = 0;
        } else if (b >= 0xFC && b <= 0xFD) {
            more = 5;
            cp = 0;
        } else {
            // A stray continuation byte or 0xFE/0xFF: one replacement character.
            more = 0;
            cp = 0xFFFD;
        }
        // i stays on the lead byte, so *consumed lets the caller resume there once the rest of the
        // sequence has arrived.
        if (i + 1 + more > len) {
            result = 1;
            break;
        }
        size_t step = 1 + more;
        if (more == 4 || more == 5) {
            cp = 0xFFFD;
        } else if (more > 0) {
            bool ok = true;
            for (size_t k = 1; k <= more; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            // Smallest code point that needs the given number of continuation bytes. C0 AF decodes
            // to 0x2F, below 0x80, and is replaced as a whole.
            static const uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
            if (!ok) {
                // A broken sequence: replace its lead byte and look at the
                // next byte afresh, so no character is swallowed.
                cp = 0xFFFD;
                step = 1;
            } else if (cp < min_cp[more] || cp > 0x10FFFF) {
                // Overlong forms could smuggle "/" or NUL past a check.
                cp = 0xFFFD;
            }
        }
        size_t units = cp > 0xFFFF ? 2 : 1;
        // A surrogate pair is written complete or not at all, and i still points at the character
        // that did not fit.
        if (w + units > count) {
            result = 3;
            break;
        }
        if (units == 2) {
            // The reverse of the pairing in strutl_utf16to8: 0x1F600 leaves 0xF600, which splits
            // into D83D and DE00.
            cp -= 0x10000;
            dst[w++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            dst[w++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            dst[w++] = static_cast<char16_t>(cp);
        }
        i += step;
    }
    dst[w] = 0;
    if (consumed != nullptr) {
        *consumed = i;
    }
    return result;
}
