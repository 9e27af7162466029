// The positional formatter on arbitrary formats, as a catalog file could hold
// them. Every argument is a valid text, so any insert the formatter accepts
// reads something harmless; the formatter must never read past the format or
// write past the buffer.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ks/msg/imsg.h"

namespace {

int format(const char* f, char* buf, size_t size, ...) {
    va_list args;
    va_start(args, size);
    int n = imsg_format_message(f, buf, size, args);
    va_end(args);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        imsg_output_proc_t procs[IMSG_KIND_COUNT];
        for (auto& p : procs) p = imsg_append_proc_suppress;
        imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, nullptr);
        return true;
    }();
    (void)quiet;
    if (size > 4096) return 0;
    std::string f(reinterpret_cast<const char*>(data), size);
    const char* a = "alpha";
    char buf[64];
    int n = format(f.c_str(), buf, sizeof(buf), a, a, a, a, a, a, a, a, a, a);
    if (n < 0 || strlen(buf) >= sizeof(buf)) abort();
    char* copy = imsg_renumber_inserts(f.c_str());
    if (copy && strlen(copy) != strlen(f.c_str())) abort();
    free(copy);
    return 0;
}
