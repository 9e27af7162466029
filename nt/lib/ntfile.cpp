// Long-path file calls over the POSIX calls: "/" paths of any length reach the
// kernel unchanged.
#include "nt/lib/ntfile.h"

#include <fcntl.h>

int nt_open(const char* path, int flags, int mode) {
    return ::open(path, flags, mode);
}

int nt_stat(const char* path, struct stat* buf) {
    return ::stat(path, buf);
}
