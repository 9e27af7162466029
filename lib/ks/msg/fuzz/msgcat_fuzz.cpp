// Fuzz target of the catalog reader: the input is a catalog file. It is
// opened in both load modes and every set is searched for messages; any
// crash, overrun or leak is a fault. The input also feeds the format
// comparison that decides whether a catalog text may stand in for a built-in
// one (first text up to a zero byte, the second after it).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/ks/msg/imsg_catalog.h"

namespace {

void probe(msgcat_t cat) {
    if (cat == MSGCAT_ABSENT || cat == MSGCAT_UNUSABLE) return;
    volatile size_t sink = 0;
    for (int32_t i = 0; i < cat->set_count && i < 64; ++i) {
        const int set_no = cat->sets[i].set_no;
        for (int n = -1; n <= 40; ++n) {
            const char* text = msgcat_get(cat, set_no, n, "default");
            sink = sink + std::strlen(text);
        }
        if (set_no < INT32_MAX) sink = sink + (msgcat_get(cat, set_no + 1, 1, "") != nullptr);
    }
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("msgcat_fuzz", 0);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    for (int mode : {0, 1}) {
        msgcat_t cat = msgcat_open_file(path, mode);
        probe(cat);
        msgcat_close(cat);
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\0');
    if (split != std::string::npos) {
        const std::string builtin = text.substr(0, split);
        const std::string candidate = text.substr(split + 1);
        imsg_formats_compatible(builtin.c_str(), candidate.c_str());
    }
    return 0;
}
