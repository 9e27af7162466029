// The date module: the current time, broken-down local and UTC times and the
// textual forms of time values.
#pragma once

#include <sys/time.h>

#include <ctime>

// Time values are the runtime's 64-bit seconds since 1970.
static_assert(sizeof(time_t) == 8, "time values are 64-bit");

// Fills tv with the current time (seconds, microseconds 0-999999); never fails:
// falls back to whole seconds.
void date_get_timeval(struct timeval* tv);
// The local broken-down time of *t (null: now), copied into out; returns out.
struct tm* date_get_localtime(const time_t* t, struct tm* out);
