// Renames that never replace a file already under the new name.
#include "platform/filerename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

int file_rename_noreplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Any other failure is the rename's own: the fallback would only meet it
    // again, or hide it.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (link(from, to) == 0) {
        if (unlink(from) == 0) return 0;
        const int error = errno;
        unlink(to);
        errno = error;
        return -1;
    }
    if (errno != EPERM) return -1;
    if (access(to, F_OK) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}
