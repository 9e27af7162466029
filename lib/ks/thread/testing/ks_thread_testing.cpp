/*
 * Lets tests choose the clock by which timers fall due.
 */
#include "lib/ks/thread/testing/ks_thread_testing.h"

#include "lib/ks/thread/rt_test_slots.h"

void rt_set_clock_for_test(rt_clock_t clock) { rt_test_slots::timer_clock.store(clock); }
