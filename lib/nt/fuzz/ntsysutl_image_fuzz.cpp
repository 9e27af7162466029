// Executable headers and path roots are outside input: any bytes must give a
// status, never a crash or a read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/nt/ntsysutl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("ntsysutl_image_fuzz", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    int flag = 0;
    nt_is_gui_image(path, &flag);

    // The same bytes as a path to split, with buffers of every small size.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    char root[16], rest[16];
    for (size_t n = 0; n <= sizeof(root); ++n) nt_split_root(text.c_str(), root, n, rest, sizeof(rest) - n);
    return 0;
}
