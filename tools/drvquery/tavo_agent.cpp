// tavo_agent: asks the tavo driver for its view-tag root directories and its
// extended-naming symbols, for the automatic and the dynamic view root, and
// prints them as "<option>=<text>" lines.
//
// Exit status: 0, the status of the last failing query, or 1001 for the usage
// text. Statuses above 255 reach the shell as 255 (the process framework's
// rule), so every failure stays nonzero.
#include <cstdio>
#include <string>

#include "lib/agentcore/kxagent_tavo_cmd.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/sys/ks_product.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/tavo/tavo_ioctl.h"
#include "lib/tavo/tbs_product.h"

namespace {

const std::string k_automatic_root = "-automatic_tavo_root";
const std::string k_dynamic_root = "-dynamic_tavo_root";
const std::string k_naming_symbol = "-extended_naming_symbol";
const std::string k_dynamic_naming_symbol = "-dynamic_extended_naming_symbol";
const std::string k_help = "-help";
const std::string k_usage = "Usage: tavo_agent [" + k_automatic_root + "] [" + k_naming_symbol + "] [" +
                            k_dynamic_root + "] [" + k_dynamic_naming_symbol + "] [" + k_help + "]";

constexpr tbs_status_t k_usage_status = TBS_ST_ERR;

void print_version(bool all) {
    imsg_print(IMSG_KIND_INFO, "%-*s %s (%s)\n", -1, 33, "tavo_agent", tbs_product_version(), __DATE__ " " __TIME__);
    if (!all) return;
    ks_print_version();
    tbs_version_banner();
    tavo_version_banner();
}

[[noreturn]] void usage() {
    printf("%s\n", k_usage.c_str());
    fflush(stdout);
    pfm_exit(k_usage_status);
    __builtin_unreachable();
}

}  // namespace

int main(int argc, char** argv) {
    imsg_set_app_name(argv[0]);
    ks_system_init();
    if (argc > 1) {
        const char* first = argv[1];
        bool all = strutl_stricoll(first, "-VerAll") == 0;
        if (all || strutl_stricoll(first, "-Ver") == 0 || strutl_stricoll(first, "-Version") == 0) {
            print_version(all);
            fflush(stdout);
            pfm_exit(0);
        }
    }
    if (argc < 2) usage();
    for (int i = 1; i < argc; ++i)
        if (argv[i] == k_help) usage();

    tbs_status_t exit_status = TBS_ST_OK;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        tbs_status_t status;
        std::string text;
        if (arg == k_automatic_root)
            status = kxagent_tavo_get_viewtag_dir(AUVWROOT, text);
        else if (arg == k_dynamic_root)
            status = kxagent_tavo_get_viewtag_dir(DYVWROOT, text);
        else if (arg == k_naming_symbol)
            status = kxagent_tavo_get_vxsuffix(AUVWROOT, text);
        else if (arg == k_dynamic_naming_symbol)
            status = kxagent_tavo_get_vxsuffix(DYVWROOT, text);
        else
            continue;
        if (status == TBS_ST_OK)
            printf("%s=%s\n", arg.c_str(), text.c_str());
        else
            exit_status = status;
    }
    fflush(stdout);
    pfm_exit(exit_status);
}
