/*
 * Keeps descriptor sets as counted arrays and waits on up to three of them with a single ppoll
 * call. sock_select turns the sets into a list sorted by descriptor with one entry each, polls it,
 * then cuts each set down to the members whose results match its kind. The sets are changed only
 * after every error check has passed. A caller that waits repeatedly must therefore refill its
 * sets before each call, as the members that were not ready are gone.
 */
#include "platform/sockset.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <new>
#include <vector>

void sock_fd_set_add(int fd, sock_fd_set* set) {
    // A duplicate or a full set is ignored without notice; a caller that must know can ask
    // sock_fd_isset afterwards.
    if (sock_fd_isset(fd, set) || set->fd_count >= SOCK_FD_SETSIZE) {
        return;
    }
    set->fd_array[set->fd_count++] = fd;
}

void sock_fd_clr(int fd, sock_fd_set* set) {
    // The count is a public field, so it is capped to keep the loop inside the array.
    unsigned n = std::min(set->fd_count, SOCK_FD_SETSIZE);
    for (unsigned i = 0; i < n; ++i) {
        if (set->fd_array[i] == fd) {
            // The ranges overlap, which std::copy allows when moving towards the front: removing 5
            // from {3, 5, 7} leaves {3, 7}.
            std::copy(set->fd_array + i + 1, set->fd_array + n, set->fd_array + i);
            set->fd_count = n - 1;
            return;
        }
    }
}

int sock_fd_isset(int fd, const sock_fd_set* set) {
    unsigned n = std::min(set->fd_count, SOCK_FD_SETSIZE);
    return std::find(set->fd_array, set->fd_array + n, fd) != set->fd_array + n ? 1 : 0;
}

namespace {

// What counts as ready for each kind of set.
constexpr short kReadReady = POLLIN | POLLHUP | POLLERR;
// poll reports POLLERR without being asked, so a failed descriptor shows up in whichever set names
// it.
constexpr short kWriteReady = POLLOUT | POLLERR;
constexpr short kExceptReady = POLLPRI | POLLERR;

// The sort and the binary search in keep_ready must use this same order.
bool by_fd(const pollfd& a, const pollfd& b) { return a.fd < b.fd; }

// Keeps the members of set whose poll result matches ready; returns how many.
int keep_ready(sock_fd_set* set, const std::vector<pollfd>& polled, short ready) {
    if (set == nullptr) {
        return 0;
    }
    unsigned kept = 0;
    for (unsigned i = 0; i < set->fd_count; ++i) {
        int fd = set->fd_array[i];
        // Needs polled sorted by descriptor without duplicates, as sock_select leaves it.
        auto it = std::lower_bound(polled.begin(), polled.end(), pollfd{fd, 0, 0}, by_fd);
        // revents may hold events asked for by another set, so the mask matters: with only POLLOUT
        // reported, a descriptor in both sets stays in writefds and leaves readfds.
        if (it != polled.end() && it->fd == fd && (it->revents & ready) != 0) {
            // kept never passes i, so compacting in place overwrites no unread member and keeps
            // the order.
            set->fd_array[kept++] = fd;
        }
    }
    set->fd_count = kept;
    return static_cast<int>(kept);
}

}  // namespace

int sock_select(int /*nfds*/, sock_fd_set* readfds, sock_fd_set* writefds, sock_fd_set* exceptfds,
                const struct timeval* timeout) {
    timespec ts{};
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        // Whole seconds are carried over because ppoll rejects a tv_nsec of a second or more:
        // 2500000 microseconds add 2 seconds and leave 500000000 nanoseconds.
        ts.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
        ts.tv_nsec = (timeout->tv_usec % 1000000) * 1000;
    }

    std::vector<pollfd> polled;
    try {
        struct Want {
            sock_fd_set* set;
            short events;
        };
        for (Want w : {Want{readfds, POLLIN}, Want{writefds, POLLOUT}, Want{exceptfds, POLLPRI}}) {
            if (w.set == nullptr) {
                continue;
            }
            if (w.set->fd_count > SOCK_FD_SETSIZE) {
                errno = EINVAL;
                return -1;
            }
            for (unsigned i = 0; i < w.set->fd_count; ++i) {
                // poll silently skips negative descriptors, so they are refused here instead.
                if (w.set->fd_array[i] < 0) {
                    errno = EBADF;
                    return -1;
                }
                polled.push_back(pollfd{w.set->fd_array[i], w.events, 0});
            }
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }

    // One poll entry per descriptor, with the events of every set it is in.
    std::sort(polled.begin(), polled.end(), by_fd);
    size_t out = 0;
    // Sorting put equal descriptors side by side, so comparing with the last entry written is
    // enough: {4, POLLIN} and {4, POLLOUT} become one entry with both events.
    for (size_t i = 0; i < polled.size(); ++i) {
        if (out > 0 && polled[out - 1].fd == polled[i].fd) {
            polled[out - 1].events |= polled[i].events;
        } else {
            polled[out++] = polled[i];
        }
    }
    polled.resize(out);

    int rc = ppoll(polled.data(), polled.size(), timeout != nullptr ? &ts : nullptr, nullptr);
    if (rc < 0) {
        return -1;
    }
    // Checked before any set is touched, so a closed descriptor fails the call with the sets
    // intact.
    for (const pollfd& p : polled) {
        if ((p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
    }
    if (rc == 0) {
        for (sock_fd_set* set : {readfds, writefds, exceptfds}) {
            if (set != nullptr) {
                sock_fd_zero(set);
            }
        }
        return 0;
    }
    return keep_ready(readfds, polled, kReadReady) + keep_ready(writefds, polled, kWriteReady) +
           keep_ready(exceptfds, polled, kExceptReady);
}
