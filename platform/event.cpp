// Events over eventfd and the waits over poll().
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/platform_test_slots.h"

// Builds events on eventfd counters and waits for them with poll. A handle leads to a
// platform_event, which shares its platform_event_core with the references taken from it; set,
// reset and wait act on the core's descriptor. Waits meet in wait_for, which also polls the
// operations attached to the events and runs their progress in the waiting thread, until an event
// is signalled, time runs out or poll fails. The mutex guards the attached operation, not the
// counter.
struct platform_event_core {
    int fd = -1;
    bool manual = true;
    std::mutex mu;
    std::shared_ptr<platform_overlapped_io> io;  // the operation that waits on this event

    // Runs with the last reference, so a wait that holds the core keeps a valid descriptor after
    // the handle is closed.
    ~platform_event_core() {
        if (fd >= 0) close(fd);
    }
};

namespace {

class platform_event final : public platform_object {
public:
    explicit platform_event(platform_event_ref core) : core_(std::move(core)) {}
    DWORD wait(DWORD milliseconds) override;
    const platform_event_ref& core() const { return core_; }

private:
    platform_event_ref core_;
};

DWORD event_error_of_errno(int e) { return win_error_of_errno(e, ERROR_GEN_FAILURE); }

// A signalled event reported by a wait: an auto-reset event is taken, which
// only one of several waiters can do.
bool take(const platform_event_ref& event) {
    if (event->manual) return true;
    uint64_t value;
    // The read takes the whole counter, so two sets before a wait release one waiter. The
    // descriptor does not block: a waiter that comes second fails here and gets false.
    return read(event->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

DWORD wait_for(const std::vector<platform_event_ref>& events, DWORD milliseconds) {
    using clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    // Fixed once, so that interrupted polls and operation progress do not lengthen the wait.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<platform_overlapped_io>> ios;
    for (;;) {
        // Rebuilt each round, since operations come and go. Events fill the front and operations
        // follow: with 3 events, ios[0] is at fds[3]. The copied pointers keep operations alive
        // while poll runs unlocked.
        fds.clear();
        ios.clear();
        for (const auto& event : events) fds.push_back({event->fd, POLLIN, 0});
        for (const auto& event : events) {
            std::lock_guard<std::mutex> hold(event->mu);
            if (event->io) {
                fds.push_back({event->io->io_fd(), event->io->io_events(), 0});
                ios.push_back(event->io);
            }
        }
        int timeout = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            SetLastError(event_error_of_errno(errno));
            return WAIT_FAILED;
        }
        // Events go before operations, in index order; one whose take fails is passed over.
        for (size_t i = 0; i < events.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0 && take(events[i])) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        bool moved = false;
        for (size_t i = 0; i < ios.size(); ++i) {
            if (fds[events.size() + i].revents != 0) {
                // Called with no event lock held: a completed operation detaches itself, which
                // locks the same mutex.
                ios[i]->io_progress();
                moved = true;
            }
        }
        // The next round sees that event even if the deadline has passed, as it still polls once
        // with timeout 0.
        if (moved) continue;  // a completed operation has signalled its event
        if (ready == 0) return WAIT_TIMEOUT;
        // Else another waiter took an auto-reset event first: wait on.
    }
}

DWORD platform_event::wait(DWORD milliseconds) { return wait_for({core_}, milliseconds); }

}  // namespace

constinit std::atomic<platform_test_slots::event_fault_hook_t> platform_test_slots::event_fault{nullptr};

HANDLE CreateEventA(SECURITY_ATTRIBUTES*, int manual_reset, int initial_state, const char* name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // A hook that returns nonzero makes creation fail with that code before a descriptor exists.
    if (platform_test_slots::event_fault_hook_t hook = platform_test_slots::event_fault.load()) {
        if (DWORD error = hook()) {
            SetLastError(error);
            return nullptr;
        }
    }
    // Nonblocking mode is needed by take and platform_event_reset, whose reads would otherwise
    // hang on a counter of 0.
    int fd = eventfd(initial_state != 0 ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastError(event_error_of_errno(errno));
        return nullptr;
    }
    auto core = std::make_shared<platform_event_core>();
    core->manual = manual_reset != 0;
    core->fd = fd;
    return platform_handle_open(new platform_event(std::move(core)));
}

platform_event_ref platform_event_of(HANDLE event) {
    auto* object = dynamic_cast<platform_event*>(platform_handle_object(event));
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object->core();
}

int platform_event_fd(const platform_event_ref& event) { return event->fd; }

void platform_event_set(const platform_event_ref& event) {
    uint64_t one = 1;
    // Only a counter at its maximum refuses, and that one is signalled already.
    (void)!write(event->fd, &one, sizeof one);
}

// On an event that is not set the read fails at once and changes nothing.
void platform_event_reset(const platform_event_ref& event) {
    uint64_t value;
    (void)!read(event->fd, &value, sizeof value);
}

bool platform_event_is_set(const platform_event_ref& event) {
    pollfd fd{event->fd, POLLIN, 0};
    return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

bool platform_event_attach(const platform_event_ref& event, std::shared_ptr<platform_overlapped_io> io) {
    std::lock_guard<std::mutex> hold(event->mu);
    if (event->io) return false;
    event->io = std::move(io);
    return true;
}

void platform_event_detach(const platform_event_ref& event, const platform_overlapped_io* io) {
    std::shared_ptr<platform_overlapped_io> gone;  // released after the lock
    std::lock_guard<std::mutex> hold(event->mu);
    // The comparison keeps a late detach from removing an operation attached since.
    if (event->io.get() == io) gone = std::move(event->io);
}

int SetEvent(HANDLE event) {
    platform_event_ref core = platform_event_of(event);
    if (!core) return 0;
    platform_event_set(core);
    return 1;
}

int ResetEvent(HANDLE event) {
    platform_event_ref core = platform_event_of(event);
    if (!core) return 0;
    platform_event_reset(core);
    return 1;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, int wait_all, DWORD milliseconds) {
    if (wait_all != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<platform_event_ref> events;
    // One bad handle fails the call before any waiting; the references keep the events alive if
    // handles are closed meanwhile.
    for (DWORD i = 0; i < count; ++i) {
        platform_event_ref core = platform_event_of(handles[i]);
        if (!core) return WAIT_FAILED;
        events.push_back(std::move(core));
    }
    return wait_for(events, milliseconds);
}
