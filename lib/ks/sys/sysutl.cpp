// System utilities: host name and id, the file-creation mask, flushing to
// disk and the platform line.
#include "lib/ks/sys/sysutl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/sys/sysutl_int.h"
#include "lib/ks/sys/sysutl_sock.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntutil.h"

namespace {

// Keeps host and environment facts for the whole process, and its own record of the file-creation
// mask so that the mask can be read, set once or swapped for a while. Cached facts are tested
// without a lock, then tested again under the module mutex before the slow lookup. The mask calls
// need an order: it must be recorded or initialized before it can be read or swapped, and a
// successful swap must be followed by its restore on the same thread. The flushing, platform and
// conversion functions keep no state.
constexpr size_t kHostNameMax = 1023;

// Guards the host-name, host-id and name-type-context caches; a filled cache
// never changes, so readers test it first without the mutex.
tvthread_mutex_t g_module_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
std::atomic<const char*> g_hostname{nullptr};
std::atomic<uint32_t> g_hostid{0};
std::atomic<int> g_name_type_context{0};  // 0 not read, 1 off, 2 on

// File-creation mask state. The mutex is held from sysutl_set_umask to
// sysutl_restore_umask, so that no other thread changes the mask meanwhile.
tvthread_mutex_t g_umask_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
// The mask last read or installed by these functions; a umask call made elsewhere does not update
// it.
mode_t g_umask_current = 0;
mode_t g_umask_saved = 0;
bool g_umask_recorded = false;
bool g_umask_initialized = false;
// There is room for one saved mask, so swaps cannot nest.
bool g_umask_something_saved = false;

}  // namespace

tvthread_mutex_t* sysutl_module_mutex() { return &g_module_mutex; }

// ---- Host ----

const char* sysutl_myhostname() {
    const char* name = g_hostname.load(std::memory_order_acquire);
    if (name != nullptr) return name;
    tvthread_lock_guard guard(&g_module_mutex);
    name = g_hostname.load(std::memory_order_acquire);
    if (name != nullptr) return name;
    char buf[kHostNameMax + 2] = {};
    const char* found = "UnknownHost";
    // gethostname may leave a cut name unterminated: the buffer's last byte
    // stays NUL, and the name is cut to the maximum.
    if (gethostname(buf, sizeof(buf) - 1) == 0) {
        buf[kHostNameMax] = '\0';
        if (buf[0] != '\0') found = buf;
    }
    // buf dies with this call, so the cache needs its own copy, which is never freed. The fallback
    // name is cached as well, and gethostname is then not asked again.
    char* copy = strdup(found);
    name = copy != nullptr ? copy : "UnknownHost";
    g_hostname.store(name, std::memory_order_release);
    return name;
}

uint32_t sysutl_myhostid() {
    uint32_t id = g_hostid.load(std::memory_order_acquire);
    if (id != 0) return id;
    tvthread_lock_guard guard(&g_module_mutex);
    id = g_hostid.load(std::memory_order_acquire);
    if (id != 0) return id;
    struct addrinfo* list = nullptr;
    // sysutl_myhostname may lock the module mutex a second time while it is held here; this works
    // because the mutex is counted.
    if (sysutl_host_addr(sysutl_myhostname(), nullptr, 0, &list) != 0 || list == nullptr) return 0;
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
            memcpy(&id, &sin->sin_addr, sizeof(id));
            break;
        }
    }
    if (id == 0 && list->ai_family == AF_INET6 && list->ai_addr != nullptr) {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(list->ai_addr);
        memcpy(&id, &sin6->sin6_addr.s6_addr[12], sizeof(id));
    }
    freeaddrinfo(list);
    g_hostid.store(id, std::memory_order_release);
    return id;
}

int sysutl_name_type_context() {
    int ctx = g_name_type_context.load(std::memory_order_acquire);
    if (ctx != 0) return ctx;
    tvthread_lock_guard guard(&g_module_mutex);
    ctx = g_name_type_context.load(std::memory_order_acquire);
    if (ctx != 0) return ctx;
    char value[256];
    ctx = nt_getenv("TORVANE_DISABLE_NAME_TYPE_CONTEXT", value, sizeof(value), nullptr) != nullptr && value[0] != '\0'
              ? 2
              : 1;
    g_name_type_context.store(ctx, std::memory_order_release);
    return ctx;
}

// ---- File-creation mask ----

void sysutl_record_umask() {
    tvthread_lock_guard guard(&g_umask_mutex);
    if (g_umask_recorded || g_umask_initialized) return;
    // umask has no form that only reads, so the mask is replaced and put straight back. A file
    // another thread creates in between gets no permission bits.
    mode_t old = umask(0777);
    umask(old);
    g_umask_current = old;
    g_umask_recorded = true;
}

int sysutl_get_umask(mode_t* out) {
    tvthread_lock_guard guard(&g_umask_mutex);
    if (!g_umask_recorded && !g_umask_initialized) {
        imsg_print(IMSG_KIND_ERROR, _sysutl_ks_msg_table_adr(), 38);
        return 1;
    }
    *out = g_umask_current;
    return 0;
}

int sysutl_initialize_umask(int merge, mode_t mask) {
    tvthread_lock_guard guard(&g_umask_mutex);
    if (g_umask_initialized) return 1;
    g_umask_initialized = true;
    mode_t current = g_umask_current;
    if (!g_umask_recorded) {
        current = umask(0777);
        umask(current);
    }
    // With a current mask of 022 and a mask argument of 007, merging gives 027; without merging
    // the result is 007.
    mode_t next = merge != 0 ? (current | mask) : mask;
    umask(next);
    g_umask_current = next;
    return 0;
}

int sysutl_set_umask(mode_t mask) {
    tvthread_mutex_lock(&g_umask_mutex);
    // A second set on the same thread gets past the counted mutex and is refused here by the saved
    // flag. The unlock below then drops only this call's level, and the first set still holds the
    // mutex.
    if ((!g_umask_recorded && !g_umask_initialized) || g_umask_something_saved) {
        imsg_print(IMSG_KIND_ERROR, _sysutl_ks_msg_table_adr(), 39);
        tvthread_mutex_unlock(&g_umask_mutex);
        return 1;
    }
    g_umask_saved = g_umask_current;
    g_umask_something_saved = true;
    umask(mask);
    g_umask_current = mask;
    // Returns holding the mutex; sysutl_restore_umask releases it.
    return 0;
}

void sysutl_restore_umask() {
    // Waits while another thread is between its set and restore; it then
    // finds nothing saved for itself.
    tvthread_mutex_lock(&g_umask_mutex);
    if (!g_umask_something_saved) pfm_assert_fail("something_saved", __FILE__, __LINE__);
    umask(g_umask_saved);
    g_umask_current = g_umask_saved;
    g_umask_something_saved = false;
    tvthread_mutex_unlock(&g_umask_mutex);
    tvthread_mutex_unlock(&g_umask_mutex);  // the level sysutl_set_umask kept
    // Runs after both levels are released, so a raise deferred during the swap can be delivered
    // without leaving the mutex held.
    pfm_test_raise(nullptr);
}

// ---- Other ----

int sysutl_fsync(int fd) { return fsync(fd); }

int sysutl_fsync_fptr(FILE* fp) {
    // Flushing first hands the stream's buffered bytes to the kernel; fsync alone would not write
    // them.
    int rc = fflush(fp);
    if (rc != 0) return rc;
    return sysutl_fsync(fileno(fp));
}

char* sysutl_platform_description(char* buf, size_t size) {
    struct nt_utsname info {};
    if (nt_uname(&info) != 0) {
        strutl_cpy_buf(buf, "UNKNOWN_HW_PLATFORM", size);
        return buf;
    }
    strutl_snprintf(buf, size, "%s %s (%s)", info.sysname, info.release, info.machine);
    return buf;
}

int sysutl_get_max_fds() { return -1; }

double uint64_to_double(uint64_t value) {
    // With the top bit set, the signed reading is 2^64 too low. For 2^63 the cast gives -2^63, and
    // adding 2^64 brings it back to 2^63.
    double d = static_cast<double>(static_cast<int64_t>(value));
    if (static_cast<int64_t>(value) < 0) d += 18446744073709551616.0;
    return d;
}
