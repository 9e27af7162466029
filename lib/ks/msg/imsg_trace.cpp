// Tracing controls: the verbosity level and the list of traced subsystems,
// read from TRACE_VERBOSITY and TRACE_SUBSYS once unless a program sets them.
#include <atomic>
#include <climits>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/msg/imsg_int.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/stg.h"
#include "lib/nt/ntutil.h"

namespace {

const int k_unread = 32767;

// Read without the lock as a cheap first test; a reader sees the old or the
// new value.
std::atomic<int> g_verbosity{k_unread};
// Under the message lock. A list read from the environment is never freed.
const char* g_list = nullptr;
bool g_reading_env = false;

// True when `name` is a whole ":"-separated item of `list`.
bool list_selects(const char* list, const char* name) {
    if (list[0] == '\0') return false;
    if (strcmp(list, "*") == 0) return true;
    size_t len = strlen(name);
    if (len == 0) return false;
    for (const char* p = strstr(list, name); p; p = strstr(p + 1, name)) {
        bool starts = p == list || p[-1] == ':';
        bool ends = p[len] == '\0' || p[len] == ':';
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

int imsg_get_verbosity_ev() {
    char buf[256];
    size_t len = 0;
    const char* s = nt_getenv("TRACE_VERBOSITY", buf, sizeof(buf), &len);
    return strutl_atoi_range(s, INT_MIN, INT_MAX, 0);
}

int imsg_layer_should_trace(const char* subsys, int level) {
    int v = g_verbosity.load(std::memory_order_relaxed);
    if (v < level) return 0;
    if (v == k_unread) {
        imsg_lock();
        // Copying the list may itself trace (the memory layer): the guard keeps
        // that nested test from reading the environment again.
        if (!g_reading_env) {
            g_reading_env = true;
            if (g_verbosity.load(std::memory_order_relaxed) == k_unread)
                g_verbosity.store(imsg_get_verbosity_ev(), std::memory_order_relaxed);
            if (!g_list) {
                char buf[1024];
                size_t len = 0;
                if (nt_getenv("TRACE_SUBSYS", buf, sizeof(buf), &len)) g_list = stg_strdup(buf);
            }
            g_reading_env = false;
        }
        v = g_verbosity.load(std::memory_order_relaxed);
        imsg_unlock();
        if (v < level) return 0;
    }
    if (!subsys) return 0;
    imsg_lock();
    bool selected = g_list && list_selects(g_list, subsys);
    imsg_unlock();
    return selected ? 1 : 0;
}

int imsg_layer_get_desired_verbosity() { return g_verbosity.load(std::memory_order_relaxed); }

int imsg_set_trace_verbosity(int level) {
    g_verbosity.store(level, std::memory_order_relaxed);
    return level;
}

void imsg_set_trace_subsys(const char* list) {
    imsg_lock();
    g_list = list;
    imsg_unlock();
}
