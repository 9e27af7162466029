/*
 * Wraps the POSIX socket, resolver and descriptor calls in small functions that mostly answer 0
 * for success and 1 for failure. An address travels as a generic sockaddr whose sa_family picks
 * the IPv4 or IPv6 view; sysutl_sockaddr_size, 0 for other families, is the gate for copying,
 * whole-record comparison and printing. Forward look-ups share one two-pass helper, reverse
 * look-ups another, and the text forms are built on the latter. Bytes from an RPC buffer are first
 * checked for length and copied into a local union, then handed to the plain sockaddr functions.
 * No state is kept between calls.
 */
#include "lib/ks/sys/sysutl_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_err.h"
#include "lib/ks/thread/pfm.h"
#include "lib/nt/ntutil.h"

namespace {

// Index of "socket: %s (sysutl_pipe)\n" in the module table.
constexpr int kMsgPipeSocket = 12;

// Cuts the text to size - 1 characters and terminates it. A null buffer or a zero size does
// nothing, so callers may pass an output they do not want. Going through "%s" keeps a percent sign
// in a host name from acting as a format.
void copy_text(char* buf, size_t size, const char* text) {
    if (buf != nullptr && size > 0) {
        std::snprintf(buf, size, "%s", text);
    }
}

// Reads the descriptor flags first so that only the close-on-exec bit changes. On failure errno is
// still that of the fcntl call, which callers may report.
int set_fd_flag(int fd, int on) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        return 1;
    }
    int wanted = on != 0 ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    // Skips the second system call when the bit already has the wanted value.
    if (wanted != flags && fcntl(fd, F_SETFD, wanted) < 0) {
        return 1;
    }
    return 0;
}

// The address family TORV_IP_VERSION asks for, read afresh on each look-up.
int family_from_environment() {
    char value[256];
    size_t len = 0;
    // Without a value the choice is left to the resolver: AF_UNSPEC admits both families.
    if (nt_getenv("TORV_IP_VERSION", value, sizeof value, &len) == nullptr) {
        return AF_UNSPEC;
    }
    char* end = nullptr;
    long version = std::strtol(value, &end, 10);
    // strtol leaves end at the start when it finds no number, as for "abc"; that counts as no
    // preference.
    if (end == value) {
        return AF_UNSPEC;
    }
    // Just the leading number matters: "6x" gives AF_INET6, while "5" is a number but still falls
    // back to AF_UNSPEC.
    return version == 4 ? AF_INET : version == 6 ? AF_INET6 : AF_UNSPEC;
}

// A list passes only if its first entry carries an address, so users of a successful look-up can
// read the head's ai_addr without a test.
bool has_address(const addrinfo* list) { return list != nullptr && list->ai_addr != nullptr; }

int lookup(const char* host, const char* service, int socket_type, bool numeric_only, addrinfo** result) {
    addrinfo hints{};
    hints.ai_family = family_from_environment();
    hints.ai_socktype = socket_type;
    hints.ai_flags = AI_NUMERICHOST;

    *result = nullptr;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc == 0 && has_address(list)) {
        *result = list;
        return 0;
    }
    if (rc == 0 && list != nullptr) {
        freeaddrinfo(list);
    }
    if (numeric_only) {
        // A zero rc at this point means an answer without an address. Returning it would read as
        // success, so EAI_FAIL takes its place.
        return rc != 0 ? rc : EAI_FAIL;
    }

    // The second pass keeps the family and socket type and drops AI_NUMERICHOST, which lets the
    // resolver consult its name sources.
    hints.ai_flags = 0;
    list = nullptr;
    rc = getaddrinfo(host, service, &hints, &list);
    if (rc == 0 && has_address(list)) {
        *result = list;
        return 0;
    }
    if (rc == 0 && list != nullptr) {
        freeaddrinfo(list);
    }
    return rc != 0 ? rc : EAI_FAIL;
}

// Passes flags straight to getnameinfo: 0 asks for names, the two NI_NUMERIC flags for digits. An
// unsupported family returns 1 before anything is written; a failed conversion puts the
// placeholder into host.
int reverse_lookup(const sockaddr* sa, size_t host_size, char* host, size_t service_size, char* service, int flags) {
    socklen_t len = sysutl_sockaddr_size(sa);
    if (len == 0) {
        return 1;
    }
    // A null output goes in with length 0, which tells getnameinfo that this half is not wanted,
    // whatever size the caller gave.
    int rc = getnameinfo(sa, len, host, static_cast<socklen_t>(host != nullptr ? host_size : 0), service,
                         static_cast<socklen_t>(service != nullptr ? service_size : 0), flags);
    if (rc != 0) {
        copy_text(host, host_size, "<unresolvable numeric address>");
        return 1;
    }
    return 0;
}

}  // namespace

// --- Loopback socket pair ---------------------------------------------------

int sysutl_pipe(int which, ks_socket_t fds[2]) {
    // A connected pair from socketpair cannot be joined by anyone else,
    // unlike a loopback listener that accepts the first connection it sees.
    // Both ends start close-on-exec so that a process started meanwhile by
    // another thread inherits neither; then the inheritable end is opened up.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        imsg_print(IMSG_KIND_ERROR, _sysutl_ks_msg_table_adr(), kMsgPipeSocket, imsg_strerror(errno));
        return 1;
    }
    // which == 0 opens fds[0] to child processes, any other value fds[1]; the other end keeps the
    // close-on-exec flag it was created with.
    int inheritable = which == 0 ? pair[0] : pair[1];
    // O_NONBLOCK belongs to the open socket and not to the descriptor, so a child that inherits
    // pair[1] finds it non-blocking too.
    if (sysutl_set_socket_nonblocking(pair[1], 1) != 0 || set_fd_flag(inheritable, 0) != 0) {
        // Saved first, because either close may overwrite errno before the message is made.
        int err = errno;
        close(pair[0]);
        close(pair[1]);
        imsg_print(IMSG_KIND_ERROR, _sysutl_ks_msg_table_adr(), kMsgPipeSocket, imsg_strerror(err));
        return 1;
    }
    // Written only after every step has succeeded, so a failure leaves the caller's array as it
    // was.
    fds[0] = pair[0];
    fds[1] = pair[1];
    return 0;
}

int sysutl_pipe_close(ks_socket_t sock) { return close(sock) != 0 ? 1 : 0; }

// --- Addresses --------------------------------------------------------------

int sysutl_sockaddr_any_init(int family, sockaddr* sa) {
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(sa);
        // Clearing the whole record, padding included, lets two records built here be compared
        // byte for byte by sysutl_sockaddr_equal. sa needs room for the family's own record: a
        // plain sockaddr is too small for the 28 bytes of IPv6.
        std::memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(sa);
        std::memset(sin6, 0, sizeof *sin6);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        return 0;
    }
    return 1;
}

// Starts from the wildcard record, whose initialiser also turns away other families, so the else
// branch below can only be IPv6. in6addr_loopback needs no byte swap, as IPv6 addresses are byte
// arrays.
int sysutl_sockaddr_loopback_init(int family, sockaddr* sa) {
    if (sysutl_sockaddr_any_init(family, sa) != 0) {
        return 1;
    }
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(sa)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr = in6addr_loopback;
    }
    return 0;
}

// The result doubles as the family test: callers must check for 0 before they read or copy by this
// length.
socklen_t sysutl_sockaddr_size(const sockaddr* sa) {
    switch (sa->sa_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return 0;
    }
}

int sysutl_copy_sockaddr(sockaddr* dst, const sockaddr* src) {
    socklen_t len = sysutl_sockaddr_size(src);
    if (len == 0) {
        return 1;
    }
    // memmove allows dst and src to overlap or be the same record. dst needs room for the source
    // family's size.
    std::memmove(dst, src, len);
    return 0;
}

// The families are compared before the bytes, so b is not read beyond its own record. IPv6 flow
// information and scope id count as well, and so does the padding of an IPv4 record.
int sysutl_sockaddr_equal(const sockaddr* a, const sockaddr* b) {
    socklen_t len = sysutl_sockaddr_size(a);
    return len != 0 && a->sa_family == b->sa_family && std::memcmp(a, b, len) == 0 ? 1 : 0;
}

int sysutl_sockaddr_host_equal(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) {
        return 0;
    }
    if (a->sa_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(b)->sin_addr, sizeof(in_addr)) == 0
                   ? 1
                   : 0;
    }
    if (a->sa_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0
                   ? 1
                   : 0;
    }
    return 0;
}

int sysutl_is_in6_addr_v4mapped(const in6_addr* addr) {
    // The first 12 of the 16 address bytes; the remaining four hold the IPv4 address.
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(addr->s6_addr, prefix, sizeof prefix) == 0 ? 1 : 0;
}

int sysutl_is_addr_v4mapped(const sockaddr* sa) {
    if (sa->sa_family != AF_INET6) {
        return 0;
    }
    return sysutl_is_in6_addr_v4mapped(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// Test with sysutl_is_addr_v4mapped first when the prefix matters: for ::1 this returns 0 and
// gives 0.0.0.1.
int sysutl_get_v4mapped_addr(const sockaddr* sa, in_addr* out) {
    if (sa->sa_family != AF_INET6) {
        return 1;
    }
    std::memcpy(out, reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, sizeof(in_addr));
    return 0;
}

// Writes 10 + 2 + 4 = 16 bytes, so nothing of an earlier address remains. A fresh sin6 has to be
// zeroed by the caller, because the other fields are not touched.
void sysutl_set_ipv4_as_ipv6mapped(const sockaddr_in* sin, sockaddr_in6* sin6) {
    sin6->sin6_family = AF_INET6;
    std::memset(sin6->sin6_addr.s6_addr, 0, 10);
    sin6->sin6_addr.s6_addr[10] = 0xFF;
    sin6->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(sin6->sin6_addr.s6_addr + 12, &sin->sin_addr, sizeof(in_addr));
}

// The port is stored as given. A caller holding 80 in host order passes htons(80); a bare 80 would
// mean port 20480 on a little-endian machine.
int sysutl_sockaddr_set_port(sockaddr* sa, in_port_t port) {
    if (sa->sa_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = port;
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = port;
        return 0;
    }
    return 1;
}

int sysutl_sockaddr_get_port(const sockaddr* sa, in_port_t* out) {
    if (sa->sa_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        *out = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
        return 0;
    }
    return 1;
}

// AF_INET6 has different values on different systems, so the raw constant cannot be exchanged
// between hosts.
int sysutl_sa_family_to_ks_addrfamily(int family) {
    return family == AF_INET ? KS_ADDRFAMILY_INET : family == AF_INET6 ? KS_ADDRFAMILY_INET6 : KS_ADDRFAMILY_UNSPEC;
}

// A number other than 1 or 2 becomes 0, a family that sysutl_sockaddr_any_init refuses.
int sysutl_ks_addrfamily_to_sa_family(int number) {
    return number == KS_ADDRFAMILY_INET ? AF_INET : number == KS_ADDRFAMILY_INET6 ? AF_INET6 : 0;
}

// --- Look-ups ---------------------------------------------------------------

int sysutl_host_addr(const char* host, const char* service, int socket_type, addrinfo** result) {
    return lookup(host, service, socket_type, false, result);
}

// Socket type 0 sets no limit, so the list may repeat one address for several socket types.
int sysutl_host_addr_numeric(const char* host, addrinfo** result) { return lookup(host, nullptr, 0, true, result); }

// No size is passed, so out must have the 256 bytes that the copies below assume.
int sysutl_host_canonical(const char* host, char* out) {
    if (host == nullptr) {
        pfm_assert_fail("hostname != NULL", __FILE__, __LINE__);
    }
    addrinfo hints{};
    hints.ai_family = family_from_environment();
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc == 0 && has_address(list)) {
        // getaddrinfo sets ai_canonname in the first entry alone. The copy has to precede
        // freeaddrinfo, which releases the string with the list.
        copy_text(out, 256, list->ai_canonname != nullptr ? list->ai_canonname : host);
        freeaddrinfo(list);
        return 0;
    }
    if (rc == 0 && list != nullptr) {
        freeaddrinfo(list);
    }
    copy_text(out, 256, "<unresolvable canonical name>");
    return 1;
}

// With flags 0 getnameinfo falls back to digits when an address has no name, so a return of 0 does
// not prove that a name was found.
int sysutl_host_name(const sockaddr* sa, size_t host_size, char* host, size_t service_size, char* service) {
    return reverse_lookup(sa, host_size, host, service_size, service, 0);
}

// Both flags together keep the call from waiting for a name server.
int sysutl_host_numeric(const sockaddr* sa, size_t host_size, char* host, size_t service_size, char* service) {
    return reverse_lookup(sa, host_size, host, service_size, service, NI_NUMERICHOST | NI_NUMERICSERV);
}

char* sysutl_sockaddr_to_str(const sockaddr* sa, size_t size, char* buf) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (sysutl_host_numeric(sa, sizeof host, host, sizeof port, port) != 0) {
        copy_text(buf, size, "<unresolvable address>");
        return buf;
    }
    if (buf != nullptr && size > 0) {
        std::snprintf(buf, size, "[%s]:%s", host, port);
    }
    return buf;
}

char* sysutl_netbuf_to_str(const ks_rpc::ks_netbuf* netbuf, size_t size, char* buf) {
    // The buffer comes from a transport: make sure it holds the whole record
    // its family calls for before reading it.
    ks_sockaddr_storage_t addr;
    // len must cover the family field, which decides the rest, and must not exceed the union, or
    // the copy below would run past addr.
    if (netbuf == nullptr || netbuf->buf == nullptr || netbuf->len < sizeof(sa_family_t) || netbuf->len > sizeof addr) {
        copy_text(buf, size, "<unresolvable address>");
        return buf;
    }
    std::memset(&addr, 0, sizeof addr);
    // Copying gives the record proper alignment, whatever that of the transport's buffer.
    std::memcpy(&addr, netbuf->buf, netbuf->len);
    // An AF_INET record with len 8 passes the first check but falls short of its 16 bytes and is
    // refused here.
    if (sysutl_sockaddr_size(&addr.ks_ss_s) == 0 || netbuf->len < sysutl_sockaddr_size(&addr.ks_ss_s)) {
        copy_text(buf, size, "<unresolvable address>");
        return buf;
    }
    return sysutl_sockaddr_to_str(&addr.ks_ss_s, size, buf);
}

// Loopback is decided from the address itself; the interface list is read only for what remains.
int sysutl_sockaddr_is_local(const sockaddr* sa) {
    if (sa == nullptr) {
        return 0;
    }
    if (sa->sa_family == AF_INET) {
        const uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        if ((host >> 24) == 127) {
            return 1;
        }
    } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) {
            return 1;
        }
        if (sysutl_is_in6_addr_v4mapped(&sin6->sin6_addr)) {
            // A v4 peer on a dual-stack socket: judge its IPv4 address.
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            std::memcpy(&sin.sin_addr, sin6->sin6_addr.s6_addr + 12, sizeof(in_addr));
            // Recurses once at most, since the record passed on is AF_INET.
            return sysutl_sockaddr_is_local(reinterpret_cast<const sockaddr*>(&sin));
        }
    } else {
        return 0;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return 0;
    }
    // The loop ends through its condition and not by a return, so the list is freed after a match
    // too.
    int local = 0;
    for (const ifaddrs* i = list; i != nullptr && local == 0; i = i->ifa_next) {
        // An interface may have no address at all. Entries of other families, such as link-layer
        // ones, fail the family comparison.
        if (i->ifa_addr != nullptr && sysutl_sockaddr_host_equal(i->ifa_addr, sa)) {
            local = 1;
        }
    }
    freeifaddrs(list);
    return local;
}

int sysutl_netbuf_is_local(const ks_rpc::ks_netbuf* netbuf) {
    ks_sockaddr_storage_t addr;
    if (netbuf == nullptr || netbuf->buf == nullptr || netbuf->len < sizeof(sa_family_t) || netbuf->len > sizeof addr) {
        return 0;
    }
    std::memset(&addr, 0, sizeof addr);
    std::memcpy(&addr, netbuf->buf, netbuf->len);
    // Has to come before the size check, where AF_UNIX would yield 0 and be taken as not local.
    if (addr.ks_ss_s.sa_family == AF_UNIX) {
        return 1;
    }
    if (sysutl_sockaddr_size(&addr.ks_ss_s) == 0 || netbuf->len < sysutl_sockaddr_size(&addr.ks_ss_s)) {
        return 0;
    }
    return sysutl_sockaddr_is_local(&addr.ks_ss_s);
}

// --- Descriptors and sockets ------------------------------------------------

int sysutl_set_cloexec_other(intptr_t handle, int on) {
    // The value is narrowed to int below, so the range is checked first: 4294967299 (2^32 + 3)
    // would otherwise act on descriptor 3.
    if (handle < 0 || handle > INT32_MAX) {
        errno = EBADF;
        return 1;
    }
    return set_fd_flag(static_cast<int>(handle), on);
}

int sysutl_set_cloexec_file(int fd, int on) { return set_fd_flag(fd, on); }

// Changes one bit among the status flags and keeps the others. errno is left from the failing
// fcntl, and sysutl_pipe builds its message from it.
int sysutl_set_socket_nonblocking(ks_socket_t sock, int on) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) {
        return 1;
    }
    int wanted = on != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(sock, F_SETFL, wanted) < 0) {
        return 1;
    }
    return 0;
}

// On Linux the new socket does not take over O_NONBLOCK from the listening one; a caller that
// needs it sets it on the result.
ks_socket_t sysutl_accept(ks_socket_t sock, sockaddr* address, socklen_t* length) {
    // Close-on-exec from the start: a process started by another thread must
    // not inherit a client's connection.
    return accept4(sock, address, length, SOCK_CLOEXEC);
}

int sysutl_fd_set_popcount(const sock_fd_set* set) { return static_cast<int>(set->fd_count); }

// The 32-bit value wraps every 2^32 microseconds, about 71.6 minutes, so results can repeat and do
// not grow steadily. From 2^31 up they turn negative: 4294967295 comes out as -1.
int64_t sysutl_sock_port_uniquifier() {
    timeval now{};
    gettimeofday(&now, nullptr);
    uint32_t mixed = static_cast<uint32_t>(now.tv_sec) * 1000000u + static_cast<uint32_t>(now.tv_usec);
    return static_cast<int64_t>(static_cast<int32_t>(mixed));
}
