// Room for a file taken ahead of its writes, where the system offers it.
#include "platform/fileroom.h"

#include <fcntl.h>

#include <cerrno>

int file_keep_room(int fd, off_t offset, off_t length) {
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
        switch (errno) {
        case EINTR: continue;
        case ENOSYS:
        case EPERM:
        case EOPNOTSUPP:
        case EINVAL:
        case ENODEV:
        case ESPIPE: return 0;
        default: return errno;
        }
    }
    return 0;
}
