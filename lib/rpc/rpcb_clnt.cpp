// Registration with rpcbind and the portmapper. No rpcbind client exists in
// this library yet, so every call through it reports failure after checking
// its arguments; the server side treats that as a refused registration.
#include "lib/rpc/rpcb_clnt.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ks_rpc {

namespace {

// Speaks to the local rpcbind; none can be reached.
bool_t rpcb_call(uint32_t, uint32_t, const ks_netconfig*, const ks_netbuf*) { return 0; }

}  // namespace

bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, const ks_netbuf* address) {
    if (nconf == nullptr || address == nullptr) return 0;
    return rpcb_call(prog, vers, nconf, address);
}

bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const ks_netconfig* nconf) {
    return rpcb_call(prog, vers, nconf, nullptr);
}

bool_t ks_pmap_set(uint32_t prog, uint32_t vers, int32_t protocol, uint16_t port) {
    const ks_netconfig* nconf = protocol == IPPROTO_UDP   ? ks_getnetconfigent("udp")
                                : protocol == IPPROTO_TCP ? ks_getnetconfigent("tcp")
                                                          : nullptr;
    if (nconf == nullptr) return 0;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    ks_netbuf address{sizeof sin, sizeof sin, &sin};
    return ks_rpcb_set(prog, vers, nconf, &address);
}

bool_t ks_pmap_unset(uint32_t prog, uint32_t vers) {
    const bool_t udp = ks_rpcb_unset(prog, vers, ks_getnetconfigent("udp"));
    const bool_t tcp = ks_rpcb_unset(prog, vers, ks_getnetconfigent("tcp"));
    return udp || tcp;
}

}  // namespace ks_rpc
