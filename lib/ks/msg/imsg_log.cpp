// Log destinations of the default output procedure: the event log, the log
// file and daemon output. None of them is kept yet, so nothing is ever open;
// the print path asks only through these calls.
#include "lib/ks/msg/imsg_int.h"

#include <cstdio>

int imsg_log_file_count() { return 0; }

FILE* imsg_log_destination() { return nullptr; }

int imsg_event_log_open() { return 0; }

int imsg_am_daemon() { return 0; }

// Only a daemon has pipes to drain.
void imsg_drain_pipes() {}

// Every name of this system's programs falls in the default category.
void imsg_nt_set_category(const char* /*app_name*/) {}
