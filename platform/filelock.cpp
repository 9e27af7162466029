/*
 * Takes, awaits and queries byte-range locks through fcntl. One helper turns offset and length
 * into the struct flock that all three calls pass on; nothing is stored here, as the kernel keeps
 * the locks with the open file description.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct flock range(int64_t offset, int64_t length, short type) {
    // Zeroing also sets l_pid to 0, which the OFD commands require.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    // The test subtracts because offset + length could overflow.
    fl.l_len = (length == 0 || (offset >= 0 && length > INT64_MAX - offset)) ? 0 : static_cast<off_t>(length);
    return fl;
}

}  // namespace

int filelock_range(int fd, int64_t offset, int64_t length, short type) {
    struct flock fl = range(offset, length, type);
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        return errno == EACCES ? EAGAIN : errno;
    }
    return 0;
}

int filelock_wait(int fd, int64_t offset, int64_t length, short type) {
    struct flock fl = range(offset, length, type);
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool filelock_held_elsewhere(int fd, int64_t offset, int64_t length, short type) {
    struct flock fl = range(offset, length, type);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}
