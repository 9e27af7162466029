// Conversions of the string module: C-style string literals unescaped.
#include "lib/ks/str/strutl_cvt.h"

#include <cstddef>
#include <cstring>

#include "lib/ks/str/strutl_int.h"
#include "lib/ks/thread/stg.h"

using strutl_int::char_len;

namespace {

// Turns the text of a C string literal into the bytes it stands for. strutl_cstr_to_str copies
// plain characters whole, decodes each backslash escape to one byte with the help of hex_value and
// is_digit, and drops doubled double quotes. The result grows in one block sized from the input.
// *out is set on success alone; every failure returns 1, after releasing the block if it was
// already allocated.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int strutl_cstr_to_str(const char* str, int quoted, char** out) {
    if (str == nullptr || out == nullptr) {
        return 1;
    }
    size_t len = std::strlen(str);
    const char* p = str;
    const char* end = str + len;
    if (quoted) {
        if (len < 2 || str[0] != '"' || str[len - 1] != '"') {
            return 1;
        }
        ++p;
        --end;
    }
    // Input length plus a terminator is enough, since no branch writes more bytes than it reads.
    char* res = static_cast<char*>(stg_malloc(static_cast<size_t>(end - p) + 1));
    if (res == nullptr) {
        return 1;
    }
    size_t w = 0;
    auto fail = [&]() {
        stg_free(res);
        return 1;
    };
    while (p < end) {
        char c = *p;
        // Two quotes in a row are the seam between adjacent literals, so ab""cd gives abcd. A lone
        // one fails.
        if (c == '"') {
            if (p + 1 < end && p[1] == '"') {
                p += 2;
                continue;
            }
            return fail();
        }
        if (c != '\\') {
            int l = char_len(p);
            if (p + l > end) {
                return fail();
            }
            std::memcpy(res + w, p, static_cast<size_t>(l));
            w += static_cast<size_t>(l);
            p += l;
            continue;
        }
        // Catches a backslash as the last character, as in "abc\" with quoted set, where the
        // closing quote has already been cut off.
        if (p + 1 >= end) {
            return fail();
        }
        char e = p[1];
        p += 2;
        switch (e) {
        case '"':
        case '\'':
        case '?':
        case '\\': res[w++] = e; break;
        case 'a': res[w++] = '\a'; break;
        case 'b': res[w++] = '\b'; break;
        case 'f': res[w++] = '\f'; break;
        case 'n': res[w++] = '\n'; break;
        case 'r': res[w++] = '\r'; break;
        case 't': res[w++] = '\t'; break;
        case 'v': res[w++] = '\v'; break;
        case 'x': {
            int v = 0;
            int digits = 0;
            // At most two digits belong to the escape: \x414 gives the byte 0x41 followed by the
            // character 4.
            while (digits < 2 && p < end && hex_value(*p) >= 0) {
                v = v * 16 + hex_value(*p);
                ++p;
                ++digits;
            }
            if (digits == 0) {
                return fail();
            }
            res[w++] = static_cast<char>(v);
            break;
        }
        default: {
            if (!is_digit(e)) {
                return fail();
            }
            // Up to three digits, read as octal: each must be an octal
            // digit and the value must fit a byte. "\0" alone is a NUL.
            int v = e - '0';
            bool ok = e < '8';
            int digits = 1;
            while (digits < 3 && p < end && is_digit(*p)) {
                ok = ok && *p < '8';
                v = v * 8 + (*p - '0');
                ++p;
                ++digits;
            }
            // \101 gives 65, \400 gives 256 and fails, and \18 fails because 8 is taken as a digit
            // but is not octal.
            if (!ok || v > 255) {
                return fail();
            }
            res[w++] = static_cast<char>(v);
            break;
        }
        }
    }
    res[w] = '\0';
    *out = res;
    return 0;
}
