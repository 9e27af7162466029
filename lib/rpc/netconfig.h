// Network configuration of the RPC runtime: the fixed table of transports
// (there is no configuration file), what a socket or an entry is (family,
// type, protocol, address length) and the transfer-size rule.
#pragma once

#include <cstdint>

#include "lib/rpc/xdr.h"

namespace ks_rpc {

// Semantics of an entry.
enum : uint32_t {
    KS_NC_TPI_CLTS = 1,      // datagram
    KS_NC_TPI_COTS = 2,      // connection-oriented
    KS_NC_TPI_COTS_ORD = 3,  // connection-oriented with orderly release
    KS_NC_TPI_RAW = 4,
};
constexpr uint32_t KS_NC_VISIBLE = 1;  // flag bit 0

// An entry of the fixed table; entries are never freed.
struct ks_netconfig {
    const char* nc_netid;
    uint32_t nc_semantics;
    uint32_t nc_flag;
    const char* nc_protofmly;  // "inet", "inet6"
    const char* nc_proto;      // "udp", "tcp"
    const char* nc_device;
};

// The entry of a network identifier, or null when the table has none.
const ks_netconfig* ks_getnetconfigent(const char* netid);
// Entries are fixed: nothing to free.
void ks_freenetconfigent(const ks_netconfig* nconf);
// The table's entries in order ("udp6", "tcp6", "udp", "tcp"); *count is 4.
const ks_netconfig* ks_netconfig_table(uint32_t* count);

// What a socket or an entry is. si_af and si_socktype are the system's
// numbers; si_alen is the length of the family's address record (16 for
// IPv4, 28 for IPv6, 1024 otherwise).
struct ks_rpc_sockinfo {
    int si_af;
    int si_proto;
    int si_socktype;
    int si_alen;
};

// From the socket itself: a stream socket is TCP, a datagram socket UDP;
// other types fail.
bool_t ks_rpc_fd2sockinfo(int fd, ks_rpc_sockinfo* sip);
bool_t ks_rpc_nconf2sockinfo(const ks_netconfig* nconf, ks_rpc_sockinfo* sip);
// The identifier of IPv4/IPv6 with TCP/UDP ("tcp", "udp6"...), else false.
bool_t ks_rpc_sockinfo2netid(const ks_rpc_sockinfo* sip, const char** netid);
// Semantics 1 -> datagram, 2 and 3 -> stream, 4 -> raw; -1 otherwise. And back
// (stream -> 3, datagram -> 1, raw -> 4; -1 otherwise).
int ks_rpc_seman2socktype(int semantics);
int ks_rpc_socktype2seman(int socktype);
// The address-record length of a family (16, 28, else 1024).
int ks_rpc_addr_len(int family);

// The send or receive size a transport or client uses: a requested size
// above 0, capped at 262144; 0 means 8192 for TCP, 8800 for UDP and 9000
// otherwise.
uint32_t ks_rpc_get_t_size(int af, int proto, int size);

}  // namespace ks_rpc
