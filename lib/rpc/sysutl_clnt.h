// The system utilities' RPC client creators over socket addresses. They are
// part of the sysutl module but live with the RPC runtime, which the base
// library does not depend on.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "lib/rpc/clnt.h"

// ks_clnttcp_create_sockaddr with the same arguments.
ks_rpc::ks_client* sysutl_clnttcp_create(struct sockaddr* raddr, uint32_t prog, uint32_t vers, int* sockp,
                                         uint32_t sendsz, uint32_t recvsz);
ks_rpc::ks_client* sysutl_clnttcp_create_ext(struct sockaddr* raddr, uint32_t prog, uint32_t vers, int* sockp,
                                             uint32_t sendsz, uint32_t recvsz);
// ks_clntudp_create_sockaddr with the same arguments.
ks_rpc::ks_client* sysutl_clntudp_create(struct sockaddr* raddr, uint32_t prog, uint32_t vers, ks_rpc::ks_timeval wait,
                                         int* sockp, uint32_t sendsz, uint32_t recvsz);
