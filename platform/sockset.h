// Socket sets with the layout of the Windows sockets fd_set ({count, array of
// sockets}) and a select of that shape, waited on with poll(): a set names
// descriptors by value, so any descriptor number works, also above 1024.
#pragma once

#include <sys/time.h>

#include <cstddef>

// Room in one set, as the Windows sockets default.
inline constexpr unsigned SOCK_FD_SETSIZE = 1024;

struct sock_fd_set {
    unsigned fd_count;              // members in fd_array[0 .. fd_count)
    int fd_array[SOCK_FD_SETSIZE];  // in the order they were added
};

// Empties the set.
inline void sock_fd_zero(sock_fd_set* set) { set->fd_count = 0; }

// Adds fd unless it is already a member or the set is full (then nothing).
void sock_fd_set_add(int fd, sock_fd_set* set);

// Removes fd when it is a member; later members move down one place.
void sock_fd_clr(int fd, sock_fd_set* set);

// 1 when fd is a member of the set, else 0.
int sock_fd_isset(int fd, const sock_fd_set* set);

// The select of Windows sockets over sock_fd_set: waits until a member of a
// set is ready (read: data, end of stream, pending connection or error;
// write: room to send or error; exception: urgent data or error) or the
// timeout passes (null: no limit; {0, 0}: no wait). nfds is not used.
// Each non-null set is cut down to its ready members; returns their total
// count (a descriptor ready in two sets counts twice), 0 on timeout, or -1
// with errno: EINTR (interrupted), EBADF (a member is not an open
// descriptor), EINVAL (a count above SOCK_FD_SETSIZE or a bad timeout),
// ENOMEM. On -1 the sets are left as they were.
int sock_select(int nfds, sock_fd_set* readfds, sock_fd_set* writefds, sock_fd_set* exceptfds,
                const struct timeval* timeout);
