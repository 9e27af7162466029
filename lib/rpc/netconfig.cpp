// The fixed network configuration table and what sockets and entries are.
#include "lib/rpc/netconfig.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ks_rpc {

namespace {

// No entry is visible, so selections that require the flag find nothing.
const ks_netconfig kTable[] = {
    {"udp6", KS_NC_TPI_CLTS, 0, "inet6", "udp", "-"},
    {"tcp6", KS_NC_TPI_COTS_ORD, 0, "inet6", "tcp", "-"},
    {"udp", KS_NC_TPI_CLTS, 0, "inet", "udp", "-"},
    {"tcp", KS_NC_TPI_COTS_ORD, 0, "inet", "tcp", "-"},
};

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

bool_t ks_rpc_fd2sockinfo(int fd, ks_rpc_sockinfo* sip) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) < 0) return 0;
    int proto;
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

int ks_rpc_socktype2seman(int socktype) {
    switch (socktype) {
    case SOCK_STREAM: return KS_NC_TPI_COTS_ORD;
    case SOCK_DGRAM: return KS_NC_TPI_CLTS;
    case SOCK_RAW: return KS_NC_TPI_RAW;
    default: return -1;
    }
}

uint32_t ks_rpc_get_t_size(int, int proto, int size) {
    constexpr int kMax = 262144;
    if (size > 0) return static_cast<uint32_t>(size > kMax ? kMax : size);
    switch (proto) {
    case IPPROTO_TCP: return 8192;
    case IPPROTO_UDP: return 8800;
    default: return 9000;
    }
}

}  // namespace ks_rpc
