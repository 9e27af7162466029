/*
 * Gives the server tests their client side and a running server: loopback sockets, hand-built call
 * messages, bounded reads of the replies, and counts of process resources. A test binds a socket,
 * registers a transport on it, and lets server_loop serve it from its own thread. Bytes then flow
 * from units and call_bytes through record and send_all to the server, and back through
 * read_record or read_datagram into parse_reply. The loop thread and stop() share atomics and a
 * socket pair, and stop() sets its flag before it sends the wake byte.
 */
#include "lib/rpc/test/svc_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/rpc/svc.h"
#include "platform/sockset.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes its allocator hands out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// A sanitizer puts its own allocator in place of malloc, so glibc's statistics would miss the
// test's allocations; heap_in_use picks its source by this macro.
#define SVC_TEST_SANITIZED 1
#endif

namespace svc_test {

void echo_dispatch(rpc_request* r, svc_xprt* x) {
    switch (r->proc) {
    case 0: ks_svc_sendreply(x, xdr_proc<xdr_void>, nullptr); return;
    case kEchoProc: {
        char* s = nullptr;
        if (!x->ops->getargs(x, xdr_proc<xdr_wrapstring>, &s)) {
            ks_svcerr_decode(x);
            return;
        }
        ks_svc_sendreply(x, xdr_proc<xdr_wrapstring>, &s);
        // Releases what decoding allocated for s, so it has to come after the reply, which still
        // reads the string.
        x->ops->freeargs(x, xdr_proc<xdr_wrapstring>, &s);
        return;
    }
    default: ks_svcerr_noproc(x);
    }
}

sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

// Returns 0 when getsockname fails or the family is neither IPv4 nor IPv6.
uint16_t local_port(int sock) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

int loopback_socket(int type, uint16_t* port, bool listening) {
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // Port 0 lets the kernel pick a free port, which getsockname then writes back into sin, so
    // tests need no fixed port numbers.
    sockaddr_in sin = loopback_addr(0);
    socklen_t len = sizeof sin;
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        (type == SOCK_STREAM && listening && listen(s, 64) != 0)) {
        close(s);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return s;
}

int connect_tcp(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback_addr(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(s);
        return -1;
    }
    return s;
}

server_loop::server_loop(int wait_ms) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake_) != 0) ADD_FAILURE() << "socketpair";
    thread_ = std::thread([this, wait_ms] {
        while (!stop_.load()) {
            sock_fd_set ready;
            ks_rpc::ks_svc_fdset_copy(&ready);
            copies_.fetch_add(1);
            // Added to the loop's own copy of the set, so stop() can end even a wait that has no
            // time limit.
            sock_fd_set_add(wake_[0], &ready);
            // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000} and 20
            // gives {0, 20000}. For a negative wait_ms the value goes unused, since the wait then
            // gets a null pointer.
            timeval tv{wait_ms / 1000, wait_ms % 1000 * 1000};
            const int n = sock_select(0, &ready, nullptr, nullptr, wait_ms < 0 ? nullptr : &tv);
            rounds_.fetch_add(1);
            if (n < 0 && errno != EINTR) {
                // A server program's loop ends here: so does this one.
                error_.store(errno);
                return;
            }
            if (n > 0) ks_rpc::ks_svc_getreqset(&ready);
        }
    });
}

server_loop::~server_loop() {
    stop();
    for (int fd : wake_) {
        if (fd >= 0) close(fd);
    }
}

void server_loop::stop() {
    // The flag goes first: a loop woken by the byte must find it set when it tests its condition
    // again.
    stop_.store(true);
    // A second call returns here, because join() leaves the thread not joinable; the destructor
    // relies on this after an explicit stop().
    if (!thread_.joinable()) return;
    const char byte = 0;
    if (send(wake_[1], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) ADD_FAILURE() << "the loop could not be woken";
    thread_.join();
    // Read after the join, when the thread can no longer store an error.
    const int error = error_.load();
    EXPECT_EQ(error, 0) << "the server loop ended: sock_select: " << std::strerror(error);
}

size_t registered_sockets() {
    sock_fd_set set;
    ks_rpc::ks_svc_fdset_read(&set);
    return set.fd_count;
}

bool allow_descriptors(size_t n) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    // A soft limit that is high enough stays as it is. With n = 2456 and a soft limit of 1024, the
    // limit becomes 2456 if the hard limit allows that much.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < n) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) return false;
        rl.rlim_cur = n;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    }
    return true;
}

bytes units(std::initializer_list<uint32_t> values) {
    bytes out;
    for (uint32_t v : values) {
        out.push_back(static_cast<uint8_t>(v >> 24));
        out.push_back(static_cast<uint8_t>(v >> 16));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

namespace {

void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// XDR items fill whole four-byte units: 5 bytes grow to 8, while 8 stay 8. The whole buffer is
// measured, so what precedes the item must already be aligned.
void pad(bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// The length unit counts the text without its padding: "one" becomes 00 00 00 03, the three
// letters, and one zero byte.
bytes xdr_string_bytes(const std::string& s) {
    bytes out = units({static_cast<uint32_t>(s.size())});
    out.insert(out.end(), s.begin(), s.end());
    pad(out);
    return out;
}

bytes call_bytes(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, int32_t cred_flavor, const bytes& cred,
                 const bytes& args) {
    // Here 0 marks a call and 2 is the RPC version. The last unit is the size of the credentials
    // before padding.
    bytes out =
        units({xid, 0, 2, prog, vers, proc, static_cast<uint32_t>(cred_flavor), static_cast<uint32_t>(cred.size())});
    append(out, cred);
    pad(out);
    append(out, units({0, 0}));
    append(out, args);
    return out;
}

bytes record(const bytes& data) {
    // The top bit marks the last fragment: a call without credentials or arguments is 40 bytes
    // long, so its header is 0x80000028.
    bytes out = units({0x80000000u | static_cast<uint32_t>(data.size())});
    append(out, data);
    return out;
}

bool send_all(int sock, const bytes& data) {
    size_t off = 0;
    while (off < data.size()) {
        // send may take just a part, so off moves by what it took. MSG_NOSIGNAL turns a closed
        // peer into a false return instead of a SIGPIPE that would end the test program.
        const ssize_t n = send(sock, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Reads exactly len bytes before the deadline.
bool read_exact(int sock, uint8_t* buf, size_t len, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < len) {
        // Recomputed on each pass, so a peer that trickles bytes cannot stretch the wait by
        // starting the timeout afresh.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{sock, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = recv(sock, buf + got, len - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bytes read_record(int sock, int timeout_ms) {
    // One deadline covers the headers and bodies of all fragments together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bytes out;
    for (;;) {
        uint8_t hdr[4];
        if (!read_exact(sock, hdr, 4, deadline)) return {};
        const uint32_t h = be32(hdr);
        const size_t len = h & 0x7FFFFFFFu;
        const size_t at = out.size();
        out.resize(at + len);
        if (len > 0 && !read_exact(sock, out.data() + at, len, deadline)) return {};
        if (h & 0x80000000u) return out;
    }
}

bytes read_datagram(int sock, int timeout_ms) {
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return {};
    // Larger than the biggest UDP payload over IPv4, so recv does not cut the datagram.
    bytes out(65536);
    const ssize_t n = recv(sock, out.data(), out.size(), 0);
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

bool parse_reply(const bytes& data, reply* out) {
    if (data.size() < 16) return false;
    const uint8_t* p = data.data();
    out->xid = be32(p);
    if (be32(p + 4) != 1) return false;
    out->reply_stat = be32(p + 8);
    size_t off = 12;
    if (out->reply_stat == 0) {
        if (data.size() < off + 8) return false;
        const uint32_t vlen = be32(p + off + 4);
        // An accepted reply carries a verifier before its status: flavour, length, and a body
        // padded to four bytes. A 5-byte body takes 8, so off goes from 12 to 28. A rejected reply
        // has none, and its status is read at 12.
        off += 8 + ((vlen + 3) & ~3u);
    }
    if (data.size() < off + 4) return false;
    out->stat = be32(p + off);
    out->rest.assign(data.begin() + static_cast<long>(off) + 4, data.end());
    return true;
}

namespace {

size_t entries_of(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

size_t thread_count() { return entries_of("/proc/self/task"); }

// The count takes in the descriptor that opendir holds during the scan, so it is the difference
// between two calls that tells something.
size_t open_descriptors() { return entries_of("/proc/self/fd"); }

size_t heap_in_use() {
#ifdef SVC_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    // uordblks counts the bytes in use in malloc's arenas, and hblkhd adds the large blocks that
    // were mapped on their own.
    return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace svc_test
