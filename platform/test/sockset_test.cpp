/*
 * Exercises a select-style wait whose sets are counted arrays of descriptors instead of bit masks,
 * so a descriptor's number is not bounded by the set size. The first tests fix how members are
 * added, removed and found; the rest put sockets into a known state, call sock_select and look at
 * both its result and what is left in the sets. A wait that succeeds or times out rewrites the
 * sets in place, while a failing one leaves their counts alone, so a set is built anew for each
 * wait.
 */
#include "platform/sockset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A connected AF_UNIX stream pair, closed at the end of the test.
struct Pair {
    // An end of -1 is skipped by the destructor. A test that closes an end itself must store -1
    // here, or the number would be closed twice and might by then belong to another descriptor.
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
};

// Members are added in list order and through the normal add call, so duplicates in the list are
// subject to its rules. Tests that look at fd_array rely on that order.
std::unique_ptr<sock_fd_set> make_set(std::initializer_list<int> fds) {
    auto set = std::make_unique<sock_fd_set>();
    sock_fd_zero(set.get());
    for (int fd : fds) {
        sock_fd_set_add(fd, set.get());
    }
    return set;
}

// A zero timeout polls and returns at once; a null timeout pointer means waiting without limit.
const timeval kNoWait{0, 0};

TEST(SockFdSet, AddSkipsMembersAndStopsWhenFull) {
    auto set = make_set({7, 3, 7});
    ASSERT_EQ(set->fd_count, 2u);
    EXPECT_EQ(set->fd_array[0], 7);
    EXPECT_EQ(set->fd_array[1], 3);

    sock_fd_zero(set.get());
    // Offers five descriptors more than fit. Numbers 0 to SOCK_FD_SETSIZE - 1 are stored and the
    // last five are dropped without any error.
    for (unsigned i = 0; i < SOCK_FD_SETSIZE + 5; ++i) {
        sock_fd_set_add(static_cast<int>(i), set.get());
    }
    EXPECT_EQ(set->fd_count, SOCK_FD_SETSIZE);
    EXPECT_EQ(sock_fd_isset(static_cast<int>(SOCK_FD_SETSIZE), set.get()), 0);
    EXPECT_EQ(sock_fd_isset(static_cast<int>(SOCK_FD_SETSIZE - 1), set.get()), 1);
}

TEST(SockFdSet, ClearKeepsTheOrderOfTheRest) {
    auto set = make_set({5, 6, 7, 8});
    sock_fd_clr(6, set.get());
    // Removing a descriptor that is not a member changes nothing.
    sock_fd_clr(42, set.get());
    // The later members move down one slot, giving 5, 7, 8; filling the gap with the last member
    // would give 5, 8, 7.
    ASSERT_EQ(set->fd_count, 3u);
    EXPECT_EQ(set->fd_array[0], 5);
    EXPECT_EQ(set->fd_array[1], 7);
    EXPECT_EQ(set->fd_array[2], 8);
    EXPECT_EQ(sock_fd_isset(6, set.get()), 0);
}

TEST(SockSelect, KeepsOnlyReadyMembers) {
    Pair a;
    Pair b;
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    // The quiet descriptor comes first, so the ready one has to move from slot 1 to slot 0.
    auto read = make_set({b.fd[0], a.fd[0]});
    EXPECT_EQ(sock_select(0, read.get(), nullptr, nullptr, &kNoWait), 1);
    ASSERT_EQ(read->fd_count, 1u);
    EXPECT_EQ(read->fd_array[0], a.fd[0]);
}

TEST(SockSelect, EndOfStreamIsReadable) {
    Pair p;
    close(p.fd[1]);
    p.fd[1] = -1;
    auto read = make_set({p.fd[0]});
    // A closed peer counts as readable because a read would return 0 at once instead of blocking.
    EXPECT_EQ(sock_select(0, read.get(), nullptr, nullptr, &kNoWait), 1);
    EXPECT_EQ(sock_fd_isset(p.fd[0], read.get()), 1);
}

TEST(SockSelect, TimeoutEmptiesTheSets) {
    Pair p;
    auto read = make_set({p.fd[0]});
    // 10000 microseconds, that is 10 ms: long enough to be a real wait, short enough not to slow
    // the run.
    timeval brief{0, 10000};
    EXPECT_EQ(sock_select(0, read.get(), nullptr, nullptr, &brief), 0);
    EXPECT_EQ(read->fd_count, 0u);
}

TEST(SockSelect, DescriptorInTwoSetsCountsTwice) {
    Pair p;
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    auto read = make_set({p.fd[0]});
    auto write_set = make_set({p.fd[0]});
    auto except = make_set({p.fd[0]});
    // The result counts set memberships, not descriptors: one for reading plus one for writing
    // makes 2, and the except set adds nothing. The first argument is 0 although the descriptors
    // are higher, so it does not limit the search.
    EXPECT_EQ(sock_select(0, read.get(), write_set.get(), except.get(), &kNoWait), 2);
    EXPECT_EQ(read->fd_count, 1u);
    EXPECT_EQ(write_set->fd_count, 1u);
    EXPECT_EQ(except->fd_count, 0u);
}

TEST(SockSelect, UrgentDataIsAnException) {
    // Urgent data belongs to TCP, so this test makes a loopback connection instead of using Pair.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // The port was left at 0, which lets the kernel pick a free one; read it back so that connect
    // has a real address.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection before accept is called, so one thread can play
    // both sides.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);

    auto except = make_set({server});
    // Only an upper bound: the call returns as soon as the urgent byte has arrived.
    timeval wait{5, 0};
    EXPECT_EQ(sock_select(0, nullptr, nullptr, except.get(), &wait), 1);
    EXPECT_EQ(sock_fd_isset(server, except.get()), 1);
    close(server);
    close(client);
    close(listener);
}

TEST(SockSelect, DescriptorsAbove1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 2100) {
        // The soft limit may be raised up to the hard limit without privileges. The descriptor
        // limit is read again afterwards, since the change may have been refused or the hard limit
        // may be too low.
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2100) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    Pair p;
    // F_DUPFD returns the lowest free descriptor at or above its argument, which puts both copies
    // beyond the 1024 that an ordinary fd_set can hold.
    int high_read = fcntl(p.fd[0], F_DUPFD, 2000);
    int high_quiet = fcntl(p.fd[1], F_DUPFD, 1500);
    ASSERT_GE(high_read, 2000);
    ASSERT_GE(high_quiet, 1500);
    // The byte written to fd[1] is read from fd[0], so high_read becomes ready while high_quiet, a
    // copy of the writing end, has nothing to read.
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    auto read = make_set({high_quiet, high_read});
    EXPECT_EQ(sock_select(0, read.get(), nullptr, nullptr, &kNoWait), 1);
    ASSERT_EQ(read->fd_count, 1u);
    EXPECT_EQ(read->fd_array[0], high_read);
    close(high_read);
    close(high_quiet);
}

TEST(SockSelect, ErrorsLeaveTheSetsAlone) {
    Pair p;
    // Gives a number that was valid a moment ago and is now unused. Opening another descriptor
    // before the loop could hand the same number out again and spoil the EBADF row.
    int closed = dup(p.fd[0]);
    close(closed);

    struct Case {
        const char* what;
        int fd;
        timeval timeout;
        // Zero keeps the count that make_set produced; any other value replaces it.
        unsigned count_override;
        int expected_errno;
    };
    const Case cases[] = {
        {"closed descriptor", closed, {0, 0}, 0, EBADF},
        {"negative descriptor", -3, {0, 0}, 0, EBADF},
        {"negative timeout", p.fd[0], {-1, 0}, 0, EINVAL},
        {"count above the set size", p.fd[0], {0, 0}, SOCK_FD_SETSIZE + 1, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = make_set({p.fd[1], c.fd});
        if (c.count_override != 0) {
            // The count now claims one member more than the array can hold, so the call has to
            // refuse it before walking the array.
            read->fd_count = c.count_override;
        }
        unsigned before = read->fd_count;
        errno = 0;
        EXPECT_EQ(sock_select(0, read.get(), nullptr, nullptr, &c.timeout), -1);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_EQ(read->fd_count, before);
    }
}

TEST(SockSelect, WaitsUntilDataArrives) {
    Pair p;
    auto read = make_set({p.fd[0]});
    // The thread captures just the descriptor number, so the join below must come before p is
    // destroyed and closes it.
    std::thread writer([fd = p.fd[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(fd, "x", 1), 1);
    });
    // With no timeout only the writer can end this wait. If the byte arrives before the wait
    // begins, the result is the same.
    EXPECT_EQ(sock_select(0, read.get(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(sock_fd_isset(p.fd[0], read.get()), 1);
    writer.join();
}

}  // namespace
