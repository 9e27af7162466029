// The fixed network configuration table and what sockets and entries are.
#include "lib/rpc/netconfig.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/nt/ntutil.h"

namespace ks_rpc {

namespace {

// No entry is visible, so selections that require the flag find nothing.
const ks_netconfig kTable[] = {
    {"udp6", KS_NC_TPI_CLTS, 0, "inet6", "udp", "-"},
    {"tcp6", KS_NC_TPI_COTS_ORD, 0, "inet6", "tcp", "-"},
    {"udp", KS_NC_TPI_CLTS, 0, "inet", "udp", "-"},
    {"tcp", KS_NC_TPI_COTS_ORD, 0, "inet", "tcp", "-"},
};

// Ties an identifier to the family and protocol numbers that socket() takes. ks_rpc_nconf2sockinfo
// searches the rows by name and ks_rpc_sockinfo2netid by the number pair; both stop at the first
// match, so names and pairs must stay unique.
struct netid_row {
    const char* netid;
    int af;
    int proto;
};

const netid_row kNetids[] = {
    {"udp", AF_INET, IPPROTO_UDP},
    {"tcp", AF_INET, IPPROTO_TCP},
    {"udp6", AF_INET6, IPPROTO_UDP},
    {"tcp6", AF_INET6, IPPROTO_TCP},
};

}  // namespace

// The match is exact and case-sensitive, unlike ks_rpc_nettype, so "TCP" finds nothing. The result
// points into the static table and stays valid after any walk has ended.
const ks_netconfig* ks_getnetconfigent(const char* netid) {
    if (netid == nullptr) return nullptr;
    for (const ks_netconfig& nc : kTable) {
        if (std::strcmp(nc.nc_netid, netid) == 0) return &nc;
    }
    return nullptr;
}

void ks_freenetconfigent(const ks_netconfig*) {}

const ks_netconfig* ks_netconfig_table(uint32_t* count) {
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

int ks_rpc_addr_len(int family) {
    switch (family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return 1024;
    }
}

// *sip is written only once both queries have succeeded and the type is accepted, so a failed call
// leaves the caller's record as it was.
bool_t ks_rpc_fd2sockinfo(int fd, ks_rpc_sockinfo* sip) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) < 0) return 0;
    int proto;
    // The protocol is inferred from the socket type rather than asked of the system.
    if (type == SOCK_STREAM) {
        proto = IPPROTO_TCP;
    } else if (type == SOCK_DGRAM) {
        proto = IPPROTO_UDP;
    } else {
        return 0;
    }
    sip->si_af = ss.ss_family;
    sip->si_proto = proto;
    sip->si_socktype = type;
    sip->si_alen = ks_rpc_addr_len(ss.ss_family);
    return 1;
}

// Family and protocol come from the identifier's row, the socket type from the entry's own
// semantics. For "udp6" this gives AF_INET6, IPPROTO_UDP, SOCK_DGRAM and a length of 28.
bool_t ks_rpc_nconf2sockinfo(const ks_netconfig* nconf, ks_rpc_sockinfo* sip) {
    if (nconf == nullptr) return 0;
    for (const netid_row& row : kNetids) {
        if (std::strcmp(nconf->nc_netid, row.netid) == 0) {
            const int type = ks_rpc_seman2socktype(static_cast<int>(nconf->nc_semantics));
            if (type == -1) return 0;
            sip->si_af = row.af;
            sip->si_proto = row.proto;
            sip->si_socktype = type;
            sip->si_alen = ks_rpc_addr_len(row.af);
            return 1;
        }
    }
    return 0;
}

// Only family and protocol are compared; si_socktype plays no part. A null netid turns the call
// into a plain test, and the name handed back is a static string.
bool_t ks_rpc_sockinfo2netid(const ks_rpc_sockinfo* sip, const char** netid) {
    for (const netid_row& row : kNetids) {
        if (row.af == sip->si_af && row.proto == sip->si_proto) {
            if (netid != nullptr) *netid = row.netid;
            return 1;
        }
    }
    return 0;
}

int ks_rpc_seman2socktype(int semantics) {
    switch (semantics) {
    case KS_NC_TPI_CLTS: return SOCK_DGRAM;
    case KS_NC_TPI_COTS:
    case KS_NC_TPI_COTS_ORD: return SOCK_STREAM;
    case KS_NC_TPI_RAW: return SOCK_RAW;
    default: return -1;
    }
}

// Not a full inverse of ks_rpc_seman2socktype: semantics 2 becomes SOCK_STREAM, which comes back
// as 3.
int ks_rpc_socktype2seman(int socktype) {
    switch (socktype) {
    case SOCK_STREAM: return KS_NC_TPI_COTS_ORD;
    case SOCK_DGRAM: return KS_NC_TPI_CLTS;
    case SOCK_RAW: return KS_NC_TPI_RAW;
    default: return -1;
    }
}

// ---- Walks ----

struct ks_netconfig_walk {
    // Index into kTable of the entry to hand out next; it stops at the table's size.
    uint32_t next;
};

ks_netconfig_walk* ks_setnetconfig() { return new (std::nothrow) ks_netconfig_walk{0}; }

const ks_netconfig* ks_getnetconfig(ks_netconfig_walk* walk) {
    // The index moves only when an entry is returned, so calls made after the end keep returning
    // null.
    if (walk == nullptr || walk->next >= sizeof kTable / sizeof kTable[0]) return nullptr;
    return &kTable[walk->next++];
}

int ks_endnetconfig(ks_netconfig_walk* walk) {
    delete walk;
    return 0;
}

namespace {

// Marks a live NETPATH handle. ks_getnetpath and ks_endnetpath compare it before they use the rest
// of the object, because the handle reaches them as void.
constexpr uint32_t kNetpathValid = 61453;

struct netpath_walk {
    uint32_t valid;  // kNetpathValid while the handle lives
    // Resolved in full by ks_setnetpath, so a later change to NETPATH does not disturb a running
    // walk. The pointers lead into kTable and are not owned.
    std::vector<const ks_netconfig*> entries;
    size_t next;
};

// NETPATH's identifiers: colon-separated, a backslash keeps a following
// colon or backslash as part of the identifier.
std::vector<std::string> split_netpath(const std::string& value) {
    std::vector<std::string> ids;
    std::string id;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash before any other character, or at the very end, is kept as an ordinary
        // character. The text udp\:x:tcp splits into "udp:x" and "tcp".
        if (c == '\\' && i + 1 < value.size() && (value[i + 1] == ':' || value[i + 1] == '\\')) {
            id.push_back(value[++i]);
        } else if (c == ':') {
            ids.push_back(std::move(id));
            // A moved-from string has unspecified contents, so it must be emptied before the next
            // identifier is collected.
            id.clear();
        } else {
            id.push_back(c);
        }
    }
    // The last identifier has no colon after it. Empty identifiers are pushed too; they match no
    // table entry and drop out in ks_setnetpath.
    ids.push_back(std::move(id));
    return ids;
}

bool read_netpath(std::string* value) {
    size_t len = 0;
    // The lock spans both calls, so that the length from the first still fits the value fetched by
    // the second.
    nt_env_lock();
    nt_getenv("NETPATH", nullptr, 0, &len);
    if (len > 0) {
        value->assign(len, '\0');
        nt_getenv("NETPATH", value->data(), len, &len);
        // The length counts the terminating null, which the string must not keep: "tcp" is
        // reported as 4 and cut to 3. If the second call reports 0, the string is emptied and the
        // function returns false.
        value->resize(len > 0 ? len - 1 : 0);
    }
    nt_env_unlock();
    return len > 0;
}

}  // namespace

void* ks_setnetpath() {
    auto* walk = new (std::nothrow) netpath_walk{kNetpathValid, {}, 0};
    if (walk == nullptr) return nullptr;
    std::string value;
    // The fallback depends on whether NETPATH could be read, not on what it names: a value with
    // only unknown identifiers gives an empty walk. Order and repeats are kept, so "tcp:bogus:tcp"
    // yields the tcp entry twice.
    if (read_netpath(&value)) {
        for (const std::string& id : split_netpath(value)) {
            if (const ks_netconfig* nc = ks_getnetconfigent(id.c_str())) walk->entries.push_back(nc);
        }
    } else {
        for (const ks_netconfig& nc : kTable) {
            if ((nc.nc_flag & KS_NC_VISIBLE) != 0) walk->entries.push_back(&nc);
        }
    }
    return walk;
}

const ks_netconfig* ks_getnetpath(void* handle) {
    auto* walk = static_cast<netpath_walk*>(handle);
    if (walk == nullptr || walk->valid != kNetpathValid || walk->next >= walk->entries.size()) return nullptr;
    return walk->entries[walk->next++];
}

int ks_endnetpath(void* handle) {
    auto* walk = static_cast<netpath_walk*>(handle);
    // A null handle or one without the marker is refused before anything is freed.
    if (walk == nullptr || walk->valid != kNetpathValid) return -1;
    walk->valid = 0;
    delete walk;
    return 0;
}

// ---- Network types ----

namespace {

struct nettype_row {
    const char* name;
    int32_t number;
};

const nettype_row kNettypes[] = {
    {"netpath", KS_NETTYPE_NETPATH},
    {"visible", KS_NETTYPE_VISIBLE},
    {"circuit_v", KS_NETTYPE_CIRCUIT_V},
    {"datagram_v", KS_NETTYPE_DATAGRAM_V},
    {"circuit_n", KS_NETTYPE_CIRCUIT_N},
    {"datagram_n", KS_NETTYPE_DATAGRAM_N},
    {"tcp", KS_NETTYPE_TCP},
    {"udp", KS_NETTYPE_UDP},
};

bool connection_oriented(const ks_netconfig* nc) {
    return nc->nc_semantics == KS_NC_TPI_COTS || nc->nc_semantics == KS_NC_TPI_COTS_ORD;
}

bool inet_family(const ks_netconfig* nc) {
    return std::strcmp(nc->nc_protofmly, "inet") == 0 || std::strcmp(nc->nc_protofmly, "inet6") == 0;
}

// Whether the network type selects the entry.
bool selects(int32_t type, const ks_netconfig* nc) {
    // No entry of kTable carries the flag, so the three types that test it select nothing from the
    // present table.
    const bool visible = (nc->nc_flag & KS_NC_VISIBLE) != 0;
    switch (type) {
    // The range test relies on the numbering of the semantics: it takes 1 to 3 and leaves out raw,
    // which is 4.
    case KS_NETTYPE_NETPATH: return nc->nc_semantics >= KS_NC_TPI_CLTS && nc->nc_semantics <= KS_NC_TPI_COTS_ORD;
    case KS_NETTYPE_VISIBLE: return visible && nc->nc_semantics != KS_NC_TPI_RAW;
    case KS_NETTYPE_CIRCUIT_V: return visible && connection_oriented(nc);
    case KS_NETTYPE_DATAGRAM_V: return visible && nc->nc_semantics == KS_NC_TPI_CLTS;
    case KS_NETTYPE_CIRCUIT_N: return connection_oriented(nc);
    case KS_NETTYPE_DATAGRAM_N: return nc->nc_semantics == KS_NC_TPI_CLTS;
    case KS_NETTYPE_TCP: return connection_oriented(nc) && inet_family(nc) && std::strcmp(nc->nc_proto, "tcp") == 0;
    case KS_NETTYPE_UDP:
        return nc->nc_semantics == KS_NC_TPI_CLTS && inet_family(nc) && std::strcmp(nc->nc_proto, "udp") == 0;
    default: return false;
    }
}

// These types see only entries that NETPATH names; the others scan the whole table. Without
// NETPATH, "circuit_n" therefore finds nothing, while "tcp" still finds its entries.
bool from_netpath(int32_t type) {
    return type == KS_NETTYPE_NETPATH || type == KS_NETTYPE_CIRCUIT_N || type == KS_NETTYPE_DATAGRAM_N;
}

}  // namespace

// In a walk returned by ks_rpc_setconf exactly one of the two inner walks is set. ks_rpc_getconf
// chooses its source by testing netpath, and ks_rpc_endconf ends whichever is there.
struct ks_nettype_walk {
    int32_t type;
    void* netpath;             // NETPATH walk of the types that read it
    ks_netconfig_walk* table;  // table walk of the others
};

int32_t ks_rpc_nettype(const char* nettype) {
    if (nettype == nullptr || nettype[0] == '\0') return KS_NETTYPE_NETPATH;
    for (const nettype_row& row : kNettypes) {
        if (nt_strcasecmp(nettype, row.name) == 0) return row.number;
    }
    return 0;
}

ks_nettype_walk* ks_rpc_setconf(const char* nettype) {
    const int32_t type = ks_rpc_nettype(nettype);
    // An unknown name is refused without a message; the warning below is for walks that could not
    // be allocated.
    if (type == 0) return nullptr;
    auto* walk = new (std::nothrow) ks_nettype_walk{type, nullptr, nullptr};
    if (walk != nullptr) {
        if (from_netpath(type)) {
            walk->netpath = ks_setnetpath();
        } else {
            walk->table = ks_setnetconfig();
        }
    }
    // Covers both a failed wrapper and a failed inner walk. Deleting a null pointer does nothing,
    // so one path serves for both.
    if (walk == nullptr || (walk->netpath == nullptr && walk->table == nullptr)) {
        ks_rpc_warnx("rpc: failed to open /etc/netconfig");
        delete walk;
        return nullptr;
    }
    return walk;
}

const ks_netconfig* ks_rpc_getconf(ks_nettype_walk* walk) {
    if (walk == nullptr) return nullptr;
    // Entries that the type does not select are skipped, so null means that the source has run
    // out. For "tcp" the table order gives tcp6 first, then tcp.
    for (;;) {
        const ks_netconfig* nc = walk->netpath != nullptr ? ks_getnetpath(walk->netpath) : ks_getnetconfig(walk->table);
        if (nc == nullptr) return nullptr;
        if (selects(walk->type, nc)) return nc;
    }
}

void ks_rpc_endconf(ks_nettype_walk* walk) {
    if (walk == nullptr) return;
    if (walk->netpath != nullptr) ks_endnetpath(walk->netpath);
    if (walk->table != nullptr) ks_endnetconfig(walk->table);
    delete walk;
}

const ks_netconfig* ks_rpc_getconfip(const char* nettype) {
    // The identifiers are taken once per thread, as the older calls expect.
    struct ip_ids {
        bool taken = false;
        const char* udp = nullptr;
        const char* tcp = nullptr;
    };
    // Each thread fills its own copy, so no lock is needed.
    thread_local ip_ids ids;
    if (!ids.taken) {
        ks_netconfig_walk* walk = ks_setnetconfig();
        if (walk == nullptr) {
            ks_rpc_warnx("rpc: failed to open /etc/netconfig");
            // The taken flag is still false here, so the thread's next call tries the walk again.
            return nullptr;
        }
        while (const ks_netconfig* nc = ks_getnetconfig(walk)) {
            // Only "inet" entries count, so the answer is the udp or tcp entry and not the IPv6
            // one.
            if (std::strcmp(nc->nc_protofmly, "inet") != 0) continue;
            if (std::strcmp(nc->nc_proto, "udp") == 0) ids.udp = nc->nc_netid;
            if (std::strcmp(nc->nc_proto, "tcp") == 0) ids.tcp = nc->nc_netid;
        }
        ks_endnetconfig(walk);
        ids.taken = true;
    }
    if (nettype == nullptr) return nullptr;
    // These comparisons are case-sensitive, unlike ks_rpc_nettype. An identifier that was not
    // found is still null, which ks_getnetconfigent turns into a null result.
    if (std::strcmp(nettype, "udp") == 0) return ks_getnetconfigent(ids.udp);
    if (std::strcmp(nettype, "tcp") == 0) return ks_getnetconfigent(ids.tcp);
    return nullptr;
}

// ---- Sockets ----

int ks_rpc_nconf2fd(const ks_netconfig* nconf) {
    ks_rpc_sockinfo si{};
    if (!ks_rpc_nconf2sockinfo(nconf, &si)) {
        // ks_rpc_nconf2sockinfo does not set errno itself, so it is set here to let callers treat
        // this like a failed socket().
        errno = EPROTONOSUPPORT;
        return -1;
    }
    // Passing SOCK_CLOEXEC at creation leaves no gap in which another thread could fork and exec
    // with the descriptor still inheritable.
    return socket(si.si_af, si.si_socktype | SOCK_CLOEXEC, si.si_proto);
}

bool_t ks_rpc_sockisbound(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
    switch (ss.ss_family) {
    // The port is in network byte order, but zero is zero in either order, so no conversion is
    // needed.
    case AF_INET: return reinterpret_cast<const sockaddr_in*>(&ss)->sin_port != 0;
    case AF_INET6: return reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port != 0;
    default: return 0;
    }
}

uint32_t ks_rpc_get_t_size(int, int proto, int size) {
    constexpr int kMax = 262144;
    // Zero and negative sizes both fall through to the protocol's default. A request of 300000 is
    // cut to 262144.
    if (size > 0) return static_cast<uint32_t>(size > kMax ? kMax : size);
    switch (proto) {
    case IPPROTO_TCP: return 8192;
    case IPPROTO_UDP: return 8800;
    default: return 9000;
    }
}

}  // namespace ks_rpc
