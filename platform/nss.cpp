/*
 * Finds user and group records through the reentrant getpw and getgr calls. The four public
 * functions differ only in the call they wrap; look_up owns the retry loop and the errno
 * convention. The record's pointers lead into the caller's storage vector, so they hold only until
 * that object is used for another look-up or destroyed.
 */
#include "platform/nss.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform_test_slots.h"

constinit std::atomic<size_t> platform_test_slots::nss_first_buffer{0};

namespace {

// Past this a record is taken as a failing database rather than grown for.
constexpr size_t kMaxBuffer = size_t{64} << 20;

// A forced size lets the growing loop be exercised with a tiny buffer. sysconf gives -1 when it
// has no hint, and 16384 is used then.
size_t first_size(int hint_name) {
    const size_t forced = platform_test_slots::nss_first_buffer.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    const long hint = sysconf(hint_name);
    return hint > 0 ? static_cast<size_t>(hint) : 16384;
}

// Runs one reentrant look-up, doubling the buffer while it answers ERANGE.
template <typename Record, typename Call>
bool look_up(std::vector<char>& storage, int hint_name, Record* record, Call call) {
    storage.resize(first_size(hint_name));
    for (;;) {
        Record* found = nullptr;
        const int rc = call(record, storage.data(), storage.size(), &found);
        // From 16384 bytes, twelve doublings reach the 64 MiB bound. ERANGE at that size is no
        // longer retried and is reported as a failure below.
        if (rc == ERANGE && storage.size() < kMaxBuffer) {
            storage.resize(storage.size() * 2);
            continue;
        }
        // The reentrant calls return their error instead of promising it in errno, so it is copied
        // there for the caller.
        if (rc != 0) {
            errno = rc;
            return false;
        }
        // A zero errno is what tells "no such account" from a failed look-up, so any value left
        // from earlier must be cleared.
        errno = 0;
        return found != nullptr;
    }
}

}  // namespace

bool nss_user_by_id(uid_t uid, nss_user* out) {
    return look_up(
        out->storage, _SC_GETPW_R_SIZE_MAX, &out->pw,
        [uid](passwd* pw, char* buf, size_t size, passwd** found) { return getpwuid_r(uid, pw, buf, size, found); });
}

bool nss_user_by_name(const char* name, nss_user* out) {
    if (name == nullptr) {
        errno = 0;
        return false;
    }
    return look_up(
        out->storage, _SC_GETPW_R_SIZE_MAX, &out->pw,
        [name](passwd* pw, char* buf, size_t size, passwd** found) { return getpwnam_r(name, pw, buf, size, found); });
}

bool nss_group_by_id(gid_t gid, nss_group* out) {
    return look_up(
        out->storage, _SC_GETGR_R_SIZE_MAX, &out->gr,
        [gid](group* gr, char* buf, size_t size, group** found) { return getgrgid_r(gid, gr, buf, size, found); });
}

bool nss_group_by_name(const char* name, nss_group* out) {
    if (name == nullptr) {
        errno = 0;
        return false;
    }
    return look_up(
        out->storage, _SC_GETGR_R_SIZE_MAX, &out->gr,
        [name](group* gr, char* buf, size_t size, group** found) { return getgrnam_r(name, gr, buf, size, found); });
}
