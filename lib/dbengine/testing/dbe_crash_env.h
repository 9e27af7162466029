// The crash points of the engine (lib/dbengine/dbe_crash.h) driven by two
// environment settings, for tests that crash a child process:
//   ORVEL_DBE_CRASH_AT=<n>        the n-th point reached (from 1) ends the
//                                 process at once with SIGKILL;
//   ORVEL_DBE_CRASH_TRACE=<path>  each point reached appends its name and a
//                                 newline to the file (so a harness learns
//                                 how many points a workload passes).
#pragma once

#include <string>
#include <vector>

// Reads the settings and installs the crash hook when either is set (else
// removes it); the count of points reached starts again from 0.
void dbe_crash_setup();

// The points a trace file (ORVEL_DBE_CRASH_TRACE) names, in the order they
// were reached; none when it cannot be read.
std::vector<std::string> dbe_crash_trace(const std::string& path);
