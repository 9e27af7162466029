// Conversions of the string module: numbers parsed from text.
#include "lib/ks/str/strutl_cvt.h"

#include <cerrno>
#include <cstdlib>

// Parses numbers with the C library's strto functions and reports success as a return code of 0.
// The _extended functions are the base: they clear errno first, so that a nonzero value afterwards
// belongs to this call, reject text without a number, and hand back where parsing stopped. The
// plain variants add the demand that nothing follows the number. On top of these sit range checks,
// K/M/G sizes and a clamped parameter reader.
int strutl_strtol_extended(const char* str, int base, long* value, const char** end) {
    *value = 0;
    if (str == nullptr) {
        return 1;
    }
    char* e = nullptr;
    errno = 0;
    long v = std::strtol(str, &e, base);
    if (errno != 0 || e == str) {
        return 1;
    }
    *value = v;
    if (end != nullptr) {
        *end = e;
    }
    return 0;
}

int strutl_strtoul_extended(const char* str, int base, unsigned long* value, const char** end) {
    *value = 0;
    if (str == nullptr) {
        return 1;
    }
    char* e = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(str, &e, base);
    if (errno != 0 || e == str) {
        return 1;
    }
    *value = v;
    if (end != nullptr) {
        *end = e;
    }
    return 0;
}

// Range errors signalled through errno count as failures, so an overflowing number leaves *value
// at 0, not at infinity.
int strutl_strtod_extended(const char* str, double* value, const char** end) {
    *value = 0;
    if (str == nullptr) {
        return 1;
    }
    char* e = nullptr;
    errno = 0;
    double v = std::strtod(str, &e);
    if (errno != 0 || e == str) {
        return 1;
    }
    *value = v;
    if (end != nullptr) {
        *end = e;
    }
    return 0;
}

int strutl_strtol(const char* str, int base, long* value) {
    const char* end = nullptr;
    if (strutl_strtol_extended(str, base, value, &end) != 0) {
        return 1;
    }
    // Trailing text fails, but *value has been set by then: "12ab" returns 1 with 12 stored. The
    // return code decides.
    return *end != '\0' ? 1 : 0;
}

int strutl_strtoul(const char* str, int base, unsigned long* value) {
    const char* end = nullptr;
    if (strutl_strtoul_extended(str, base, value, &end) != 0) {
        return 1;
    }
    return *end != '\0' ? 1 : 0;
}

int strutl_strtod(const char* str, double* value) {
    const char* end = nullptr;
    if (strutl_strtod_extended(str, value, &end) != 0) {
        return 1;
    }
    return *end != '\0' ? 1 : 0;
}

int strutl_strtol_range(const char* str, int base, long lo, long hi, long* value, const char** end) {
    long v = 0;
    const char* stop = nullptr;
    // Without end the whole text must be the number; with end, trailing text is the caller's
    // business. *end is written on success only.
    if (strutl_strtol_extended(str, base, &v, &stop) != 0 || (end == nullptr && *stop != '\0') || v < lo || v > hi) {
        *value = 0;
        return 1;
    }
    *value = v;
    if (end != nullptr) {
        *end = stop;
    }
    return 0;
}

int strutl_atoi_range(const char* str, int lo, int hi, int def) {
    long v = 0;
    const char* end = nullptr;
    return strutl_strtol_range(str, 10, lo, hi, &v, &end) == 0 ? static_cast<int>(v) : def;
}

namespace {

// A number with an optional one-letter K, M or G suffix: the number and the
// power of 1024 the suffix stands for (0 without one).
bool parse_sized(const char* str, long* number, int* power) {
    long v = 0;
    const char* end = nullptr;
    if (strutl_strtol_extended(str, 10, &v, &end) != 0) {
        return false;
    }
    // "64K" gives 64 and power 1. "64KB" fails because of the second letter, and "K" has already
    // failed for lack of digits.
    if (*end == '\0') {
        *power = 0;
    } else if (end[1] != '\0') {
        return false;
    } else {
        switch (*end) {
        case 'K':
        case 'k': *power = 1; break;
        case 'M':
        case 'm': *power = 2; break;
        case 'G':
        case 'g': *power = 3; break;
        default: return false;
        }
    }
    *number = v;
    return true;
}

// v * 1024^power, false on overflow.
bool scale(long v, int power, long* out) {
    long r = v;
    for (int i = 0; i < power; ++i) {
        // Checked at each step, since signed overflow would be undefined behaviour.
        if (__builtin_mul_overflow(r, 1024L, &r)) {
            return false;
        }
    }
    *out = r;
    return true;
}

}  // namespace

// The result counts units of 1024: "3K" gives 3, "3M" gives 3072, and a bare "5000" is divided
// down to 4.
int strutl_kstr_to_long(const char* str, long* value) {
    long v = 0;
    int power = 0;
    if (!parse_sized(str, &v, &power)) {
        return 1;
    }
    long k;
    if (power == 0) {
        k = v / 1024;
        // A small amount such as "100" is raised to 1 so that it does not turn into 0.
        if (k == 0 && v != 0) {
            k = 1;
        }
    } else if (!scale(v, power - 1, &k)) {
        return 1;
    }
    *value = k;
    return 0;
}

// Same syntax as strutl_kstr_to_long, but the result is not divided: "3M" gives 3145728 and a bare
// number stays as it is.
int strutl_kstr_or_str_to_long(const char* str, long* value) {
    long v = 0;
    int power = 0;
    long b;
    if (!parse_sized(str, &v, &power) || !scale(v, power, &b)) {
        return 1;
    }
    *value = b;
    return 0;
}

// Null or unparsable text gives def as it stands, without clamping. With limits 1 and 10, "50"
// gives 10 and "5x" gives def.
long strutl_process_long_param(const char* text, long def, long min, long max) {
    long v = 0;
    if (text == nullptr || strutl_strtol(text, 10, &v) != 0) {
        return def;
    }
    if (v < min) {
        return min;
    }
    if (v > max) {
        return max;
    }
    return v;
}
