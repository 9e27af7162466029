// Test machinery of the thread library. Linked by tests and fuzz targets
// only; no program can call these.
#pragma once

#include <sys/time.h>

// Timers are due by clock from now on (null: date_get_timeval). A loop
// waiting in select wakes by its real timeout, not by the clock.
typedef void (*rt_clock_t)(struct timeval* now);
void rt_set_clock_for_test(rt_clock_t clock);
