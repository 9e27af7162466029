// Room for a file taken ahead of its writes, where the system offers it.
#pragma once

#include <sys/types.h>

// Allocates length bytes (more than 0) from offset (0 or more) for fd
// without changing the file's size, so that writing them needs no more room
// from the file system: 0, or the errno of a failure (ENOSPC, EDQUOT: no
// room; EFBIG: past the file-size limit; EIO, and any other failure of the
// file system). Where the system does not allocate ahead for the file it is
// 0, with nothing taken, and the writes say whether there is room: the call
// is not offered (ENOSYS; EPERM, also what a sandbox's filter gives, where
// an immutable file refuses the writes too), the file system allocates
// nothing ahead (EOPNOTSUPP; EINVAL, which the valid arguments leave to a
// file system that takes no such request), or the file is no regular file
// (ENODEV, ESPIPE).
int file_keep_room(int fd, off_t offset, off_t length);
