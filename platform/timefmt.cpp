/*
 * Formats the whole seconds with strftime, then appends the cut, not rounded, microseconds behind
 * them in the same buffer.
 */
#include "platform/timefmt.h"

#include <cstdio>
#include <ctime>

size_t timefmt_local_fraction(const struct timeval* tv, const char* pattern, int digits, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    struct timeval now {};
    if (tv == nullptr) {
        gettimeofday(&now, nullptr);
        tv = &now;
    }
    if (digits < 1) digits = 1;
    if (digits > 6) digits = 6;
    const time_t seconds = tv->tv_sec;
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) return 0;
    const size_t n = strftime(buf, size, pattern, &local);
    if (n == 0 && pattern[0] != '\0') {
        buf[0] = '\0';
        return 0;
    }
    long fraction = static_cast<long>(tv->tv_usec);
    if (fraction < 0 || fraction > 999999) fraction = 0;
    // Each division drops one digit: 5432 microseconds with three digits becomes 5, which the zero
    // padding prints as ".005".
    for (int i = digits; i < 6; ++i) fraction /= 10;
    const int m = snprintf(buf + n, size - n, ".%0*ld", digits, fraction);
    // A length equal to the space left also fails, since the terminator would not fit.
    if (m < 0 || static_cast<size_t>(m) >= size - n) {
        buf[0] = '\0';
        return 0;
    }
    return n + static_cast<size_t>(m);
}
