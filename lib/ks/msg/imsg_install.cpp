// Installs the message layer behind the calls that the libraries below it
// make (lib/ks/thread/imsg_seam.h), when the program starts: before main, so
// that no message printed by the memory or thread library, or by a string
// module, misses the catalog, the prefixes or the program's redirection.
#include "lib/ks/msg/imsg_int.h"

// The library's link options name this symbol, so every program that links
// the message layer holds this file and runs its installation.
extern "C" const int orvel_ks_msg_install = 1;

namespace {

const imsg_seam_t kSeam = {imsg_layer_print_sharedv, imsg_layer_should_trace, imsg_layer_get_desired_verbosity,
                           imsg_layer_strerror};

[[maybe_unused]] const bool g_installed = (imsg_seam_install(&kSeam), true);

}  // namespace
