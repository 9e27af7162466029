// Universal addresses, the scope fix-up of IPv6 addresses from servers, and
// binding to a port of the library's range.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/rpc/rpcb_clnt.h"

namespace ks_rpc {

char* ks_taddr2uaddr(const ks_netconfig*, const ks_netbuf* taddr) {
    if (taddr == nullptr || taddr->buf == nullptr || taddr->len < sizeof(sa_family_t)) return nullptr;
    sa_family_t family;
    // Copied out rather than read through a cast pointer, since nothing here ensures that the
    // buffer is aligned for an address record.
    std::memcpy(&family, taddr->buf, sizeof family);
    char text[INET6_ADDRSTRLEN];
    uint16_t port;
    if (family == AF_INET && taddr->len >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, taddr->buf, sizeof sin);
        if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) return nullptr;
        port = ntohs(sin.sin_port);
    } else if (family == AF_INET6 && taddr->len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, taddr->buf, sizeof sin6);
        if (inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text) == nullptr) return nullptr;
        port = ntohs(sin6.sin6_port);
    } else {
        return nullptr;
    }
    // INET6_ADDRSTRLEN already counts the terminating null, and the longest suffix, ".255.255",
    // takes 8 characters, so the text cannot be cut.
    char out[INET6_ADDRSTRLEN + 8];
    std::snprintf(out, sizeof out, "%s.%u.%u", text, static_cast<unsigned>(port >> 8),
                  static_cast<unsigned>(port & 0xFF));
    return strdup(out);
}

namespace {

// A port byte of a universal address: 1 to 3 digits, at most 255.
bool port_byte(std::string_view text, unsigned* out) {
    // With three digits at most the value stays below 1000, so the sum cannot overflow before the
    // range check. Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 3) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    *out = v;
    return true;
}

// Makes a record and a separate copy of the address, both from malloc, as ks_netbuf_free expects.
ks_netbuf* new_netbuf(const void* addr, uint32_t len) {
    auto* nb = static_cast<ks_netbuf*>(std::malloc(sizeof(ks_netbuf)));
    void* buf = std::malloc(len);
    // Freeing null does nothing, so this one path cleans up whichever allocation succeeded.
    if (nb == nullptr || buf == nullptr) {
        std::free(nb);
        std::free(buf);
        return nullptr;
    }
    std::memcpy(buf, addr, len);
    *nb = ks_netbuf{len, len, buf};
    return nb;
}

}  // namespace

ks_netbuf* ks_uaddr2taddr(const ks_netconfig* nconf, const char* uaddr) {
    if (nconf == nullptr || uaddr == nullptr || uaddr[0] == '/') return nullptr;
    const std::string_view text(uaddr);
    // Parsed from the right, because an IPv4 host contains dots itself. In "127.0.0.1.8.1" the
    // last two parts give port 8 * 256 + 1 = 2049 and the rest is the host.
    const size_t low_dot = text.rfind('.');
    // A dot at position 0 is refused here; otherwise low_dot - 1 would wrap round and the next
    // search would cover the whole text.
    if (low_dot == std::string_view::npos || low_dot == 0) return nullptr;
    const size_t high_dot = text.rfind('.', low_dot - 1);
    if (high_dot == std::string_view::npos) return nullptr;
    unsigned high = 0;
    unsigned low = 0;
    if (!port_byte(text.substr(high_dot + 1, low_dot - high_dot - 1), &high) ||
        !port_byte(text.substr(low_dot + 1), &low)) {
        return nullptr;
    }
    // inet_pton needs a terminated string, which a view into the middle of the text is not.
    const std::string host(text.substr(0, high_dot));
    const uint16_t port = htons(static_cast<uint16_t>((high << 8) | low));
    if (std::strcmp(nconf->nc_protofmly, "inet") == 0) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = port;
        // The host must be written in the entry's family: "::1.0.111" is refused for "tcp" and
        // accepted for "tcp6". An empty host fails here as well.
        if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) return nullptr;
        return new_netbuf(&sin, sizeof sin);
    }
    if (std::strcmp(nconf->nc_protofmly, "inet6") == 0) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = port;
        if (inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) != 1) return nullptr;
        return new_netbuf(&sin6, sizeof sin6);
    }
    return nullptr;
}

void ks_netbuf_free(ks_netbuf* nb) {
    // Accepting null lets a caller pass the result of ks_uaddr2taddr straight in, even when the
    // conversion failed.
    if (nb == nullptr) return;
    std::free(nb->buf);
    std::free(nb);
}

// Returns 1 only when the received address was changed. The scope is taken from the address
// through which the server was reached, since a scope number has meaning only on the host that
// assigned it.
int ks_rpc_fixup_addr(ks_netbuf* received, const ks_netbuf* server) {
    if (received == nullptr || server == nullptr || received->len < sizeof(sockaddr_in6) ||
        server->len < sizeof(sockaddr_in6)) {
        return 0;
    }
    sockaddr_in6 got;
    sockaddr_in6 via;
    std::memcpy(&got, received->buf, sizeof got);
    std::memcpy(&via, server->buf, sizeof via);
    if (got.sin6_family != AF_INET6 || via.sin6_family != AF_INET6) return 0;
    const uint8_t* a = got.sin6_addr.s6_addr;
    // The mask keeps the top two bits of the second byte: FE80 to FEBF count as link-local, FEC0
    // to FEFF as site-local. For FE9A, 0x9A & 0xC0 is 0x80, so it is link-local.
    const bool link_local = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
    const bool site_local = a[0] == 0xFE && (a[1] & 0xC0) == 0xC0;
    if (!link_local && !site_local) return 0;
    got.sin6_scope_id = via.sin6_scope_id;
    std::memcpy(received->buf, &got, sizeof got);
    return 1;
}

// ---- Ports of the library's range ----

namespace {

constexpr uint16_t kLowPort = 49152;
// 49152 + 16384 is 65536, so the range ends exactly at port 65535. Change both constants and the
// wrap in next_port together.
constexpr uint32_t kPorts = 16384;

// Guards the two variables below, which all threads of the process share.
std::mutex g_port_lock;
bool g_port_started = false;
uint16_t g_port;

uint16_t next_port() {
    std::lock_guard<std::mutex> guard(g_port_lock);
    if (!g_port_started) {
        // The tick count is the monotonic clock in milliseconds.
        const auto ticks =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        // Only the first call derives the port from the clock: 20000 ticks give 49152 + 20000 %
        // 16384 = 52768. Later calls count on from there.
        g_port = static_cast<uint16_t>(kLowPort + static_cast<uint64_t>(ticks) % kPorts);
        g_port_started = true;
        return g_port;
    }
    // Without the explicit wrap, 65535 + 1 would become 0 in 16 bits, and binding to port 0 lets
    // the system choose a port.
    g_port = g_port == 65535 ? kLowPort : static_cast<uint16_t>(g_port + 1);
    return g_port;
}

}  // namespace

int ks_bindresvport_sa(int sd, sockaddr* sa, const sockaddr* peer) {
    sockaddr_storage own{};
    if (sa == nullptr) {
        socklen_t len = sizeof own;
        if (getsockname(sd, reinterpret_cast<sockaddr*>(&own), &len) < 0) return -1;
        const sa_family_t family = own.ss_family;
        // Drops the address and port that getsockname reported and keeps only the family, which
        // leaves the wildcard address.
        own = sockaddr_storage{};
        own.ss_family = family;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (peer != nullptr && peer->sa_family == family && getsockopt(sd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 &&
            type == SOCK_DGRAM) {
            const socklen_t plen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (family == AF_INET || family == AF_INET6) std::memcpy(&own, peer, plen);
        }
        sa = reinterpret_cast<sockaddr*>(&own);
    }
    socklen_t salen;
    in_port_t* portp;
    switch (sa->sa_family) {
    case AF_INET:
        salen = sizeof(sockaddr_in);
        // Points into the caller's record when one was given, so the port last tried is visible
        // there after the call, even if binding failed.
        portp = &reinterpret_cast<sockaddr_in*>(sa)->sin_port;
        break;
    case AF_INET6:
        salen = sizeof(sockaddr_in6);
        portp = &reinterpret_cast<sockaddr_in6*>(sa)->sin6_port;
        break;
    default: errno = EPFNOSUPPORT; return -1;
    }
    int res = -1;
    // One full round of the range at most. The counter is shared, so threads binding at the same
    // time take different ports from it.
    for (uint32_t i = 0; i < kPorts; ++i) {
        *portp = htons(next_port());
        res = bind(sd, sa, salen);
        // Only a port in use is worth another try; any other error ends the loop with bind's errno
        // intact. If every attempt finds its port taken, the result is -1 with EADDRINUSE.
        if (res == 0 || errno != EADDRINUSE) break;
    }
    return res;
}

// With a null sin the family comes from the socket itself, so this form also works for an IPv6
// socket.
int ks_bindresvport(int sd, sockaddr_in* sin) {
    return ks_bindresvport_sa(sd, reinterpret_cast<sockaddr*>(sin), nullptr);
}

}  // namespace ks_rpc
