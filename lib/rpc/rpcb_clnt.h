// Naming and finding transports: universal addresses (RFC 1833), binding to
// a port of the library's own range, and the client side of rpcbind
// (versions 4 and 3) and of the portmapper (version 2), with a small cache of
// the rpcbind addresses of hosts.
//
// Failures are reported through the result and the calling thread's creation
// error (ks_rpc_get_createerr).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "lib/rpc/clnt.h"
#include "lib/rpc/netconfig.h"
#include "lib/rpc/svc_xprt.h"

namespace ks_rpc {

constexpr uint32_t KS_RPCBPROG = 100000;
enum : uint32_t { KS_PMAPVERS = 2, KS_RPCBVERS = 3, KS_RPCBVERS4 = 4 };
constexpr uint16_t KS_PMAPPORT = 111;

// ---- Universal addresses ----

// "h1.h2.h3.h4.p1.p2" (IPv4) or the IPv6 text followed by ".p1.p2". A
// malloc'ed string, null for other families or when memory runs out.
char* ks_taddr2uaddr(const ks_netconfig* nconf, const ks_netbuf* taddr);
// The address of a universal address in the entry's family: a netbuf whose
// record and buffer are malloc'ed (release with ks_netbuf_free). Null when
// the text does not translate: a local name ("/..."), an address text the
// family does not take, or a port byte that is not a number 0 to 255.
ks_netbuf* ks_uaddr2taddr(const ks_netconfig* nconf, const char* uaddr);
void ks_netbuf_free(ks_netbuf* nb);
// A link-local or site-local IPv6 address from a server takes the scope of
// the address the server was reached at. 1 when it was changed.
int ks_rpc_fixup_addr(ks_netbuf* received, const ks_netbuf* server);

// ---- Ports of the library's range (49152-65535) ----

// Binds sd to the next port of a process-wide counter that starts at the
// millisecond tick count, moving on while the port is in use (at most 16384
// tries). sa null: the socket's own family with a zero address, or for a UDP
// socket with a peer the peer's address. 0, or -1 with errno set
// (EPFNOSUPPORT for a family other than IPv4 and IPv6).
int ks_bindresvport_sa(int sd, sockaddr* sa, const sockaddr* peer);
int ks_bindresvport(int sd, sockaddr_in* sin);

// ---- Wire records ----

// rpcbind's registration: program, version, network identifier, universal
// address, owner.
struct ks_rpcb {
    uint32_t r_prog;
    uint32_t r_vers;
    char* r_netid;
    char* r_addr;
    char* r_owner;
};
struct ks_rpcblist {
    ks_rpcb rpcb_map;
    ks_rpcblist* rpcb_next;
};
struct ks_rpcb_entry {
    char* r_maddr;
    char* r_nc_netid;
    uint32_t r_nc_semantics;
    char* r_nc_protofmly;
    char* r_nc_proto;
};
struct ks_rpcb_entry_list {
    ks_rpcb_entry rpcb_entry_map;
    ks_rpcb_entry_list* rpcb_entry_next;
};
// Arguments of an indirect call; the arguments travel counted.
struct ks_rpcb_rmtcallargs {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    xdrproc_t xdr_args;
    void* args_ptr;
};
struct ks_rpcb_rmtcallres {
    char* addr;
    uint32_t results_len;
    void* results_ptr;
    xdrproc_t xdr_res;
};
struct ks_pmap {
    uint32_t pm_prog;
    uint32_t pm_vers;
    uint32_t pm_prot;
    uint32_t pm_port;
};

bool_t xdr_ks_rpcb(xdr_stream* xdrs, ks_rpcb* objp);
// A flagged chain, decoded and freed without recursion.
bool_t xdr_ks_rpcblist_ptr(xdr_stream* xdrs, ks_rpcblist** rp);
bool_t xdr_ks_rpcb_entry(xdr_stream* xdrs, ks_rpcb_entry* objp);
bool_t xdr_ks_rpcb_entry_list_ptr(xdr_stream* xdrs, ks_rpcb_entry_list** rp);
// Encode only: needs a stream that can move its position (a memory stream).
bool_t xdr_ks_rpcb_rmtcallargs(xdr_stream* xdrs, ks_rpcb_rmtcallargs* p);
bool_t xdr_ks_rpcb_rmtcallres(xdr_stream* xdrs, ks_rpcb_rmtcallres* p);
// Maximum length, then the bytes with that maximum.
bool_t xdr_ks_netbuf(xdr_stream* xdrs, ks_netbuf* objp);
bool_t xdr_ks_pmap(xdr_stream* xdrs, ks_pmap* objp);

// ---- Portmapper ----

// The port (host order) the portmapper at address's host gives program,
// version and protocol (6 or 17), or 0 (creation status 14 with the call's
// error, or 15 when it gave 0). address's port is 0 afterwards.
uint16_t ks_pmap_getport(sockaddr_in* address, uint32_t prog, uint32_t vers, uint32_t protocol);
// Portmapper style: protocol 17 registers on the "udp" entry, 6 on "tcp" (any
// other fails), at port (host order) on the unspecified IPv4 address.
bool_t ks_pmap_set(uint32_t prog, uint32_t vers, int32_t protocol, uint16_t port);
// Unsets on both entries; true when either succeeded.
bool_t ks_pmap_unset(uint32_t prog, uint32_t vers);

// ---- rpcbind ----
// Calls wait up to the total timeout of ks_rpcb_control (60 seconds).

// Registers program and version at address for the entry's network
// identifier with the local rpcbind, owned by the login name.
bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, const ks_netbuf* address);
// Removes the registration of program and version for the entry's
// identifier (every identifier without an entry).
bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const ks_netconfig* nconf);
// Copies the server's address into *address when it fits (else status 16).
bool_t ks_rpcb_getaddr(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, ks_netbuf* address, const char* host);
// Every registration at host, or null. Release with
// xdr_free(xdr_proc<xdr_ks_rpcblist_ptr>, &list).
ks_rpcblist* ks_rpcb_getmaps(const ks_netconfig* nconf, const char* host);
// Calls procedure proc of program and version through host's rpcbind, which
// forwards it; the address the server answered from goes into *addr_ptr.
ks_clnt_stat ks_rpcb_rmtcall(const ks_netconfig* nconf, const char* host, uint32_t prog, uint32_t vers, uint32_t proc,
                             xdrproc_t xargs, void* args, xdrproc_t xres, void* res, ks_timeval timeout,
                             ks_netbuf* addr_ptr);
// host's time (seconds since 1970) through the first NETPATH entry a client
// can be made for; the local time for a null or empty host.
bool_t ks_rpcb_gettime(const char* host, int64_t* timep);
// Translations by the local rpcbind (malloc'ed results).
char* ks_rpcb_taddr2uaddr(const ks_netconfig* nconf, const ks_netbuf* taddr);
ks_netbuf* ks_rpcb_uaddr2taddr(const ks_netconfig* nconf, const char* uaddr);

enum : int32_t {
    KS_CLCR_GET_RPCB_TIMEOUT = 1,  // ks_timeval
    KS_CLCR_SET_RPCB_TIMEOUT = 2,
    KS_CLCR_SET_LOWVERS = 3,  // int32_t, kept and read by nothing else
    KS_CLCR_GET_LOWVERS = 4,
};
bool_t ks_rpcb_control(int32_t request, void* info);

// The address of program and version at host for the entry (portmapper
// first for "inet" entries, then rpcbind); malloc'ed, release with
// ks_netbuf_free. With clpp, a datagram entry's rpcbind client is handed back
// (else null).
ks_netbuf* ks_rpcb_findaddr(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, const char* host,
                            ks_client** clpp);

}  // namespace ks_rpc
