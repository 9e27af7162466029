/*
 * Reads the clock and converts to local time, with a fallback for failed calls.
 */
#include "lib/ks/date.h"

void date_get_timeval(struct timeval* tv) {
    struct timeval now {};
    if (gettimeofday(&now, nullptr) == 0) {
        if (now.tv_usec >= 0 && now.tv_usec <= 999999) {
            *tv = now;
            return;
        }
        // Carries one second: 1000000 microseconds become 0 and add 1 to tv_sec.
        if (now.tv_usec >= 1000000 && now.tv_usec <= 1999999) {
            tv->tv_sec = now.tv_sec + 1;
            tv->tv_usec = now.tv_usec - 1000000;
            return;
        }
    }
    tv->tv_sec = time(nullptr);
    tv->tv_usec = 0;
}

struct tm* date_get_localtime(const time_t* t, struct tm* out) {
    time_t when = t ? *t : time(nullptr);
    // A failed conversion gives an all-zero result.
    if (!localtime_r(&when, out)) *out = tm{};
    return out;
}
