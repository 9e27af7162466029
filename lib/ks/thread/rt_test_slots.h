// The slot through which the test library (lib/ks/thread/testing) sets the
// clock timers are due by. Empty in a program (date_get_timeval); no program
// includes this header.
#pragma once

#include <sys/time.h>

#include <atomic>

namespace rt_test_slots {

using clock_fn = void (*)(struct timeval* now);
extern constinit std::atomic<clock_fn> timer_clock;

}  // namespace rt_test_slots
