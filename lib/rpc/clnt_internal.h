// What the client side's modules share; not part of the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/rpc/clnt.h"

namespace ks_rpc::detail {

// Sets the calling thread's creation error: status and error number.
void clnt_set_createerr(ks_clnt_stat stat, int error);

// A zero-filled handle with AUTH_NONE, or null when memory runs out.
ks_client* clnt_alloc();
// Frees the handle's identifier, provider name, mutex and the handle.
void clnt_free(ks_client* cl);

// Room for a marshalled call header: xid, direction, RPC version, program
// and version.
constexpr uint32_t kCallHeaderRoom = 24;
// Control requests 10 to 15 on a marshalled call header. KS_CLSET_XID stores
// the value given plus xid_step, which the next call takes back before the
// header goes out. False for any other request.
bool header_control(char* header, uint32_t request, void* info, int32_t xid_step);

// The longest wait and retry interval a control request accepts.
constexpr int32_t kMaxSeconds = 100000000;
constexpr int32_t kMaxMicros = 1000000;
bool timeval_in_limits(const ks_timeval& tv);

using clock = std::chrono::steady_clock;
std::chrono::microseconds to_duration(const ks_timeval& tv);

// Waits until fd is readable, in slices of one second (or the given
// microseconds when seconds is 0), until deadline. 1 readable, 0 deadline
// passed, -1 the wait failed (errno set).
int wait_readable(int fd, clock::time_point deadline, const ks_timeval& slice);

// The hosts of the rpcbind address cache, newest first.
std::vector<std::string> rpcb_cache_hosts();

}  // namespace ks_rpc::detail
