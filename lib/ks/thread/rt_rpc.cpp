// The event loop's switch for the RPC server runtime's worker threads. The
// runtime lives in the RPC library above this one and installs itself here.
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/rt.h"

#include <atomic>

namespace {

constinit std::atomic<const rt_rpc_server*> g_server{nullptr};

// The RPC server runtime's control requests and pool start-up, as installed.
int ks_rpc_control(int request, void* info) {
    // Loaded once, so that the null test and the call use the same pointer even if another thread
    // installs or uninstalls a server meanwhile. Without a server the answer is 0, which the
    // callers treat as refused.
    const rt_rpc_server* server = g_server.load();
    return server != nullptr ? server->control(request, info) : 0;
}

bool ks_svc_setup_threads() {
    const rt_rpc_server* server = g_server.load();
    return server != nullptr && server->setup_threads();
}

enum {
    RPC_SET_MULTITHREAD_MODE = 2,
    RPC_GET_MULTITHREAD_MODE = 3,
    RPC_SET_THREAD_COUNT = 4,
    RPC_GET_THREAD_COUNT = 5,
};

// Positions in rt_texts of rt.cpp, whose table is shared through _rt_ks_msg_table_adr; they must
// change together with it.
enum {
    kMsgSetModeFailed = 9,
    kMsgSetCountFailed = 10,
    kMsgGetModeFailed = 11,
    kMsgGetCountFailed = 12,
};

}  // namespace

void rt_set_rpc_server(const rt_rpc_server* server) { g_server.store(server); }

int rt_set_worker_threads(int n) {
    if (n < 0) {
        return 1;
    }
    int mode = n != 0 ? 1 : 0;
    // The mode goes first and decides the rest: n = 4 asks for mode 1 and then count 4, while n =
    // 0 asks for mode 0 and skips the count. With no server installed the function ends here with
    // 1.
    if (!ks_rpc_control(RPC_SET_MULTITHREAD_MODE, &mode)) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgSetModeFailed);
        return 1;
    }
    if (mode != 0) {
        int count = n;
        if (!ks_rpc_control(RPC_SET_THREAD_COUNT, &count)) {
            imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgSetCountFailed);
            return 1;
        }
    }
    if (!ks_svc_setup_threads()) {
        pfm_assert_fail("ks_svc_setup_threads()", __FILE__, __LINE__);
    }
    return 0;
}

// Writes *count_out only on success; a refused request leaves the caller's value as it was.
int rt_get_worker_threads(int* count_out) {
    int mode = 0;
    if (!ks_rpc_control(RPC_GET_MULTITHREAD_MODE, &mode)) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgGetModeFailed);
        return 1;
    }
    if (mode == 0) {
        *count_out = 0;
        return 0;
    }
    int count = 0;
    if (!ks_rpc_control(RPC_GET_THREAD_COUNT, &count)) {
        imsg_print(IMSG_KIND_ERROR, _rt_ks_msg_table_adr(), kMsgGetCountFailed);
        return 1;
    }
    *count_out = count;
    return 0;
}
