#include "lib/ks/clp.h"

// The command-history log is not kept yet: nothing is recorded.
void clp_log_cl_args(const char* /*name*/, int /*argc*/, char** /*argv*/) {}
