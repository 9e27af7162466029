// The clock of the date module: the current time and broken-down local and
// UTC times. It sits with the thread library because the libraries below the
// date module's formatting (thread traces, the event loop's timers, the
// message layer's trace prefix) need the time too; lib/ks/msg/date.h declares
// the rest of the module and includes this header.
#pragma once

#include <sys/time.h>

#include <ctime>

// Fills tv with the current time (seconds, microseconds 0-999999); never fails:
// falls back to whole seconds.
void date_get_timeval(struct timeval* tv);
// The local broken-down time of *t (null: now), copied into out; returns out,
// or null (errno EOVERFLOW) for a time whose year does not fit.
struct tm* date_get_localtime(const time_t* t, struct tm* out);
// The UTC broken-down time of *t (null: now), copied into out; returns out,
// or null as date_get_localtime.
struct tm* date_get_gmtime(const time_t* t, struct tm* out);
