/*
 * Runs the event calls against real handles: setting, resetting, waiting on one or several events,
 * refused arguments, and an I/O operation attached to an event. Most tests hold their handle in
 * the Event wrapper, which creates an unnamed event and closes it when the scope ends. A zero
 * timeout polls the state without blocking; a longer wait is used where another thread or an
 * attached operation takes part.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An event closed at the end of the test.
struct Event {
    HANDLE h;
    explicit Event(bool manual = true, bool initial = false) : h(CreateEventA(nullptr, manual, initial, nullptr)) {
        EXPECT_NE(h, nullptr);
    }
    ~Event() { CloseHandle(h); }
};

TEST(Event, ManualResetStaysSignalledUntilReset) {
    Event e(true, false);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    ASSERT_NE(SetEvent(e.h), 0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    // The repeated wait shows that the one before it did not use up the signal.
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    ASSERT_NE(ResetEvent(e.h), 0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);

    Event initially_set(true, true);
    EXPECT_EQ(WaitForSingleObject(initially_set.h, 0), WAIT_OBJECT_0);
}

TEST(Event, AutoResetReleasesExactlyOneWaiter) {
    Event e(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            // The timeout lets the losing thread finish, so that both joins return. It does not
            // matter whether SetEvent runs before or after the waits begin, as the signal stays
            // until one wait takes it.
            if (WaitForSingleObject(e.h, 300) == WAIT_OBJECT_0) ++woken;
        });
    SetEvent(e.h);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);  // taken by the waiter
}

TEST(Event, WaitReportsTheLowestSignalledIndex) {
    // Both are manual-reset by default, so the second is still signalled at the last wait, where
    // index 0 has to win over index 1.
    Event first, second;
    HANDLE both[2] = {first.h, second.h};
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), WAIT_TIMEOUT);
    SetEvent(second.h);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), WAIT_OBJECT_0 + 1);
    SetEvent(first.h);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, INFINITE), WAIT_OBJECT_0);
}

TEST(Event, AnotherThreadEndsAnEndlessWait) {
    Event e;
    DWORD result = WAIT_FAILED;
    // The waiter writes result without a lock; the join before the comparison makes that write
    // visible here.
    std::thread waiter([&] { result = WaitForMultipleObjects(1, &e.h, 0, INFINITE); });
    SetEvent(e.h);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST(Event, RefusedArguments) {
    Event e;
    HANDLE bad[2] = {e.h, reinterpret_cast<HANDLE>(0x1234)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, 0, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The third argument asks to wait for all handles, which is refused even for a single one.
    EXPECT_EQ(WaitForMultipleObjects(1, &e.h, 1, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(WaitForMultipleObjects(0, &e.h, 0, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Each entry is a valid handle, so only the count can be the reason for the refusal.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e.h);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), 0, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateEventA(nullptr, 1, 0, "Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(SetEvent(bad[1]), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Event, NoDescriptorLeftFailsTheCreation) {
    // dup returns the lowest free descriptor. If 0 to 4 are open, probe is 5, and a limit of 5
    // allows only 0 to 4.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);  // every lower descriptor is in use
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    HANDLE h = CreateEventA(nullptr, 1, 0, nullptr);
    // Read before the limit is restored, since later calls may change the error.
    DWORD error = GetLastError();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
}

// An operation attached to an event is moved on by the waits on that event.
struct CountingIo : platform_overlapped_io {
    int fd;
    platform_event_ref event;
    int progressed = 0;
    int io_fd() const override { return fd; }
    short io_events() const override { return POLLIN; }
    void io_progress() override {
        char byte;
        if (read(fd, &byte, 1) == 1) ++progressed;
        // Detached before the event is set, so a new operation can be attached once the wait has
        // returned.
        platform_event_detach(event, this);
        platform_event_set(event);
    }
};

TEST(Event, WaitDrivesTheAttachedOperation) {
    Event e;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto io = std::make_shared<CountingIo>();
    io->fd = fds[0];
    io->event = platform_event_of(e.h);
    ASSERT_TRUE(platform_event_attach(io->event, io));
    EXPECT_FALSE(platform_event_attach(io->event, io));  // one at a time
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The test calls neither SetEvent nor io_progress itself: the readable pipe has to lead to
    // io_progress, which sets the event and ends the wait.
    EXPECT_EQ(WaitForSingleObject(e.h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(io->progressed, 1);
    EXPECT_TRUE(platform_event_attach(io->event, io));  // detached on completion
    platform_event_detach(io->event, io.get());
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
