/*
 * Exercises the socket helpers against the real kernel and resolver: local descriptor pairs,
 * address records and their text, look-ups by name and number, and descriptor flags. Most address
 * tests build records with v4() or v6(), hand them over through sa(), and compare the outcome with
 * literals or with what a system call reports. Actions return 0 for success and 1 for refusal,
 * while predicates return 1 for yes, so the expected numbers change meaning between tests. The
 * environment variable that steers look-ups is process-wide, and the tests that depend on it hold
 * an IpVersion object for as long as they need the setting.
 */
#include "lib/ks/sys/sysutl_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Takes the port in host order and stores it in network order. The record starts zeroed, so fields
// not named here are 0.
sockaddr_in v4(const char* addr, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // ASSERT_ macros need a function returning void, so a bad literal is reported as a failure
    // here and the record is still returned.
    EXPECT_EQ(inet_pton(AF_INET, addr, &sin.sin_addr), 1);
    return sin;
}

// Scope and flow label start at 0; tests that care about them set them on the returned record.
sockaddr_in6 v6(const char* addr, uint16_t port) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, addr, &sin6.sin6_addr), 1);
    return sin6;
}

// Binds to a named, writable record, so the pointer stays valid as long as that record does and
// calls through it change the caller's copy.
template <typename T>
sockaddr* sa(T& record) {
    return reinterpret_cast<sockaddr*>(&record);
}

// Needs an open descriptor: on failure fcntl returns -1, whose bits are all set and would read as
// true.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// Non-blocking mode is a status flag read with F_GETFL, whereas close-on-exec is a descriptor flag
// read with F_GETFD. The same precondition of an open descriptor holds.
bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Sets or clears TORV_IP_VERSION for one test.
class IpVersion {
public:
    // Null asks for a run with the variable absent, which is a different case from an empty value.
    explicit IpVersion(const char* value) {
        if (value != nullptr) {
            setenv("TORV_IP_VERSION", value, 1);
        } else {
            unsetenv("TORV_IP_VERSION");
        }
    }
    // Leaves the variable unset whatever it held before, so a later test or table row does not
    // inherit this one's choice.
    ~IpVersion() { unsetenv("TORV_IP_VERSION"); }
};

// --- Loopback socket pair ------------------------------------------------------

TEST(SysutlPipe, CarriesDataBothWays) {
    ks_socket_t fds[2];
    ASSERT_EQ(sysutl_pipe(0, fds), 0);
    ASSERT_EQ(send(fds[1], "wake", 4, 0), 4);
    // Zero-filled so that the four received bytes are followed by a terminator for the string
    // comparison.
    char buf[8] = {};
    ASSERT_EQ(recv(fds[0], buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "wake");
    ASSERT_EQ(send(fds[0], "ok", 2, 0), 2);
    // fds[1] does not block, so the two bytes must already be queued when this runs; otherwise
    // recv would return -1.
    ASSERT_EQ(recv(fds[1], buf, sizeof buf, 0), 2);
    EXPECT_EQ(sysutl_pipe_close(fds[0]), 0);
    EXPECT_EQ(sysutl_pipe_close(fds[1]), 0);
    // A second close of the same number must be reported as 1. This holds because nothing opens a
    // descriptor between the two calls.
    EXPECT_EQ(sysutl_pipe_close(fds[1]), 1);
}

TEST(SysutlPipe, ConnectingEndNeverBlocks) {
    ks_socket_t fds[2];
    ASSERT_EQ(sysutl_pipe(0, fds), 0);
    EXPECT_FALSE(nonblocking(fds[0]));
    EXPECT_TRUE(nonblocking(fds[1]));
    // Fill the pair: the writes end with EAGAIN instead of hanging.
    char chunk[4096] = {};
    ssize_t n;
    // Nothing reads from fds[0], so the queue fills after a finite number of chunks and send
    // returns -1, which ends the loop.
    do {
        n = send(fds[1], chunk, sizeof chunk, 0);
    } while (n > 0);
    EXPECT_EQ(n, -1);
    // POSIX allows the two codes to be different values, so either is accepted.
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    sysutl_pipe_close(fds[0]);
    sysutl_pipe_close(fds[1]);
}

// With which at 0, fds[0] stays open across exec and fds[1] is closed; a nonzero value swaps them.
// The 7 shows that the argument is tested for zero and not compared with 1.
TEST(SysutlPipe, WhichNamesTheInheritableEnd) {
    for (int which : {0, 1, 7}) {
        SCOPED_TRACE(which);
        ks_socket_t fds[2];
        ASSERT_EQ(sysutl_pipe(which, fds), 0);
        EXPECT_EQ(cloexec(fds[0]), which != 0);
        EXPECT_EQ(cloexec(fds[1]), which == 0);
        sysutl_pipe_close(fds[0]);
        sysutl_pipe_close(fds[1]);
    }
}

TEST(SysutlPipe, PeerIsThisProcess) {
    ks_socket_t fds[2];
    ASSERT_EQ(sysutl_pipe(0, fds), 0);
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a local-domain socket the kernel records the peer's credentials when the connection is
    // made. A matching process ID shows that the far end was connected by this process and not by
    // another one that got in first.
    ASSERT_EQ(getsockopt(fds[0], SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    EXPECT_EQ(cred.pid, getpid());
    sysutl_pipe_close(fds[0]);
    sysutl_pipe_close(fds[1]);
}

// --- Addresses -------------------------------------------------------------------

TEST(SysutlSockaddr, InitAndSize) {
    ks_sockaddr_storage_t ss;
    // The fill exposes fields that the initializer forgets: an untouched port would read 0xABAB
    // and not 0.
    std::memset(&ss, 0xAB, sizeof ss);
    ASSERT_EQ(sysutl_sockaddr_loopback_init(AF_INET, &ss.ks_ss_s), 0);
    // 16 is the size of sockaddr_in and 28 that of sockaddr_in6; the size follows the family
    // stored in the record, not the storage around it.
    EXPECT_EQ(sysutl_sockaddr_size(&ss.ks_ss_s), 16u);
    EXPECT_EQ(ss.ks_ss_sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ss.ks_ss_sin.sin_port, 0);
    EXPECT_EQ(std::memcmp(ss.ks_ss_sin.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);

    std::memset(&ss, 0xAB, sizeof ss);
    ASSERT_EQ(sysutl_sockaddr_loopback_init(AF_INET6, &ss.ks_ss_s), 0);
    EXPECT_EQ(sysutl_sockaddr_size(&ss.ks_ss_s), 28u);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&ss.ks_ss_sin6.sin6_addr));
    EXPECT_EQ(ss.ks_ss_sin6.sin6_scope_id, 0u);
    EXPECT_EQ(ss.ks_ss_sin6.sin6_flowinfo, 0u);

    // The record still holds ::1 from above, so this passes only if the last address byte is
    // cleared as well.
    ASSERT_EQ(sysutl_sockaddr_any_init(AF_INET6, &ss.ks_ss_s), 0);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&ss.ks_ss_sin6.sin6_addr));
    ASSERT_EQ(sysutl_sockaddr_any_init(AF_INET, &ss.ks_ss_s), 0);
    EXPECT_EQ(ss.ks_ss_sin.sin_addr.s_addr, htonl(INADDR_ANY));

    // Families other than the two IP ones are refused by both initializers, and the size helper
    // answers 0 for them.
    EXPECT_EQ(sysutl_sockaddr_any_init(AF_UNIX, &ss.ks_ss_s), 1);
    EXPECT_EQ(sysutl_sockaddr_loopback_init(AF_UNIX, &ss.ks_ss_s), 1);
    ss.ks_ss_s.sa_family = AF_UNIX;
    EXPECT_EQ(sysutl_sockaddr_size(&ss.ks_ss_s), 0u);
}

TEST(SysutlSockaddr, ToStr) {
    auto a = v4("127.0.0.1", 80);
    auto b = v6("::1", 8080);
    auto c = v6("fe80::1:2", 1);
    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    // The size is the one told to the function, not the real buffer size, so a row can ask for a
    // cut without a second buffer.
    struct Case {
        const sockaddr* addr;
        size_t size;
        const char* expected;
    };
    // Both families print as [host]:port. A cut text keeps size - 1 characters and a terminator:
    // size 6 gives the five characters "[127.", and size 8 gives the seven characters "<unreso".
    // The fixed text for an unsupported family is cut in the same way.
    const Case cases[] = {
        {sa(a), 64, "[127.0.0.1]:80"},
        {sa(b), 64, "[::1]:8080"},
        {sa(c), 64, "[fe80::1:2]:1"},
        {sa(a), 6, "[127."},
        {reinterpret_cast<const sockaddr*>(&unix_addr), 64, "<unresolvable address>"},
        {reinterpret_cast<const sockaddr*>(&unix_addr), 8, "<unreso"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.expected);
        char buf[64];
        // A missing terminator would let the comparison run on into the x characters and fail.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(sysutl_sockaddr_to_str(t.addr, t.size, buf), buf);
        EXPECT_STREQ(buf, t.expected);
    }
}

TEST(SysutlSockaddr, NetbufToStr) {
    auto a = v4("10.0.0.7", 2049);
    auto b = v6("::1", 111);
    struct Case {
        void* addr;
        uint32_t len;
        const char* expected;
    };
    // The length is checked against the family found in the record: 16 bytes suffice for IPv4 but
    // not for the 28 of IPv6. One byte cannot even hold the family field, and a null address is
    // refused although its length looks plausible.
    const Case cases[] = {
        {&a, sizeof a, "[10.0.0.7]:2049"},        {&b, sizeof b, "[::1]:111"},
        {&b, sizeof a, "<unresolvable address>"},  // shorter than its family's record
        {&a, 1, "<unresolvable address>"},        {nullptr, 16, "<unresolvable address>"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.expected);
        // The row's length goes into both size fields, so the buffer is described as exactly full.
        ks_rpc::ks_netbuf nb{t.len, t.len, t.addr};
        char buf[64];
        EXPECT_STREQ(sysutl_netbuf_to_str(&nb, sizeof buf, buf), t.expected);
    }
    char buf[64];
    // A null network buffer gives the same text as one with unusable contents.
    EXPECT_STREQ(sysutl_netbuf_to_str(nullptr, sizeof buf, buf), "<unresolvable address>");
}

TEST(SysutlSockaddr, EqualityTable) {
    auto a80 = v4("10.1.2.3", 80);
    auto a81 = v4("10.1.2.3", 81);
    auto b80 = v4("10.1.2.4", 80);
    auto x80 = v6("::1", 80);
    auto x81 = v6("::1", 81);
    auto y80 = v6("::2", 80);
    // Carries the same IPv4 address and port as a80, so the last row differs from it in nothing
    // but the form of the address.
    auto mapped = v6("::ffff:10.1.2.3", 80);
    struct Case {
        const char* what;
        const sockaddr* a;
        const sockaddr* b;
        int equal;
        int host_equal;
    };
    // Host equality ignores the port, full equality does not. Neither looks through the mapped
    // form: records of different families are unequal, even when both name 10.1.2.3.
    const Case cases[] = {
        {"same v4", sa(a80), sa(a80), 1, 1},
        {"v4 port differs", sa(a80), sa(a81), 0, 1},
        {"v4 host differs", sa(a80), sa(b80), 0, 0},
        {"same v6", sa(x80), sa(x80), 1, 1},
        {"v6 port differs", sa(x80), sa(x81), 0, 1},
        {"v6 host differs", sa(x80), sa(y80), 0, 0},
        {"v4 and its mapped v6", sa(a80), sa(mapped), 0, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(sysutl_sockaddr_equal(t.a, t.b), t.equal);
        EXPECT_EQ(sysutl_sockaddr_host_equal(t.a, t.b), t.host_equal);
    }
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // The same pointer is passed twice and the answer is still 0, so identity is no shortcut: an
    // unsupported family never counts as equal.
    EXPECT_EQ(sysutl_sockaddr_equal(sa(u), sa(u)), 0);
    EXPECT_EQ(sysutl_sockaddr_host_equal(sa(u), sa(u)), 0);
}

TEST(SysutlSockaddr, CopyBySourceFamily) {
    auto src = v6("2001:db8::7", 443);
    src.sin6_scope_id = 3;
    ks_sockaddr_storage_t dst;
    std::memset(&dst, 0, sizeof dst);
    ASSERT_EQ(sysutl_copy_sockaddr(&dst.ks_ss_s, sa(src)), 0);
    EXPECT_EQ(sysutl_sockaddr_equal(&dst.ks_ss_s, sa(src)), 1);

    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // A known pattern in the target makes a write by the refused copy visible.
    std::memset(&dst, 0x5A, sizeof dst);
    EXPECT_EQ(sysutl_copy_sockaddr(&dst.ks_ss_s, sa(u)), 1);
    // On Linux the family field sits at the start of the record, so a copy that had begun would
    // most likely have changed this byte.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&dst)[0], 0x5A);
}

// A mapped address is ten zero bytes, two 0xff bytes and the four IPv4 bytes. The predicates test
// that prefix; the getter takes the last four bytes of an IPv6 record and refuses an IPv4 one.
TEST(SysutlSockaddr, MappedAddresses) {
    auto mapped = v6("::ffff:10.0.0.1", 0);
    auto loop6 = v6("::1", 0);
    auto plain4 = v4("10.0.0.1", 0);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(mapped)), 1);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(loop6)), 0);
    EXPECT_EQ(sysutl_is_addr_v4mapped(sa(plain4)), 0);
    EXPECT_EQ(sysutl_is_in6_addr_v4mapped(&mapped.sin6_addr), 1);
    EXPECT_EQ(sysutl_is_in6_addr_v4mapped(&loop6.sin6_addr), 0);

    in_addr out{};
    ASSERT_EQ(sysutl_get_v4mapped_addr(sa(mapped), &out), 0);
    // The four bytes are moved as they are, already in network order, so no conversion belongs on
    // either side.
    EXPECT_EQ(out.s_addr, plain4.sin_addr.s_addr);
    // The prefix is not tested: the last four bytes of ::1.
    ASSERT_EQ(sysutl_get_v4mapped_addr(sa(loop6), &out), 0);
    EXPECT_EQ(out.s_addr, htonl(1));
    EXPECT_EQ(sysutl_get_v4mapped_addr(sa(plain4), &out), 1);

    // Port, flow label and scope get values that differ from those in plain4 or from zero, so that
    // overwriting them would show.
    auto target = v6("2001:db8::1", 99);
    target.sin6_flowinfo = 5;
    target.sin6_scope_id = 6;
    sysutl_set_ipv4_as_ipv6mapped(&plain4, &target);
    EXPECT_EQ(sysutl_sockaddr_host_equal(sa(target), sa(mapped)), 1);
    EXPECT_EQ(target.sin6_port, htons(99));
    EXPECT_EQ(target.sin6_flowinfo, 5u);
    EXPECT_EQ(target.sin6_scope_id, 6u);
}

TEST(SysutlSockaddr, PortsAndFamilies) {
    auto a = v4("10.0.0.1", 1);
    auto b = v6("::1", 1);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    in_port_t port = 0;
    for (sockaddr* s : {sa(a), sa(b)}) {
        // Ports travel in network order in both directions. The value given is stored unconverted,
        // so a caller must apply htons() before setting and ntohs() after getting.
        ASSERT_EQ(sysutl_sockaddr_set_port(s, htons(4242)), 0);
        ASSERT_EQ(sysutl_sockaddr_get_port(s, &port), 0);
        EXPECT_EQ(port, htons(4242));
    }
    // Read from the records themselves, so a setter and getter that agreed on a wrong place would
    // still be caught.
    EXPECT_EQ(a.sin_port, htons(4242));
    EXPECT_EQ(b.sin6_port, htons(4242));
    EXPECT_EQ(sysutl_sockaddr_set_port(sa(u), 1), 1);
    EXPECT_EQ(sysutl_sockaddr_get_port(sa(u), &port), 1);

    // The ks numbers are 1 for IPv4 and 2 for IPv6, with 0 for neither. On Linux AF_INET is itself
    // 2, so a system family passed where a ks number is expected would quietly turn IPv4 into
    // IPv6.
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_INET), 1);
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_INET6), 2);
    EXPECT_EQ(sysutl_sa_family_to_ks_addrfamily(AF_UNIX), 0);
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(1), AF_INET);
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(2), AF_INET6);
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(3), 0);
    EXPECT_EQ(sysutl_ks_addrfamily_to_sa_family(0), 0);
}

// --- Look-ups ---------------------------------------------------------------------

TEST(SysutlSockaddr, LocalPeers) {
    // Hides the file-level v4() inside this test: it takes no port and returns the verdict of the
    // local check, not a record. The v6 lambda below does the same.
    auto v4 = [](const char* text) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, text, &sin.sin_addr);
        return sysutl_sockaddr_is_local(reinterpret_cast<const sockaddr*>(&sin));
    };
    auto v6 = [](const char* text) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &sin6.sin6_addr);
        return sysutl_sockaddr_is_local(reinterpret_cast<const sockaddr*>(&sin6));
    };
    EXPECT_EQ(v4("127.0.0.1"), 1);
    EXPECT_EQ(v4("127.8.9.10"), 1);
    EXPECT_EQ(v4("192.0.2.1"), 0);
    EXPECT_EQ(v6("::1"), 1);
    // Unlike the equality functions, this check does look inside a mapped address and judges the
    // IPv4 part.
    EXPECT_EQ(v6("::ffff:127.0.0.1"), 1);
    EXPECT_EQ(v6("::ffff:192.0.2.1"), 0);
    EXPECT_EQ(v6("2001:db8::1"), 0);

    // An address of one of this host's interfaces, when it has one that is
    // not loopback: the address a connected UDP socket would leave from.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    // Connecting a datagram socket sends nothing; it makes the kernel pick a route and with it a
    // source address. Without a route connect fails and the check is skipped, so the test also
    // passes on a host with no network.
    if (connect(s, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len) == 0) {
        // The record also holds the port the kernel assigned, which must not affect the answer.
        EXPECT_EQ(sysutl_sockaddr_is_local(reinterpret_cast<const sockaddr*>(&mine)), 1);
    }
    close(s);

    // Network buffers: a local-domain peer is here; an empty or cut one is not.
    sockaddr un{};
    // No path is filled in: for a local-domain peer the family alone decides.
    un.sa_family = AF_UNIX;
    ks_rpc::ks_netbuf nb{sizeof un, sizeof un, &un};
    EXPECT_EQ(sysutl_netbuf_is_local(&nb), 1);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Four bytes cover the family and port of the record but stop before the address, so there is
    // nothing to judge. Raising len alone, below, turns the answer to 1.
    nb = ks_rpc::ks_netbuf{sizeof lo, 4, &lo};
    EXPECT_EQ(sysutl_netbuf_is_local(&nb), 0);
    nb.len = sizeof lo;
    EXPECT_EQ(sysutl_netbuf_is_local(&nb), 1);
    nb = ks_rpc::ks_netbuf{};
    EXPECT_EQ(sysutl_netbuf_is_local(&nb), 0);
}

TEST(SysutlLookup, IpVersionTable) {
    // AF_UNSPEC in a row that succeeds means that the expected family is asked of the system. Rows
    // that fail never read the family.
    struct Case {
        const char* version;
        const char* host;
        bool numeric_only;
        bool found;
        int family;
    };
    // "4" and "6" restrict the look-up to one family, and a literal of the other family then fails
    // even when names are allowed. Other values, such as "5" and "junk", act as if the variable
    // were unset. A numeric look-up refuses "localhost" because it consults no name service.
    const Case cases[] = {
        {nullptr, "127.0.0.1", true, true, AF_INET},
        {nullptr, "::1", true, true, AF_INET6},
        {"4", "127.0.0.1", true, true, AF_INET},
        {"6", "127.0.0.1", true, false, 0},
        {"6", "127.0.0.1", false, false, 0},
        {"4", "::1", false, false, 0},
        {"5", "::1", true, true, AF_INET6},
        {"junk", "127.0.0.1", true, true, AF_INET},
        {nullptr, "localhost", true, false, 0},
        // Unset: both families, in the system's order (an installed system
        // also maps ::1 to localhost).
        {nullptr, "localhost", false, true, AF_UNSPEC},
        {"4", "localhost", false, true, AF_INET},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.version != nullptr ? t.version : "unset") + " " + t.host +
                     (t.numeric_only ? " numeric" : ""));
        IpVersion env(t.version);
        // A non-null junk pointer: a failing look-up has to set the result to null itself, or the
        // check in the else branch fails.
        addrinfo* list = reinterpret_cast<addrinfo*>(0x1);
        int rc = t.numeric_only ? sysutl_host_addr_numeric(t.host, &list)
                                : sysutl_host_addr(t.host, nullptr, SOCK_STREAM, &list);
        if (t.found) {
            ASSERT_EQ(rc, 0);
            ASSERT_NE(list, nullptr);
            int family = t.family;
            if (family == AF_UNSPEC) {
                // Same family and socket type as the look-up under test, so that both lists come
                // in the same order. The first entry's family becomes the expected one.
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* system = nullptr;
                ASSERT_EQ(getaddrinfo(t.host, nullptr, &hints, &system), 0);
                family = system->ai_family;
                freeaddrinfo(system);
            }
            EXPECT_EQ(list->ai_family, family);
            for (addrinfo* a = list; a != nullptr; a = a->ai_next)
                EXPECT_TRUE(a->ai_family == AF_INET || a->ai_family == AF_INET6) << a->ai_family;
            freeaddrinfo(list);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(list, nullptr);
        }
    }
}

TEST(SysutlLookup, ServiceFillsThePort) {
    IpVersion env(nullptr);
    addrinfo* list = nullptr;
    ASSERT_EQ(sysutl_host_addr("127.0.0.1", "8080", SOCK_STREAM, &list), 0);
    in_port_t port = 0;
    ASSERT_EQ(sysutl_sockaddr_get_port(list->ai_addr, &port), 0);
    // The service text "8080" arrives in the address already in network order.
    EXPECT_EQ(port, htons(8080));
    EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
    freeaddrinfo(list);
}

TEST(SysutlLookup, ReverseNumeric) {
    auto a = v4("127.0.0.1", 80);
    char host[64];
    char service[16];
    ASSERT_EQ(sysutl_host_numeric(sa(a), sizeof host, host, sizeof service, service), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(service, "80");

    auto b = v6("::1", 443);
    ASSERT_EQ(sysutl_host_numeric(sa(b), sizeof host, host, sizeof service, service), 0);
    EXPECT_STREQ(host, "::1");
    EXPECT_STREQ(service, "443");

    // A buffer too small for the text is a failure with the fixed text, cut.
    char tiny[6];
    EXPECT_EQ(sysutl_host_numeric(sa(a), sizeof tiny, tiny, sizeof service, service), 1);
    EXPECT_STREQ(tiny, "<unre");

    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // Both reverse look-ups refuse a family that is not IP.
    EXPECT_EQ(sysutl_host_name(sa(u), sizeof host, host, sizeof service, service), 1);
    EXPECT_EQ(sysutl_host_numeric(sa(u), sizeof host, host, sizeof service, service), 1);
}

TEST(SysutlLookup, ReverseByName) {
    auto a = v4("127.0.0.1", 0);
    char host[256];
    // A service size of 0 with a null buffer asks for the host alone. The name depends on the
    // machine's configuration, so the test checks just that there is one.
    ASSERT_EQ(sysutl_host_name(sa(a), sizeof host, host, 0, nullptr), 0);
    EXPECT_GT(std::strlen(host), 0u);
}

TEST(SysutlLookup, Canonical) {
    IpVersion env(nullptr);
    char out[256];
    ASSERT_EQ(sysutl_host_canonical("localhost", out), 0);
    EXPECT_STREQ(out, "localhost");
    // A null output is allowed and turns the call into a plain test of whether the name resolves.
    EXPECT_EQ(sysutl_host_canonical("localhost", nullptr), 0);
    // The .invalid domain is reserved and never resolves. The buffer still holds "localhost" from
    // above, so the next check shows that failure overwrites it.
    EXPECT_EQ(sysutl_host_canonical("no-such-host.invalid", out), 1);
    EXPECT_STREQ(out, "<unresolvable canonical name>");
}

TEST(SysutlLookupDeathTest, CanonicalOfNullHost) {
    char out[256];
    // The call runs in a child process, whose error output must contain the text of the failed
    // assertion.
    EXPECT_DEATH(sysutl_host_canonical(nullptr, out), "hostname != NULL");
}

// --- Descriptors and sockets -------------------------------------------------------

TEST(SysutlDescriptors, CloexecBothWays) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // pipe() returns descriptors with close-on-exec clear, so setting the flag is a real change.
    EXPECT_EQ(sysutl_set_cloexec_file(fds[0], 1), 0);
    EXPECT_TRUE(cloexec(fds[0]));
    EXPECT_EQ(sysutl_set_cloexec_file(fds[0], 0), 0);
    EXPECT_FALSE(cloexec(fds[0]));
    EXPECT_EQ(sysutl_set_cloexec_other(fds[1], 1), 0);
    EXPECT_TRUE(cloexec(fds[1]));
    EXPECT_EQ(sysutl_set_cloexec_other(fds[1], 0), 0);
    EXPECT_FALSE(cloexec(fds[1]));
    close(fds[0]);
    close(fds[1]);

    // errno is cleared first so that EBADF must come from the call. fds[0] is closed by now but
    // its number is still in range, while -1 below was never a descriptor.
    errno = 0;
    EXPECT_EQ(sysutl_set_cloexec_file(fds[0], 1), 1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(sysutl_set_cloexec_other(-1, 1), 1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SysutlDescriptors, NonBlockingBothWays) {
    ks_socket_t s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sysutl_set_socket_nonblocking(s, 1), 0);
    EXPECT_TRUE(nonblocking(s));
    EXPECT_EQ(sysutl_set_socket_nonblocking(s, 0), 0);
    EXPECT_FALSE(nonblocking(s));
    close(s);
    EXPECT_EQ(sysutl_set_socket_nonblocking(s, 1), 1);
}

TEST(SysutlDescriptors, AcceptedSocketIsNotInherited) {
    ks_socket_t listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ks_sockaddr_storage_t addr;
    ASSERT_EQ(sysutl_sockaddr_loopback_init(AF_INET, &addr.ks_ss_s), 0);
    // The initializer left port 0, which lets the kernel choose a free one and keeps parallel test
    // runs from colliding.
    ASSERT_EQ(bind(listener, &addr.ks_ss_s, sysutl_sockaddr_size(&addr.ks_ss_s)), 0);
    socklen_t len = sizeof addr;
    // Reads the chosen port back into addr; without this step the connect below would aim at port
    // 0.
    ASSERT_EQ(getsockname(listener, &addr.ks_ss_s, &len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ks_socket_t client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection through the listen queue, so connect returns before
    // accept is called and one thread can play both sides.
    ASSERT_EQ(connect(client, &addr.ks_ss_s, sysutl_sockaddr_size(&addr.ks_ss_s)), 0);

    ks_sockaddr_storage_t peer;
    socklen_t peer_len = sizeof peer;
    ks_socket_t server = sysutl_accept(listener, &peer.ks_ss_s, &peer_len);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(cloexec(server));
    EXPECT_EQ(peer.ks_ss_s.sa_family, AF_INET);
    // Hosts are compared without ports, because the client's own port was picked by the kernel and
    // differs from the listener's.
    EXPECT_EQ(sysutl_sockaddr_host_equal(&peer.ks_ss_s, &addr.ks_ss_s), 1);
    close(server);
    close(client);
    close(listener);
}

TEST(SysutlDescriptors, PopcountAndUniquifier) {
    sock_fd_set set;
    sock_fd_zero(&set);
    EXPECT_EQ(sysutl_fd_set_popcount(&set), 0);
    sock_fd_set_add(4, &set);
    // 5000 lies beyond the 1024 descriptors of the usual fd_set, so the set has to grow or be
    // larger. The numbers need not belong to open descriptors.
    sock_fd_set_add(5000, &set);
    EXPECT_EQ(sysutl_fd_set_popcount(&set), 2);

    int64_t u = sysutl_sock_port_uniquifier();
    // The result is 64 bits wide, but its value has to fit a signed 32-bit integer.
    EXPECT_GE(u, INT32_MIN);
    EXPECT_LE(u, INT32_MAX);
}

}  // namespace
