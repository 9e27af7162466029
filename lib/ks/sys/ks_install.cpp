// Installs what the libraries below ask of the system services, when the
// program starts: before main, so that the first shared memory area, event
// or command-line log already finds it.
//  - The message layer's command-line log: clp_log_cl_args.
//  - The message layer's log-file header: the host and login names.
//  - The NT helper library's host-data directory and product home:
//    ks_hostdata_dir, ks_product_dir.
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/clp.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/sys/sysutl.h"
#include "lib/ks/str/strutl.h"
#include "lib/nt/ntutil.h"

static_assert(int{KS_PATH_BUF_SIZE} == int{NT_HOSTDATA_BUF_SIZE}, "one size for product paths");

// The library's link options name this symbol, so every program that links
// the system services holds this file and runs its installation.
extern "C" const int orvel_ks_sys_install = 1;

namespace {

void log_names(char* host, size_t host_size, char* user, size_t user_size) {
    const char* h = sysutl_myhostname();
    const char* u = sysutl_myloginname();
    strutl_cpy_buf(host, h != nullptr ? h : "", host_size);
    strutl_cpy_buf(user, u != nullptr ? u : "", user_size);
}

[[maybe_unused]] const bool g_installed =
    (imsg_set_cl_log_proc(clp_log_cl_args), imsg_set_log_names_proc(log_names),
     nt_set_hostdata_dir_proc(ks_hostdata_dir), nt_set_product_dir_proc(ks_product_dir), true);

}  // namespace
