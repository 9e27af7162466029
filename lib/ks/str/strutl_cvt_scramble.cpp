// Conversions of the string module: the reversible text scrambler.
#include "lib/ks/str/strutl_cvt.h"

#include <cstddef>
#include <cstring>
#include <ctime>

namespace {

// Scrambles text into printable symbols and restores it, 6 bits per symbol. strutl_extract_head
// XORs each group with a key entry chosen by a start offset plus the position, then maps it
// through the alphabet; the offset comes from the clock, so equal texts can look different.
// strutl_extract_tail recovers that offset from the symbols themselves and undoes the steps. Both
// must share the same alphabet, with distinct symbols, and the same key.
const char kAlphabet[] = "Kq7Zb2XmTfR9wLcN0sHyD4jVgP1uEaBo8Y3rSkGtC6nJxW5hMiFzQe-lU_vIApdO";
const unsigned char kKey[64] = {
    0x2b, 0x11, 0x3e, 0x05, 0x27, 0x19, 0x0c, 0x33, 0x08, 0x1f, 0x2d, 0x36, 0x02, 0x14, 0x39, 0x21,
    0x0f, 0x2a, 0x17, 0x3c, 0x06, 0x31, 0x1b, 0x24, 0x0a, 0x3f, 0x12, 0x29, 0x01, 0x35, 0x1d, 0x0e,
    0x26, 0x3a, 0x09, 0x15, 0x30, 0x22, 0x07, 0x1c, 0x38, 0x0d, 0x2f, 0x13, 0x3b, 0x04, 0x28, 0x1a,
    0x34, 0x10, 0x23, 0x0b, 0x3d, 0x18, 0x2e, 0x03, 0x25, 0x16, 0x32, 0x00, 0x1e, 0x2c, 0x37, 0x20,
};

int symbol_value(char c) {
    // strchr would find the terminator for a NUL and return an index past the last symbol.
    const char* p = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

int strutl_extract_head(const char* text, char* buf, size_t size) {
    size_t len = std::strlen(text);
    if (len == 0) {
        if (size == 0) {
            return 1;
        }
        buf[0] = '\0';
        return 0;
    }
    // Bits rounded up to whole symbols: 1 byte takes 2, 3 bytes take 4. The 2 added below are for
    // the closing symbol and the terminator.
    size_t symbols = (len * 8 + 5) / 6;
    if (size < symbols + 2) {
        return 1;
    }
    unsigned s = static_cast<unsigned>(std::time(nullptr) % 64);
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    unsigned acc = 0;
    int bits = 0;
    size_t w = 0;
    unsigned all = 0;
    auto emit = [&](unsigned v) {
        unsigned x = (v ^ kKey[(s + w) % 64]) & 0x3F;
        buf[w++] = kAlphabet[x];
        all ^= x;
    };
    for (size_t i = 0; i < len; ++i) {
        acc = (acc << 8) | in[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            emit((acc >> bits) & 0x3F);
        }
    }
    // The 2 or 4 bits left over are padded with zeros on the right.
    if (bits > 0) {
        emit((acc << (6 - bits)) & 0x3F);
    }
    // The closing symbol holds the offset XORed with all data symbols, so XORing every symbol of
    // the finished text gives the offset back.
    buf[w++] = kAlphabet[(s ^ all) & 0x3F];
    buf[w] = '\0';
    return 0;
}

int strutl_extract_tail(const char* text, char* buf, size_t size) {
    size_t len = std::strlen(text);
    if (len == 0) {
        if (size == 0) {
            return 1;
        }
        buf[0] = '\0';
        return 0;
    }
    unsigned s = 0;
    for (size_t i = 0; i < len; ++i) {
        int v = symbol_value(text[i]);
        if (v < 0) {
            return 1;
        }
        s ^= static_cast<unsigned>(v);
    }
    size_t data = len - 1;
    // A 6-bit value alone cannot carry a byte: no text scrambles to this length.
    if (data % 4 == 1) {
        return 1;
    }
    // Rounding down drops the padding: 2 data symbols give 1 byte, 3 give 2.
    size_t out_len = data * 6 / 8;
    if (size < out_len + 1) {
        return 1;
    }
    unsigned acc = 0;
    int bits = 0;
    size_t w = 0;
    for (size_t i = 0; i < data; ++i) {
        unsigned v = (static_cast<unsigned>(symbol_value(text[i])) ^ kKey[(s + i) % 64]) & 0x3F;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (w < out_len) {
                buf[w++] = static_cast<char>((acc >> bits) & 0xFF);
            }
        }
    }
    buf[w] = '\0';
    return 0;
}
