// The client side of rpcbind and the portmapper, with the cache of hosts'
// rpcbind addresses.
#include "lib/rpc/rpcb_clnt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/ks/sys/sysutl.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/rpc/clnt_internal.h"
#include "lib/rpc/rpc_thread.h"
#include "lib/nt/ntfile.h"

namespace ks_rpc {

namespace {

// Asks rpcbind, or the older portmapper, where an RPC service listens, and registers or removes
// services with the local one. Apart from ks_pmap_getport, which makes its own datagram client,
// requests get their client from getclnthandle, which tries a small cache of rpcbind addresses
// before it resolves the host name. Several requests are repeated in an older protocol version
// when the server refuses the newer one. The settings and the cache are shared by all threads,
// each under its own lock, and neither lock is held during a network call.
enum : uint32_t {
    RPCBPROC_SET = 1,
    RPCBPROC_UNSET = 2,
    RPCBPROC_GETADDR = 3,  // also PMAPPROC_GETPORT
    RPCBPROC_DUMP = 4,
    RPCBPROC_CALLIT = 5,
    RPCBPROC_GETTIME = 6,
    RPCBPROC_UADDR2TADDR = 7,
    RPCBPROC_TADDR2UADDR = 8,
    RPCBPROC_GETADDRLIST = 11,
};

// ---- Settings ----

std::mutex g_settings_lock;
// Total time allowed for one rpcbind call, 60 seconds unless ks_rpcb_control changes it.
ks_timeval g_tottimeout{60, 0};
int32_t g_lowvers = KS_RPCBVERS;

// Returns a copy, so a call in progress keeps its timeout when another thread changes the setting.
ks_timeval tottimeout() {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    return g_tottimeout;
}

// ---- The address cache ----

constexpr size_t kCacheSize = 6;

// One rpcbind address that a client could be made for. host and netid form the key; addr holds the
// raw socket address and uaddr its universal form, empty when there was none.
struct cache_entry {
    std::string host;
    std::string netid;
    std::string uaddr;
    std::vector<char> addr;
};

// Zero-filled static data is a valid lock, so the cache needs no set-up call.
rpc_rwlock g_cache_lock;
std::vector<cache_entry>* g_cache;  // newest first; under the write lock

// Creates the list on first use. The caller must hold the write lock, as two threads could
// otherwise both create it.
std::vector<cache_entry>& cache_locked() {
    if (g_cache == nullptr) g_cache = new std::vector<cache_entry>();
    return *g_cache;
}

// The entry is copied out under the read lock, so the caller can go on using it after another
// thread has evicted it.
bool cache_find(const char* host, const char* netid, cache_entry* out) {
    rpc_read_guard guard(&g_cache_lock);
    if (g_cache == nullptr) return false;
    for (const cache_entry& e : *g_cache) {
        if (e.host == host && e.netid == netid) {
            *out = e;
            return true;
        }
    }
    return false;
}

void cache_add(const char* host, const char* netid, const ks_netbuf* addr, const char* uaddr) {
    rpc_write_guard guard(&g_cache_lock);
    std::vector<cache_entry>& cache = cache_locked();
    cache_entry e;
    e.host = host;
    e.netid = netid;
    e.uaddr = uaddr != nullptr ? uaddr : "";
    const char* bytes = static_cast<const char*>(addr->buf);
    e.addr.assign(bytes, bytes + addr->len);
    // The last entry is the oldest one added; a hit does not move an entry forward. With six
    // entries stored, adding a seventh drops the first one added.
    if (cache.size() >= kCacheSize) cache.pop_back();
    cache.insert(cache.begin(), std::move(e));
}

// The address is compared too, so that a newer entry for the same host and netid, perhaps just
// added by another thread, is not removed by mistake.
void cache_remove(const std::string& host, const std::string& netid, const std::vector<char>& addr) {
    rpc_write_guard guard(&g_cache_lock);
    if (g_cache == nullptr) return;
    for (auto it = g_cache->begin(); it != g_cache->end(); ++it) {
        if (it->host == host && it->netid == netid && it->addr == addr) {
            g_cache->erase(it);
            return;
        }
    }
}

// The -1 stands for no socket of the caller's. Clients start at KS_RPCBVERS4, and callers lower
// the version through ks_clnt_control when they need to.
ks_client* rpcb_client_at(const ks_netconfig* nconf, const ks_netbuf* addr) {
    return ks_clnt_tli_create(-1, nconf, addr, KS_RPCBPROG, KS_RPCBVERS4, 0, 0);
}

// A client for host's rpcbind over the entry; *targaddr (when asked for)
// receives the universal address it was reached at (malloc'ed).
ks_client* getclnthandle(const char* host, const ks_netconfig* nconf, char** targaddr) {
    // Cleared first, so the caller can free it on each failure path. An old value is not freed
    // here.
    if (targaddr != nullptr) *targaddr = nullptr;
    if (host == nullptr || nconf == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    cache_entry hit;
    if (cache_find(host, nconf->nc_netid, &hit)) {
        // The netbuf points into hit, the local copy, so no lock is needed while the client is
        // made.
        ks_netbuf addr{static_cast<uint32_t>(hit.addr.size()), static_cast<uint32_t>(hit.addr.size()), hit.addr.data()};
        if (ks_client* client = rpcb_client_at(nconf, &addr)) {
            if (targaddr != nullptr) *targaddr = strdup(hit.uaddr.c_str());
            return client;
        }
        // The stored address no longer gives a client, so it is dropped and the host name is
        // resolved afresh below.
        cache_remove(hit.host, hit.netid, hit.addr);
    }
    ks_rpc_sockinfo si{};
    if (!ks_rpc_nconf2sockinfo(nconf, &si)) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    addrinfo hints{};
    // Restricts the lookup to addresses that this entry's kind of socket can use.
    hints.ai_family = si.si_af;
    hints.ai_socktype = si.si_socktype;
    hints.ai_protocol = si.si_proto;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, "sunrpc", &hints, &res);
    // Without a services database the well-known port stands for the name.
    if (rc == EAI_SERVICE) rc = getaddrinfo(host, "111", &hints, &res);
    if (rc != 0 || res == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNHOST, 0);
        return nullptr;
    }
    ks_client* client = nullptr;
    // Addresses are tried in the resolver's order, and the first that yields a client is cached
    // and ends the search.
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Points into the resolver's list, which is why the list is freed only after the loop;
        // cache_add makes its own copy of the bytes.
        ks_netbuf addr{ai->ai_addrlen, ai->ai_addrlen, ai->ai_addr};
        client = rpcb_client_at(nconf, &addr);
        if (client == nullptr) continue;
        char* uaddr = ks_taddr2uaddr(nconf, &addr);
        cache_add(host, nconf->nc_netid, &addr, uaddr);
        // The universal address passes to a caller who asked for it and is freed otherwise.
        if (targaddr != nullptr) {
            *targaddr = uaddr;
        } else {
            std::free(uaddr);
        }
        break;
    }
    freeaddrinfo(res);
    return client;
}

// A client for the local rpcbind: over the last connection-oriented "inet"
// or "inet6" entry a socket can be opened for, chosen once.
ks_client* local_rpcb() {
    static std::once_flag once;
    static const ks_netconfig* loopnconf;
    static const char* loophost;
    // The choice is made once per process. If no entry qualifies, loopnconf stays null and later
    // calls fail without searching again.
    std::call_once(once, [] {
        uint32_t count = 0;
        const ks_netconfig* table = ks_netconfig_table(&count);
        for (uint32_t i = 0; i < count; ++i) {
            const ks_netconfig* nc = &table[i];
            const bool inet = std::strcmp(nc->nc_protofmly, "inet") == 0;
            const bool inet6 = std::strcmp(nc->nc_protofmly, "inet6") == 0;
            if ((!inet && !inet6) || (nc->nc_semantics != KS_NC_TPI_COTS && nc->nc_semantics != KS_NC_TPI_COTS_ORD)) {
                continue;
            }
            // Opening a socket and closing it at once tests whether the system supports the entry,
            // for example where IPv6 is turned off.
            const int fd = ks_rpc_nconf2fd(nc);
            if (fd < 0) continue;
            close(fd);
            // The loop does not stop at a match, so a later usable entry replaces an earlier one.
            loopnconf = nc;
            loophost = inet ? "127.0.0.1" : "::1";
        }
    });
    if (loopnconf == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    return getclnthandle(loophost, loopnconf, nullptr);
}

// A failed call's status and error in the creation error.
void call_failed(ks_client* client, ks_clnt_stat stat) {
    ks_rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = stat;
    ks_clnt_geterr(client, &ce->cf_error);
}

// Substitutes an empty string for a missing login name, so the owner field is never a null
// pointer.
const char* owner_name() {
    const char* name = sysutl_myloginname();
    return name != nullptr ? name : "";
}

// The local rpcbind's client for a translation of what for the entry; null
// (with the creation error) without either.
ks_client* translator(const ks_netconfig* nconf, const void* what) {
    // what is only tested for null, which lets both translation directions share this function.
    if (nconf == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    if (what == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    return local_rpcb();
}

// True when the server answered but does not offer the program or the version. Callers then try
// another version, while other errors end the search.
bool refused(ks_clnt_stat st) { return st == KS_RPC_PROGVERSMISMATCH || st == KS_RPC_PROGUNAVAIL; }

ks_netbuf* copy_netbuf(const ks_netbuf& nb) {
    auto* out = static_cast<ks_netbuf*>(std::malloc(sizeof(ks_netbuf)));
    // At least one byte is requested, because malloc may return null for size 0 and that would
    // look like a failure.
    void* buf = std::malloc(nb.len > 0 ? nb.len : 1);
    // Either allocation may have succeeded alone; free accepts null, so both are released without
    // further tests.
    if (out == nullptr || buf == nullptr) {
        std::free(out);
        std::free(buf);
        return nullptr;
    }
    std::memcpy(buf, nb.buf, nb.len);
    *out = ks_netbuf{nb.len, nb.len, buf};
    return out;
}

}  // namespace

// info must point to the type that belongs to the request: a ks_timeval for the timeout, an
// int32_t for the lowest version. An unknown request or a null info returns 0 and changes nothing.
bool_t ks_rpcb_control(int32_t request, void* info) {
    if (info == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_settings_lock);
    switch (request) {
    case KS_CLCR_GET_RPCB_TIMEOUT: *static_cast<ks_timeval*>(info) = g_tottimeout; return 1;
    case KS_CLCR_SET_RPCB_TIMEOUT: g_tottimeout = *static_cast<const ks_timeval*>(info); return 1;
    case KS_CLCR_SET_LOWVERS: g_lowvers = *static_cast<const int32_t*>(info); return 1;
    case KS_CLCR_GET_LOWVERS: *static_cast<int32_t*>(info) = g_lowvers; return 1;
    default: return 0;
    }
}

bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, const ks_netbuf* address) {
    if (nconf == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return 0;
    }
    if (address == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNADDR, 0);
        return 0;
    }
    // The registration goes to the local rpcbind over its own transport; nconf only describes the
    // service being registered.
    ks_client* client = local_rpcb();
    if (client == nullptr) return 0;
    char* uaddr = ks_taddr2uaddr(nconf, address);
    if (uaddr == nullptr) {
        // The client is already open at this point and has to be released on this path as well.
        ks_clnt_destroy(client);
        detail::clnt_set_createerr(KS_RPC_N2AXLATEFAILURE, 0);
        return 0;
    }
    ks_rpcb parms{prog, vers, const_cast<char*>(nconf->nc_netid), uaddr, const_cast<char*>(owner_name())};
    bool_t rslt = 0;
    const ks_clnt_stat st =
        ks_clnt_call(client, RPCBPROC_SET, xdr_proc<xdr_ks_rpcb>, &parms, xdr_proc<xdr_bool>, &rslt, tottimeout());
    if (st != KS_RPC_SUCCESS) call_failed(client, st);
    ks_clnt_destroy(client);
    std::free(uaddr);
    // Two things must hold: the call went through, and rpcbind answered that it accepted the
    // mapping. A refusal by rpcbind returns 0 without setting the creation error.
    return st == KS_RPC_SUCCESS && rslt;
}

// Unlike ks_rpcb_set this accepts a null nconf, since the local rpcbind is reached without it and
// only the netid in the request depends on it.
bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const ks_netconfig* nconf) {
    ks_client* client = local_rpcb();
    if (client == nullptr) return 0;
    char empty[] = "";
    ks_rpcb parms{prog, vers, nconf != nullptr ? const_cast<char*>(nconf->nc_netid) : empty, empty,
                  const_cast<char*>(owner_name())};
    bool_t rslt = 0;
    const ks_clnt_stat st =
        ks_clnt_call(client, RPCBPROC_UNSET, xdr_proc<xdr_ks_rpcb>, &parms, xdr_proc<xdr_bool>, &rslt, tottimeout());
    if (st != KS_RPC_SUCCESS) call_failed(client, st);
    ks_clnt_destroy(client);
    return st == KS_RPC_SUCCESS && rslt;
}

// Tries up to three ways in turn: the portmapper for IPv4, the address list for
// connection-oriented entries, then GETADDR over the entry itself. A refusal moves on to the next
// way, while other errors end the search. The caller owns the returned address.
ks_netbuf* ks_rpcb_findaddr(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, const char* host,
                            ks_client** clpp) {
    if (clpp != nullptr) *clpp = nullptr;
    if (nconf == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return nullptr;
    }
    const bool cots = nconf->nc_semantics == KS_NC_TPI_COTS || nconf->nc_semantics == KS_NC_TPI_COTS_ORD;
    const ks_timeval timeout = tottimeout();
    ks_client* client = nullptr;
    char* r_addr = nullptr;  // the universal address the server was reached at
    ks_netbuf* address = nullptr;
    uint32_t start_vers = KS_RPCBVERS4;
    // Each exit once a client may exist goes through here. It reads the variables as they are at
    // that moment, so address must be set before it is called.
    auto finish = [&]() -> ks_netbuf* {
        if (client != nullptr) {
            // The client is handed over only for a datagram entry and only with an address;
            // otherwise it is destroyed and *clpp stays null.
            if (clpp != nullptr && !cots && address != nullptr) {
                *clpp = client;
            } else {
                ks_clnt_destroy(client);
            }
        }
        std::free(r_addr);
        return address;
    };

    // The portmapper first for IPv4.
    if (std::strcmp(nconf->nc_protofmly, "inet") == 0) {
        // The portmapper is asked over datagrams even when the service itself uses TCP; the wanted
        // protocol travels in parms.
        const ks_netconfig* pmapconf = nconf->nc_semantics == KS_NC_TPI_CLTS ? nconf : ks_getnetconfigent("udp");
        client = getclnthandle(host, pmapconf, &r_addr);
        if (client == nullptr) return finish();
        // The client was made for the rpcbind version and is switched to the portmapper's before
        // the call.
        uint32_t pmapvers = KS_PMAPVERS;
        ks_clnt_control(client, KS_CLSET_VERS, &pmapvers);
        ks_pmap parms{prog, vers,
                      std::strcmp(nconf->nc_proto, "tcp") == 0 ? uint32_t{IPPROTO_TCP} : uint32_t{IPPROTO_UDP}, 0};
        uint16_t port = 0;
        const ks_clnt_stat st = ks_clnt_call(client, RPCBPROC_GETADDR, xdr_proc<xdr_ks_pmap>, &parms,
                                             xdr_proc<xdr_u_short>, &port, timeout);
        if (st == KS_RPC_SUCCESS) {
            // The call succeeded, but port 0 is the portmapper's way of saying that nothing is
            // registered.
            if (port == 0) {
                detail::clnt_set_createerr(KS_RPC_PROGNOTREGISTERED, 0);
                return finish();
            }
            ks_netbuf svc{};
            ks_clnt_control(client, KS_CLGET_SVC_ADDR, &svc);
            // The service is on the host that answered, so rpcbind's own address is copied and
            // only its port changes: a host reached on port 111 that answers 2049 gives the same
            // host with port 2049.
            address = copy_netbuf(svc);
            if (address != nullptr && address->len >= sizeof(sockaddr_in)) {
                sysutl_sockaddr_set_port(static_cast<sockaddr*>(address->buf), htons(port));
            }
            return finish();
        }
        // After a refusal the search goes on with the same client, and r_addr stays set for the
        // requests below.
        if (!refused(st)) {
            call_failed(client, KS_RPC_PMAPFAILURE);
            return finish();
        }
    }

    // The address list of a connection-oriented entry, asked over the
    // datagram client the portmapper step made (a "datagram_v" entry of the
    // family would serve otherwise; the table has none).
    if (cots && std::strcmp(nconf->nc_protofmly, "loopback") != 0 && client != nullptr) {
        // The client was left at the portmapper's version, and the address list is asked for in
        // version KS_RPCBVERS4.
        uint32_t v4 = KS_RPCBVERS4;
        ks_clnt_control(client, KS_CLSET_VERS, &v4);
        char empty[] = "";
        ks_rpcb parms{prog, vers, const_cast<char*>(nconf->nc_netid), r_addr != nullptr ? r_addr : empty, empty};
        ks_rpcb_entry_list* list = nullptr;
        const ks_clnt_stat st = ks_clnt_call(client, RPCBPROC_GETADDRLIST, xdr_proc<xdr_ks_rpcb>, &parms,
                                             xdr_proc<xdr_ks_rpcb_entry_list_ptr>, &list, timeout);
        if (st == KS_RPC_SUCCESS) {
            for (ks_rpcb_entry_list* e = list; e != nullptr; e = e->rpcb_entry_next) {
                const ks_rpcb_entry& m = e->rpcb_entry_map;
                // An entry counts only if its semantics, protocol family and protocol all match
                // nconf and it has an address. The pointers are tested first because a decoded
                // string may be missing.
                if (m.r_nc_semantics != nconf->nc_semantics || m.r_nc_protofmly == nullptr ||
                    std::strcmp(m.r_nc_protofmly, nconf->nc_protofmly) != 0 || m.r_nc_proto == nullptr ||
                    std::strcmp(m.r_nc_proto, nconf->nc_proto) != 0 || m.r_maddr == nullptr || m.r_maddr[0] == '\0') {
                    continue;
                }
                address = ks_uaddr2taddr(nconf, m.r_maddr);
                if (address != nullptr) {
                    ks_netbuf svc{};
                    ks_clnt_control(client, KS_CLGET_SVC_ADDR, &svc);
                    // Passes the address rpcbind was reached at along with the reported one, so
                    // that the result can be adjusted to the path that worked.
                    ks_rpc_fixup_addr(address, &svc);
                    break;
                }
            }
            // The list is released whether or not an entry matched. Without a match the search
            // goes on with GETADDR.
            xdr_free(xdr_proc<xdr_ks_rpcb_entry_list_ptr>, &list);
            if (address != nullptr) return finish();
        } else if (refused(st)) {
            // The server has just refused KS_RPCBVERS4, so the loop below need not ask in that
            // version again.
            start_vers = KS_RPCBVERS;
        } else {
            xdr_free(xdr_proc<xdr_ks_rpcb_entry_list_ptr>, &list);
            call_failed(client, KS_RPC_PMAPFAILURE);
            return finish();
        }
    }

    // rpcbind's GETADDR over the entry itself.
    if (cots && client != nullptr) {
        ks_clnt_destroy(client);
        client = nullptr;
    }
    if (client == nullptr) {
        // getclnthandle overwrites r_addr without freeing it, so the old string has to go first.
        std::free(r_addr);
        r_addr = nullptr;
        client = getclnthandle(host, nconf, &r_addr);
        if (client == nullptr) return finish();
    }
    // Goes from start_vers down to KS_RPCBVERS inclusive, and moves to the next lower version only
    // when the server refuses the current one.
    for (uint32_t v = start_vers; v >= KS_RPCBVERS; --v) {
        ks_clnt_control(client, KS_CLSET_VERS, &v);
        char empty[] = "";
        ks_rpcb parms{prog, vers, const_cast<char*>(nconf->nc_netid), r_addr != nullptr ? r_addr : empty, empty};
        char* ua = nullptr;
        const ks_clnt_stat st = ks_clnt_call(client, RPCBPROC_GETADDR, xdr_proc<xdr_ks_rpcb>, &parms,
                                             xdr_proc<xdr_wrapstring>, &ua, timeout);
        if (st == KS_RPC_SUCCESS) {
            // A successful call with an empty address means that the service is not registered, so
            // no lower version is tried.
            if (ua == nullptr || ua[0] == '\0') {
                std::free(ua);
                detail::clnt_set_createerr(KS_RPC_PROGNOTREGISTERED, 0);
                return finish();
            }
            address = ks_uaddr2taddr(nconf, ua);
            std::free(ua);
            if (address == nullptr) {
                detail::clnt_set_createerr(KS_RPC_N2AXLATEFAILURE, 0);
                return finish();
            }
            ks_netbuf svc{};
            ks_clnt_control(client, KS_CLGET_SVC_ADDR, &svc);
            ks_rpc_fixup_addr(address, &svc);
            return finish();
        }
        std::free(ua);
        if (st == KS_RPC_PROGVERSMISMATCH) {
            ks_rpc_err err{};
            ks_clnt_geterr(client, &err);
            // If the lowest version the server speaks is already above KS_RPCBVERS4, going lower
            // cannot help.
            if (err.re_vers.low > KS_RPCBVERS4) break;
        } else if (st != KS_RPC_PROGUNAVAIL) {
            call_failed(client, st);
            return finish();
        }
    }
    // Reached when each version tried was refused; the caller sees this as a service that is not
    // registered.
    detail::clnt_set_createerr(KS_RPC_PROGNOTREGISTERED, 0);
    return finish();
}

bool_t ks_rpcb_getaddr(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, ks_netbuf* address, const char* host) {
    ks_netbuf* found = ks_rpcb_findaddr(prog, vers, nconf, host, nullptr);
    if (found == nullptr) return 0;
    // The caller supplies the buffer and its size in maxlen. An address of 16 bytes does not fit a
    // maxlen of 8 and fails, leaving address unchanged.
    if (address == nullptr || address->buf == nullptr || found->len > address->maxlen) {
        ks_netbuf_free(found);
        detail::clnt_set_createerr(KS_RPC_FAILED, 0);
        return 0;
    }
    std::memcpy(address->buf, found->buf, found->len);
    address->len = found->len;
    ks_netbuf_free(found);
    return 1;
}

// Returns the host's whole list of registrations, which the caller then owns.
ks_rpcblist* ks_rpcb_getmaps(const ks_netconfig* nconf, const char* host) {
    ks_client* client = getclnthandle(host, nconf, nullptr);
    if (client == nullptr) return nullptr;
    const ks_timeval timeout = tottimeout();
    ks_rpcblist* head = nullptr;
    ks_clnt_stat st =
        ks_clnt_call(client, RPCBPROC_DUMP, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_ks_rpcblist_ptr>, &head, timeout);
    if (refused(st)) {
        uint32_t v = 0;
        ks_clnt_control(client, KS_CLGET_VERS, &v);
        // Only a client still at KS_RPCBVERS4 has an older version to fall back to, so the dump is
        // repeated at most once.
        if (v == KS_RPCBVERS4) {
            v = KS_RPCBVERS;
            ks_clnt_control(client, KS_CLSET_VERS, &v);
            // Whatever the refused call left in head is released before the second call decodes
            // into the same pointer.
            xdr_free(xdr_proc<xdr_ks_rpcblist_ptr>, &head);
            st = ks_clnt_call(client, RPCBPROC_DUMP, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_ks_rpcblist_ptr>, &head,
                              timeout);
        }
    }
    if (st != KS_RPC_SUCCESS) {
        xdr_free(xdr_proc<xdr_ks_rpcblist_ptr>, &head);
        call_failed(client, KS_RPC_PMAPFAILURE);
    }
    ks_clnt_destroy(client);
    return head;
}

// Has the host's rpcbind call a procedure on the caller's behalf, and can report the address of
// the service. Errors come back as the return value and are not copied to the creation error after
// the call.
ks_clnt_stat ks_rpcb_rmtcall(const ks_netconfig* nconf, const char* host, uint32_t prog, uint32_t vers, uint32_t proc,
                             xdrproc_t xargs, void* args, xdrproc_t xres, void* res, ks_timeval timeout,
                             ks_netbuf* addr_ptr) {
    ks_client* client = getclnthandle(host, nconf, nullptr);
    if (client == nullptr) return KS_RPC_FAILED;
    // Datagram requests are repeated every 3 seconds within the caller's total timeout.
    ks_timeval retry{3, 0};
    ks_clnt_control(client, KS_CLSET_RETRY_TIMEOUT, &retry);
    ks_rpcb_rmtcallargs a{prog, vers, proc, xargs, args};
    // The results are decoded straight into the caller's res through xres; only the address string
    // is allocated for this function to free.
    ks_rpcb_rmtcallres r{nullptr, 0, res, xres};
    ks_clnt_stat st = KS_RPC_FAILED;
    for (uint32_t v = KS_RPCBVERS4; v >= KS_RPCBVERS; --v) {
        ks_clnt_control(client, KS_CLSET_VERS, &v);
        st = ks_clnt_call(client, RPCBPROC_CALLIT, xdr_proc<xdr_ks_rpcb_rmtcallargs>, &a,
                          xdr_proc<xdr_ks_rpcb_rmtcallres>, &r, timeout);
        // The remote procedure has already run here, so an error set below concerns its address
        // only, and res may hold valid results.
        if (st == KS_RPC_SUCCESS && addr_ptr != nullptr) {
            if (r.addr == nullptr || r.addr[0] == '\0') {
                // A length of 0 tells the caller that the call worked but no address was reported.
                addr_ptr->len = 0;
            } else {
                ks_netbuf* na = ks_uaddr2taddr(nconf, r.addr);
                if (na == nullptr) {
                    st = KS_RPC_N2AXLATEFAILURE;
                } else if (addr_ptr->buf == nullptr || na->len > addr_ptr->maxlen) {
                    st = KS_RPC_FAILED;
                } else {
                    std::memcpy(addr_ptr->buf, na->buf, na->len);
                    addr_ptr->len = na->len;
                }
                ks_netbuf_free(na);
            }
        }
        std::free(r.addr);
        // Reset so that the next round does not decode into or free the string just released.
        r.addr = nullptr;
        if (!refused(st)) break;
    }
    ks_clnt_destroy(client);
    return st;
}

bool_t ks_rpcb_gettime(const char* host, int64_t* timep) {
    // Without a host name the question is about this machine, and it is answered without any
    // network call.
    if (host == nullptr || host[0] == '\0') {
        nt_time(timep);
        return 1;
    }
    void* handle = ks_setnetpath();
    if (handle == nullptr) {
        detail::clnt_set_createerr(KS_RPC_UNKNOWNPROTO, 0);
        return 0;
    }
    ks_client* client = nullptr;
    // Walks the transports of the network path and keeps the first one that gives a client for
    // host.
    while (const ks_netconfig* nconf = ks_getnetpath(handle)) {
        client = getclnthandle(host, nconf, nullptr);
        if (client != nullptr) break;
    }
    ks_endnetpath(handle);
    if (client == nullptr) return 0;
    const ks_timeval timeout = tottimeout();
    uint32_t t = 0;
    ks_clnt_stat st =
        ks_clnt_call(client, RPCBPROC_GETTIME, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_u_int32_t>, &t, timeout);
    // The client starts at KS_RPCBVERS4; a refusal leads to a single further try in KS_RPCBVERS.
    if (refused(st)) {
        uint32_t v = KS_RPCBVERS;
        ks_clnt_control(client, KS_CLSET_VERS, &v);
        st = ks_clnt_call(client, RPCBPROC_GETTIME, xdr_proc<xdr_void>, nullptr, xdr_proc<xdr_u_int32_t>, &t, timeout);
    }
    if (st == KS_RPC_SUCCESS) {
        // The time is an unsigned 32-bit value on the wire and widens without a sign: 4000000000
        // stays positive. On failure *timep is left alone.
        if (timep != nullptr) *timep = t;
    } else {
        call_failed(client, st);
    }
    ks_clnt_destroy(client);
    return st == KS_RPC_SUCCESS;
}

char* ks_rpcb_taddr2uaddr(const ks_netconfig* nconf, const ks_netbuf* taddr) {
    ks_client* client = translator(nconf, taddr);
    if (client == nullptr) return nullptr;
    // A shallow copy gives the call a writable record; the address bytes are still the caller's.
    ks_netbuf arg = *taddr;
    char* uaddr = nullptr;
    const ks_clnt_stat st = ks_clnt_call(client, RPCBPROC_TADDR2UADDR, xdr_proc<xdr_ks_netbuf>, &arg,
                                         xdr_proc<xdr_wrapstring>, &uaddr, tottimeout());
    if (st != KS_RPC_SUCCESS) {
        // A string may have been allocated before the call failed, so it is released and null is
        // returned. On success the caller frees the result.
        std::free(uaddr);
        uaddr = nullptr;
        call_failed(client, st);
    }
    ks_clnt_destroy(client);
    return uaddr;
}

ks_netbuf* ks_rpcb_uaddr2taddr(const ks_netconfig* nconf, const char* uaddr) {
    ks_client* client = translator(nconf, uaddr);
    if (client == nullptr) return nullptr;
    // Zero-filled, so a reply that brings no address leaves len at 0, which is checked below.
    auto* nb = static_cast<ks_netbuf*>(std::calloc(1, sizeof(ks_netbuf)));
    if (nb == nullptr) {
        ks_clnt_destroy(client);
        detail::clnt_set_createerr(KS_RPC_SYSTEMERROR, ENOMEM);
        return nullptr;
    }
    char* arg = const_cast<char*>(uaddr);
    const ks_clnt_stat st = ks_clnt_call(client, RPCBPROC_UADDR2TADDR, xdr_proc<xdr_wrapstring>, &arg,
                                         xdr_proc<xdr_ks_netbuf>, nb, tottimeout());
    if (st != KS_RPC_SUCCESS) call_failed(client, st);
    ks_clnt_destroy(client);
    if (st != KS_RPC_SUCCESS || nb->len == 0) {
        // A call that succeeded with an empty address is a failed translation and needs its own
        // error, as call_failed has not run.
        if (st == KS_RPC_SUCCESS) detail::clnt_set_createerr(KS_RPC_N2AXLATEFAILURE, 0);
        ks_netbuf_free(nb);
        return nullptr;
    }
    return nb;
}

// ---- Portmapper ----

uint16_t ks_pmap_getport(sockaddr_in* address, uint32_t prog, uint32_t vers, uint32_t protocol) {
    uint16_t port = 0;
    int sock = -1;
    // The caller's address is borrowed to reach the portmapper: its port is overwritten here and
    // is 0 on return, whatever the outcome.
    address->sin_port = htons(KS_PMAPPORT);
    // Uses fixed times, a retry every 5 seconds and 60 in total, so the timeout set through
    // ks_rpcb_control has no effect here.
    ks_client* client = ks_clntudp_bufcreate(address, KS_RPCBPROG, KS_PMAPVERS, ks_timeval{5, 0}, &sock, 400, 400);
    if (client != nullptr) {
        ks_pmap parms{prog, vers, protocol, 0};
        const ks_clnt_stat st = ks_clnt_call(client, RPCBPROC_GETADDR, xdr_proc<xdr_ks_pmap>, &parms,
                                             xdr_proc<xdr_u_short>, &port, ks_timeval{60, 0});
        if (st != KS_RPC_SUCCESS) {
            call_failed(client, KS_RPC_PMAPFAILURE);
            // The port is cleared so that a failed call cannot return a partly decoded value; 0
            // means failure in each case.
            port = 0;
        } else if (port == 0) {
            detail::clnt_set_createerr(KS_RPC_PROGNOTREGISTERED, 0);
        }
        ks_clnt_destroy(client);
    }
    address->sin_port = 0;
    return port;
}

bool_t ks_pmap_set(uint32_t prog, uint32_t vers, int32_t protocol, uint16_t port) {
    // Only UDP and TCP have an entry. Any other protocol returns 0 without setting the creation
    // error.
    const ks_netconfig* nconf = protocol == IPPROTO_UDP   ? ks_getnetconfigent("udp")
                                : protocol == IPPROTO_TCP ? ks_getnetconfigent("tcp")
                                                          : nullptr;
    if (nconf == nullptr) return 0;
    // "0.0.0.0.<high>.<low>" as an address.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port appears in the universal address as two decimal bytes: 2049 is 8 * 256 + 1, so high
    // is 8 and low is 1.
    sin.sin_port = htons(port);
    ks_netbuf address{sizeof sin, sizeof sin, &sin};
    return ks_rpcb_set(prog, vers, nconf, &address);
}

bool_t ks_pmap_unset(uint32_t prog, uint32_t vers) {
    // Both removals run before the results are combined; written as one || expression, a success
    // for UDP would skip TCP.
    const bool_t udp = ks_rpcb_unset(prog, vers, ks_getnetconfigent("udp"));
    const bool_t tcp = ks_rpcb_unset(prog, vers, ks_getnetconfigent("tcp"));
    return udp || tcp;
}

std::vector<std::string> detail::rpcb_cache_hosts() {
    std::vector<std::string> hosts;
    rpc_read_guard guard(&g_cache_lock);
    if (g_cache != nullptr) {
        // Copies the names under the read lock, newest first. A host appears once per cached
        // entry, so one reached over two netids is listed twice.
        for (const cache_entry& e : *g_cache) hosts.push_back(e.host);
    }
    return hosts;
}

}  // namespace ks_rpc
