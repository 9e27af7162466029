// Fuzzes the command-line parser with outside command texts (command lines of
// process starts, history records): tokens, the text built back from them,
// and a flag walk over them. Every token must stay within the token limit.
#include <cassert>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/ks/sys/clp.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/stg.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C.UTF-8");
    // Syntax errors are reported by message: keep them out of the fuzzer's output.
    imsg_output_proc_t quiet[IMSG_KIND_COUNT];
    for (auto& p : quiet) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(quiet, IMSG_KIND_COUNT, nullptr);
    return 0;
}

namespace {

const clp_flag_desc_t kFlags[] = {
    {"-a[ll]", 1, 0}, {"-m", 2, CLP_MULTIPLE_FLAG}, CLP_START_MUTUAL_EXCLUSION, {"-x", 3, 0},
    {"-y", 4, 0},     {"-why", 4, CLP_ALIAS_FLAG},  CLP_END_MUTUAL_EXCLUSION,   {nullptr, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    stg_area_t area = stg_create_area(4096);
    int argc = 0;
    char** argv = nullptr;
    if (clp_parse_string(text.c_str(), area, &argc, &argv) == 0) {
        for (int i = 0; i < argc; ++i) assert(std::strlen(argv[i]) < CLP_MAX_TOKEN);
        assert(argc == 0 || argv[argc] == nullptr);
        char* line = nullptr;
        clp_argv_to_string(argc, argv, area, '^', &line);
        clp_hdl_t h = clp_create_hdl_using_argv(argc, argv, kFlags, area);
        if (h != nullptr) {
            int value = 0;
            char* arg = nullptr;
            for (int steps = 0; steps < 4 * argc + 4; ++steps) {
                int rc = clp_get_next_flag_value(h, 1, &value);
                if (rc == 0) {
                    char* piece = nullptr;
                    while (clp_get_next_subarg(h, &piece) == 0) assert(piece != nullptr);
                } else if (clp_get_next_arg(h, &arg) != 0) {
                    break;
                }
            }
        }
    }
    stg_delete_area(&area);
    return 0;
}
