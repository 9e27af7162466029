// Registration of services with the local rpcbind (versions 4 and 3) and the
// portmapper (version 2).
#pragma once

#include <cstdint>

#include "lib/rpc/netconfig.h"
#include "lib/rpc/svc_xprt.h"

namespace ks_rpc {

// Registers program and version at address for the entry's network
// identifier. False without an entry or an address, and while no rpcbind
// client can be made.
bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const ks_netconfig* nconf, const ks_netbuf* address);
// Removes the registration of program and version for the entry's
// identifier (every identifier without an entry).
bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const ks_netconfig* nconf);
// Portmapper style: protocol 17 registers on the "udp" entry, 6 on "tcp" (any
// other fails), at port on the unspecified IPv4 address.
bool_t ks_pmap_set(uint32_t prog, uint32_t vers, int32_t protocol, uint16_t port);
// Unsets on both entries; true when either succeeded.
bool_t ks_pmap_unset(uint32_t prog, uint32_t vers);

}  // namespace ks_rpc
