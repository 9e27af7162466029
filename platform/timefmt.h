// Local time with a fraction of a second, as trace and log lines show it:
// formatted here once for every layer, the lowest included.
#pragma once

#include <sys/time.h>

#include <cstddef>

// tv (null: now) as local time by the strftime pattern, then "." and the
// first digits (1 to 6) of its microseconds, into buf (size bytes). The
// length written; 0 with buf empty when the time cannot be broken down or
// the text does not fit.
size_t timefmt_local_fraction(const struct timeval* tv, const char* pattern, int digits, char* buf, size_t size);
