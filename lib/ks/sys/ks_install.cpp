// Installs what the libraries below ask of the system services, when the
// program starts: before main, so that the first shared memory area, event
// or command-line log already finds it.
//  - The message layer's command-line log: clp_log_cl_args.
//  - The NT helper library's host-data directory: ks_hostdata_dir.
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/clp.h"
#include "lib/ks/sys/ks_product.h"
#include "nt/lib/ntutil.h"

static_assert(int{KS_PATH_BUF_SIZE} == int{NT_HOSTDATA_BUF_SIZE}, "one size for product paths");

// The library's link options name this symbol, so every program that links
// the system services holds this file and runs its installation.
extern "C" const int orvel_ks_sys_install = 1;

namespace {

[[maybe_unused]] const bool g_installed =
    (imsg_set_cl_log_proc(clp_log_cl_args), nt_set_hostdata_dir_proc(ks_hostdata_dir), true);

}  // namespace
