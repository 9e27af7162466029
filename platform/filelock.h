// Byte-range locks of the stand-ins for the Windows file locks (LockFile,
// and the handle locks named mutexes and the record engine rely on): locks
// that belong to the open file description, so a second open of the file
// conflicts even in the same process, as handle locks do, and closing another
// descriptor of the file does not drop them. Only filelock_wait waits.
#pragma once

#include <cstdint>

// Locks (type F_WRLCK or F_RDLCK) or unlocks (F_UNLCK) length bytes from
// offset; length 0, or a range reaching past the largest offset, covers the
// rest of the file however it grows. 0, or the errno: EAGAIN when another
// open file description holds a conflicting lock, EBADF, EINVAL, ENOLCK.
int filelock_range(int fd, int64_t offset, int64_t length, short type);

// As filelock_range, but waits while another open file description holds a
// conflicting lock (OFD locks know no deadlock: the caller takes one lock at a
// time and holds it briefly). 0, or the errno: EBADF, EINVAL, ENOLCK.
int filelock_wait(int fd, int64_t offset, int64_t length, short type);

// Whether another open file description holds a lock that conflicts with a
// type lock on the range; false also when the question cannot be asked.
bool filelock_held_elsewhere(int fd, int64_t offset, int64_t length, short type);
