// Conversions of the string module: the directives of printf formats.
#include "lib/ks/str/strutl_cvt.h"

#include <cctype>
#include <cstddef>
#include <cstring>

// Finds the next printf directive at or after from, copies it to out and classifies the argument
// it takes. The scan follows the grammar in order: flag, width, precision, length, conversion
// letter. It returns 1 with *next behind the directive, so calls can be chained by passing *next
// as from: "a %5.2f b" gives "%5.2f", kind double and *next 7. A return of 0 leaves out and kind
// unwritten.
int strutl_find_printf_directive(const char* format, int from, size_t size, char* out, int* next,
                                 strutl_printf_kind_t* kind, int* width_star, int* precision_star) {
    if (width_star != nullptr) {
        *width_star = 0;
    }
    if (precision_star != nullptr) {
        *precision_star = 0;
    }
    int flen = static_cast<int>(std::strlen(format));
    if (from < 0 || from > flen) {
        *next = flen;
        return 0;
    }
    const char* start = std::strchr(format + from, '%');
    if (start == nullptr) {
        *next = flen;
        return 0;
    }
    const char* p = start + 1;
    strutl_printf_kind_t k = strutl_printf_kind_unknown;
    // *next tells the two zero returns apart: it points at the offending % here, and at the end of
    // the format when no directive was found.
    auto malformed = [&]() {
        *next = static_cast<int>(start - format);
        return 0;
    };
    if (*p == '%') {
        k = strutl_printf_kind_percent;
        ++p;
    } else {
        // strchr also matches the terminator, hence the test for NUL. One flag is accepted: "%-5d"
        // passes, "%-+5d" is malformed.
        if (*p != '\0' && std::strchr(" #'+-0", *p) != nullptr) {
            ++p;
        }
        if (*p == '*') {
            if (width_star != nullptr) {
                *width_star = 1;
            }
            ++p;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                ++p;
            }
        }
        // A dot needs a star or a digit after it, so "%.f" is malformed.
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (precision_star != nullptr) {
                    *precision_star = 1;
                }
                ++p;
            } else if (std::isdigit(static_cast<unsigned char>(*p))) {
                while (std::isdigit(static_cast<unsigned char>(*p))) {
                    ++p;
                }
            } else {
                return malformed();
            }
        }
        char length = 0;
        // Each comparison runs only if the one before matched, so the terminator is not passed.
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            length = 'I';
            p += 3;
        } else if (*p == 'h' || *p == 'l') {
            length = *p++;
        }
        switch (*p) {
        case 'p': k = strutl_printf_kind_pointer; break;
        case 's': k = strutl_printf_kind_string; break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': k = strutl_printf_kind_double; break;
        case 'd':
        case 'i':
            // An h changes nothing here, because such arguments are promoted to int when passed.
            k = length == 'I'   ? strutl_printf_kind_int64
                : length == 'l' ? strutl_printf_kind_long
                                : strutl_printf_kind_int;
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'c':
            k = length == 'I'   ? strutl_printf_kind_uint64
                : length == 'l' ? strutl_printf_kind_ulong
                                : strutl_printf_kind_uint;
            break;
        default: return malformed();
        }
        ++p;
    }
    if (size > 0) {
        size_t n = static_cast<size_t>(p - start);
        // A small out gets a cut copy, yet *next still passes the whole directive: "%-10ld" with
        // size 4 gives "%-1".
        if (n > size - 1) {
            n = size - 1;
        }
        std::memcpy(out, start, n);
        out[n] = '\0';
    }
    *next = static_cast<int>(p - format);
    if (kind != nullptr) {
        *kind = k;
    }
    return 1;
}
