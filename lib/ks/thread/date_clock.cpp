// The clock of the date module.
#include "lib/ks/thread/date_clock.h"

#include "lib/nt/ntfile.h"

namespace {

time_t now_seconds() { return static_cast<time_t>(nt_time(nullptr)); }

}  // namespace

void date_get_timeval(struct timeval* tv) {
    struct timeval now {};
    if (nt_gettimeofday(&now, nullptr) == 0) {
        if (now.tv_usec >= 0 && now.tv_usec <= 999999) {
            *tv = now;
            return;
        }
        if (now.tv_usec >= 1000000 && now.tv_usec <= 1999999) {
            tv->tv_sec = now.tv_sec + 1;
            tv->tv_usec = now.tv_usec - 1000000;
            return;
        }
    }
    tv->tv_sec = now_seconds();
    tv->tv_usec = 0;
}

// A time the broken-down form cannot hold fails: zeros would print as a
// real date ("1900-01-00").
struct tm* date_get_localtime(const time_t* t, struct tm* out) {
    time_t when = t ? *t : now_seconds();
    return localtime_r(&when, out);
}

struct tm* date_get_gmtime(const time_t* t, struct tm* out) {
    time_t when = t ? *t : now_seconds();
    return gmtime_r(&when, out);
}
