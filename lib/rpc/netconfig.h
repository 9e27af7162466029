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

// ---- Walks ----

// The table's entries in order. Null when memory runs out.
struct ks_netconfig_walk;
ks_netconfig_walk* ks_setnetconfig();
const ks_netconfig* ks_getnetconfig(ks_netconfig_walk* walk);  // null at the end
int ks_endnetconfig(ks_netconfig_walk* walk);                  // 0

// The entries NETPATH names: identifiers separated by colons, where a
// backslash before a colon keeps the colon in the identifier and two
// backslashes stand for one; identifiers missing from the table are skipped.
// Without NETPATH: the table's visible entries, which are none. The handle is
// void so that the end call can refuse what is not one.
void* ks_setnetpath();
const ks_netconfig* ks_getnetpath(void* handle);  // null at the end or for a bad handle
int ks_endnetpath(void* handle);                  // 0, or -1 for a bad handle

// Network types: "netpath" (also null or empty), "visible", "circuit_v",
// "datagram_v", "circuit_n", "datagram_n", "tcp", "udp", in any case.
enum : int32_t {
    KS_NETTYPE_NETPATH = 1,
    KS_NETTYPE_VISIBLE = 2,
    KS_NETTYPE_CIRCUIT_V = 3,
    KS_NETTYPE_DATAGRAM_V = 4,
    KS_NETTYPE_CIRCUIT_N = 5,
    KS_NETTYPE_DATAGRAM_N = 6,
    KS_NETTYPE_TCP = 7,
    KS_NETTYPE_UDP = 8,
};
// The number of a network type, 0 for a name that is none.
int32_t ks_rpc_nettype(const char* nettype);
// The entries a network type selects. Null for a refused name, or (after
// "rpc: failed to open /etc/netconfig") when the walk cannot start.
struct ks_nettype_walk;
ks_nettype_walk* ks_rpc_setconf(const char* nettype);
const ks_netconfig* ks_rpc_getconf(ks_nettype_walk* walk);  // null at the end
void ks_rpc_endconf(ks_nettype_walk* walk);
// The table's "inet" entry for "udp" or "tcp"; null for other names.
const ks_netconfig* ks_rpc_getconfip(const char* nettype);

// ---- Sockets ----

// A socket (close-on-exec) for the entry, or -1 with errno set.
int ks_rpc_nconf2fd(const ks_netconfig* nconf);
// An IPv4 or IPv6 socket whose local port is not 0.
bool_t ks_rpc_sockisbound(int fd);

// The send or receive size a transport or client uses: a requested size
// above 0, capped at 262144; 0 means 8192 for TCP, 8800 for UDP and 9000
// otherwise.
uint32_t ks_rpc_get_t_size(int af, int proto, int size);

}  // namespace ks_rpc
