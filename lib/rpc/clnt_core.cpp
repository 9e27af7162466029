// What every client kind shares: the creation error of each thread, the
// mapping of replies to client statuses, handles and waiting.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/rpc/clnt.h"
#include "lib/rpc/clnt_internal.h"

namespace ks_rpc {

namespace {

// Creation errors go into a record per thread, made at first use under a key that rpc_once
// creates, so a failed create in one thread does not overwrite what another is about to read. The
// other functions work on what the caller passes in: ks_seterr_reply turns a decoded reply into a
// status, header_control edits a marshalled header in place, and wait_readable polls against a
// steady-clock deadline. A handle starts in clnt_alloc and ends in clnt_free.
rpc_once_t g_createerr_once;
rpc_thread_key_t g_createerr_key;
bool g_createerr_keyed = false;
// Stands in for a thread's record when memory for it runs out.
thread_local ks_rpc_createerr t_fallback;

// std::free is the key's destructor, so a thread's record goes when the thread exits. If no key
// can be made the flag stays false and callers get t_fallback.
void make_createerr_key() { g_createerr_keyed = thr_keycreate(&g_createerr_key, std::free) == 0; }

}  // namespace

ks_rpc_createerr* ks_rpc_get_createerr() {
    rpc_once(&g_createerr_once, make_createerr_key);
    if (!g_createerr_keyed) return &t_fallback;
    void* v = nullptr;
    thr_getspecific(g_createerr_key, &v);
    if (v == nullptr) {
        v = std::calloc(1, sizeof(ks_rpc_createerr));
        // A record that cannot be stored under the key would be lost, so it is freed and the
        // fallback used; the result is never null.
        if (v == nullptr || thr_setspecific(g_createerr_key, v) != 0) {
            std::free(v);
            return &t_fallback;
        }
    }
    return static_cast<ks_rpc_createerr*>(v);
}

void ks_seterr_reply(const rpc_msg* msg, ks_rpc_err* err) {
    const ks_reply_body& reply = msg->reply;
    switch (reply.stat) {
    case KS_MSG_ACCEPTED: {
        const ks_accepted_reply& ar = reply.accepted;
        switch (ar.stat) {
        case KS_SUCCESS: err->re_status = KS_RPC_SUCCESS; return;
        case KS_PROG_UNAVAIL: err->re_status = KS_RPC_PROGUNAVAIL; return;
        case KS_PROG_MISMATCH:
            err->re_status = KS_RPC_PROGVERSMISMATCH;
            err->re_vers = ar.mismatch;
            return;
        case KS_PROC_UNAVAIL: err->re_status = KS_RPC_PROCUNAVAIL; return;
        case KS_GARBAGE_ARGS: err->re_status = KS_RPC_CANTDECODEARGS; return;
        case KS_SYSTEM_ERR: err->re_status = KS_RPC_SYSTEMERROR; return;
        default:
            err->re_status = KS_RPC_FAILED;
            // The two words keep a status that has no mapping: 0 and the accept status here, 1 and
            // the reject status for a denial, the reply status and 0 for neither.
            err->re_lb = ks_rpc_err_words{0, ar.stat};
            return;
        }
    }
    case KS_MSG_DENIED: {
        const ks_rejected_reply& rr = reply.rejected;
        switch (rr.stat) {
        case KS_RPC_MISMATCH:
            err->re_status = KS_RPC_VERSMISMATCH;
            err->re_vers = rr.mismatch;
            return;
        case KS_AUTH_ERROR:
            err->re_status = KS_RPC_AUTHERROR;
            err->re_why = rr.why;
            return;
        default:
            err->re_status = KS_RPC_FAILED;
            err->re_lb = ks_rpc_err_words{1, rr.stat};
            return;
        }
    }
    default:
        err->re_status = KS_RPC_FAILED;
        err->re_lb = ks_rpc_err_words{reply.stat, 0};
        return;
    }
}

void detail::clnt_set_createerr(ks_clnt_stat stat, int error) {
    ks_rpc_createerr* ce = ks_rpc_get_createerr();
    ce->cf_stat = stat;
    // Clearing the whole error keeps details of an earlier failure from showing beside the new
    // status.
    ce->cf_error = ks_rpc_err{};
    ce->cf_error.re_status = stat;
    ce->cf_error.re_errno = error;
}

ks_client* detail::clnt_alloc() {
    auto* cl = static_cast<ks_client*>(std::calloc(1, sizeof(ks_client)));
    if (cl != nullptr) cl->cl_auth = ks_authnone_create();
    return cl;
}

// Names that were never set are null from the zero fill and free as nothing. cl_private is not
// freed here, so its owner must release it first, and cl_lock must not be held.
void detail::clnt_free(ks_client* cl) {
    std::free(cl->cl_netid);
    std::free(cl->cl_tp);
    rpc_mutex_destroy(&cl->cl_lock);
    std::free(cl);
}

bool detail::header_control(char* header, uint32_t request, void* info, int32_t xid_step) {
    uint32_t offset = 0;
    switch (request) {
    case KS_CLGET_XID:
    case KS_CLSET_XID: offset = 0; break;
    case KS_CLGET_PROG:
    // Header fields are 4-byte big-endian words; three of them come before the program, so it
    // starts at 3 * 4 = 12.
    case KS_CLSET_PROG: offset = 12; break;
    case KS_CLGET_VERS:
    case KS_CLSET_VERS: offset = 16; break;
    default: return false;
    }
    auto* value = static_cast<uint32_t*>(info);
    uint32_t word;
    if (request == KS_CLGET_XID || request == KS_CLGET_PROG || request == KS_CLGET_VERS) {
        std::memcpy(&word, header + offset, 4);
        *value = ntohl(word);
        return true;
    }
    word = htonl(request == KS_CLSET_XID ? *value + static_cast<uint32_t>(xid_step) : *value);
    std::memcpy(header + offset, &word, 4);
    return true;
}

bool detail::timeval_in_limits(const ks_timeval& tv) {
    return tv.tv_sec >= 0 && tv.tv_sec <= kMaxSeconds && tv.tv_usec >= 0 && tv.tv_usec <= kMaxMicros;
}

std::chrono::microseconds detail::to_duration(const ks_timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

int detail::wait_readable(int fd, clock::time_point deadline, const ks_timeval& slice) {
    const auto step = slice.tv_sec == 0 ? std::chrono::microseconds(slice.tv_usec)
                                        : std::chrono::microseconds(std::chrono::seconds(1));
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // The floor of 1 microsecond turns a zero slice into a 1 ms wait instead of a busy loop.
        // With 2500 microseconds left and a one second step, ms is (2500 + 999) / 1000 = 3.
        const auto wait = std::min(left, std::max(step, std::chrono::microseconds(1)));
        // Round up so that a wait never ends before its slice.
        const int ms = static_cast<int>((wait.count() + 999) / 1000);
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, ms);
        if (r < 0) return -1;
        if (r > 0) {
            // poll reports a descriptor that is not open as an event, not as a failure, and
            // dg_call looks for EBADF. Other events, POLLERR among them, return 1 and leave the
            // error to the read that follows.
            if ((pfd.revents & POLLNVAL) != 0) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
    }
}

}  // namespace ks_rpc
