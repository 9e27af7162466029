// The NT helper library's common ground: start-up, lock, run-once, per-thread
// heap, debug trace, platform detection, error mapping and environment.
#include "lib/nt/ntutil.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/debugout.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"

namespace {

// The library lock: a recursive critical section. It guards the library's
// caches and the environment.
std::recursive_mutex g_lib_lock;
// The environment has a lock of its own, taken last: the message layer reads
// variables under the message lock, and the library's caches print under the
// library lock, so sharing the library lock here would order the two both ways.
std::recursive_mutex g_env_lock;
// Lets nt_lib_start skip nt_once when the library is up. nt_lib_attach clears it along with the
// state of g_start_once; clearing only this flag would leave the next start with nothing to run.
std::atomic<bool> g_started{false};
nt_once_t g_start_once = NT_ONCE_INIT;

// Usable only while g_slot_allocated is true, since a pthread key has no value reserved for
// "none".
pthread_key_t g_thread_slot;
std::atomic<bool> g_slot_allocated{false};

constexpr size_t kTraceBuffer = 1024;
constexpr size_t kObjectPathMax = 2048;
// Stops links that lead to each other: with a pointing to b and b to a, the 41st expansion fails.
constexpr int kMaxLinkExpansions = 40;
constexpr size_t kSidTextMax = 100;

// A manual-reset event for the run-once control.
struct once_event {
    // Guards set. The flag is needed besides the condition variable, because a waiter that arrives
    // after the notification would otherwise sleep for good.
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
};

// Runs when a thread ends with a record in its slot. The slot has already been set to null by
// then, so nt_thread_detach only destroys the heap.
void thread_slot_destructor(void* value) { nt_thread_detach(static_cast<nt_thread_rec*>(value)); }

// Runs under nt_once, so it must not take the library lock: nt_lib_lock calls nt_lib_start, which
// would wait for this very routine. The library counts as started even when no slot could be had;
// nt_thread_record then answers null.
void start_routine() {
    if (!g_slot_allocated.load()) {
        if (pthread_key_create(&g_thread_slot, thread_slot_destructor) == 0)
            g_slot_allocated.store(true);
        else
            ntx_debug_trace("NT_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "TlsAlloc", "ntutil",
                            __LINE__, static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    }
    g_started.store(true);
}

unsigned self_tid() { return static_cast<unsigned>(GetCurrentThreadId()); }

// Forced and detected platforms, each computed once under the library lock.
int g_forced_platform = -1;
int g_platform = 0;

// Versions newer than those listed fall to the last NT case: 6.0 gives NT_PLATFORM_VISTA, while
// 6.1 and 10.0 both give NT_PLATFORM_WIN7. A failed query is treated as Win32s.
int platform_from_version() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(&info)) return NT_PLATFORM_WIN32S;
    switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s: return NT_PLATFORM_WIN32S;
    case VER_PLATFORM_WIN32_WINDOWS: return info.dwMinorVersion < 10 ? NT_PLATFORM_WIN95 : NT_PLATFORM_WIN98;
    case VER_PLATFORM_WIN32_NT:
        if (info.dwMajorVersion <= 3) return NT_PLATFORM_NT3;
        if (info.dwMajorVersion == 4) return NT_PLATFORM_NT4;
        if (info.dwMajorVersion == 5) return NT_PLATFORM_NT5;
        return info.dwMinorVersion == 0 && info.dwMajorVersion == 6 ? NT_PLATFORM_VISTA : NT_PLATFORM_WIN7;
    default: return NT_PLATFORM_WIN32S;
    }
}

// Folds ASCII letters only and does not depend on the locale, so names compare the same under any
// setting; other bytes stay as they are.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// "/a/./b/../c" -> "/a/c"; the path is absolute.
std::string normalize(const std::string& path) {
    // out holds the finished part without a trailing separator. For "/a/./b/../c" it grows to
    // "/a", skips ".", becomes "/a/b", is cut back to "/a" and ends as "/a/c".
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string_view part(path.data() + i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            size_t cut = out.rfind('/');
            // A ".." at the root finds nothing to remove and leaves out empty, so "/../x" gives
            // "/x".
            out.erase(cut == std::string::npos ? 0 : cut);
        } else {
            out += '/';
            out.append(part);
        }
        i = j;
    }
    return out.empty() ? "/" : out;
}

// Expands symbolic links prefix by prefix, as the object manager resolves
// link objects: a prefix that is neither a link nor a directory (a file, or
// nothing) ends the expansion, as does one we may not look at.
int expand_links(std::string& path) {
    int expansions = 0;
    // Starts behind the leading separator, so the first prefix is "/a" and not an empty string.
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string prefix = path.substr(0, end);
        struct stat st;
        // lstat looks at the link itself; stat would follow it and never report one. A prefix that
        // cannot be examined ends the expansion with the path as it stands, which is a success.
        if (lstat(prefix.c_str(), &st) != 0) return 0;
        if (S_ISLNK(st.st_mode)) {
            if (++expansions > kMaxLinkExpansions) {
                SetLastError(ERROR_CANT_RESOLVE_FILENAME);
                return -1;
            }
            char target[kObjectPathMax];
            ssize_t n = readlink(prefix.c_str(), target, sizeof(target));
            if (n < 0) {
                if (errno == EACCES) return 0;
                SetLastError(ERROR_PATH_NOT_FOUND);
                return -1;
            }
            // readlink cuts a long target without notice, so a completely filled buffer may be
            // incomplete and is refused. It also adds no terminator, hence the explicit length
            // below.
            if (static_cast<size_t>(n) >= sizeof(target)) {
                SetLastError(ERROR_BUFFER_OVERFLOW);
                return -1;
            }
            std::string resolved(target, static_cast<size_t>(n));
            if (resolved.empty() || resolved[0] != '/') {
                // Relative targets name a place beside the link.
                resolved = prefix.substr(0, prefix.rfind('/') + 1) + resolved;
            }
            // For "/a/l/x" with l pointing to "../t", the target becomes "/a/../t", the rest makes
            // it "/a/../t/x", and normalize gives "/t/x".
            resolved += path.substr(end);
            resolved = normalize(resolved);
            if (resolved.size() >= kObjectPathMax) {
                SetLastError(ERROR_BUFFER_OVERFLOW);
                return -1;
            }
            path = resolved;
            // The target may itself pass through links, so the walk begins again at the root.
            pos = 1;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return 0;
        pos = end + 1;
    }
    return 0;
}

}  // namespace

int nt_lib_start() {
    if (!g_started.load()) nt_once(&g_start_once, start_routine);
    return 0;
}

// The lock is recursive, so a holder may call other functions that take it; each call needs its
// own nt_lib_unlock. Code that holds the environment lock must not call this, because the library
// lock comes first in the order.
void nt_lib_lock() {
    nt_lib_start();
    g_lib_lock.lock();
}

void nt_lib_unlock() { g_lib_lock.unlock(); }

int nt_once(nt_once_t* control, void (*routine)()) {
    // The state goes from 0 (not run) to 1 (running) to 2 (done). The acquire load pairs with the
    // release store of 2, so a caller that returns here sees what the routine wrote.
    if (control->state.load(std::memory_order_acquire) == 2) return 0;
    long expected = 0;
    // Only one thread turns 0 into 1 and runs the routine. The others get the state they met in
    // expected. The routine must not call nt_once on the same control, or it would wait for
    // itself.
    if (control->state.compare_exchange_strong(expected, 1)) {
        auto* event = new once_event;
        control->event.store(event, std::memory_order_release);
        routine();
        {
            // The flag is set under the mutex, so a waiter cannot miss the notification between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> lock(event->mutex);
            event->set = true;
        }
        event->cv.notify_all();
        control->state.store(2, std::memory_order_release);
        return 0;
    }
    if (expected == 2) return 0;
    // Running elsewhere: wait for the event to exist, then for it to be set.
    void* ev;
    // The winner claims the state before it stores the event, so for a short time there is nothing
    // to wait on; this loop bridges that gap.
    while ((ev = control->event.load(std::memory_order_acquire)) == nullptr)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto* event = static_cast<once_event*>(ev);
    std::unique_lock<std::mutex> lock(event->mutex);
    event->cv.wait(lock, [event] { return event->set; });
    return 0;
}

// The reasons are those of a Windows library entry point: 1 for process attach, 0 for process
// detach, 3 for thread detach. Any other reason is ignored, and the answer is 1 in each case.
int nt_lib_attach(void*, unsigned long reason) {
    switch (reason) {
    case 1: nt_lib_start(); break;
    case 0:
        // exchange lets only one caller delete the key, and the flag is already false by the time
        // the key becomes invalid.
        if (g_slot_allocated.exchange(false)) pthread_key_delete(g_thread_slot);
        g_started.store(false);
        g_start_once.state.store(0);
        break;
    case 3:
        if (g_slot_allocated.load()) {
            if (auto* rec = static_cast<nt_thread_rec*>(pthread_getspecific(g_thread_slot))) nt_thread_detach(rec);
        }
        break;
    default: break;
    }
    return 1;
}

nt_thread_rec* nt_thread_record() {
    nt_lib_start();
    if (!g_slot_allocated.load()) return nullptr;
    if (auto* rec = static_cast<nt_thread_rec*>(pthread_getspecific(g_thread_slot))) return rec;
    // Each thread has a heap of its own, made without serialization, so a record and the blocks
    // taken from it may be used only by their own thread.
    HANDLE heap = HeapCreate(HEAP_NO_SERIALIZE, 4096, 0);
    if (heap == nullptr) {
        ntx_debug_trace("NT_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "HeapCreate", "ntutil", __LINE__,
                        static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    auto* rec = static_cast<nt_thread_rec*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(nt_thread_rec)));
    if (rec == nullptr) {
        ntx_debug_trace("NT_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "HeapAlloc", "ntutil", __LINE__,
                        static_cast<unsigned>(GetLastError()));
        HeapDestroy(heap);
        return nullptr;
    }
    rec->heap = heap;
    // If the slot cannot be set, the next call could not find the record, so the heap is destroyed
    // at once, and the record with it.
    if (pthread_setspecific(g_thread_slot, rec) != 0) {
        HeapDestroy(heap);
        return nullptr;
    }
    return rec;
}

void* nt_thread_alloc(nt_thread_rec* record, size_t size) {
    if (record == nullptr) return nullptr;
    // The memory comes zeroed. Blocks that are not freed one by one go when nt_thread_detach
    // destroys the heap.
    return HeapAlloc(record->heap, HEAP_ZERO_MEMORY, size);
}

void nt_thread_free(nt_thread_rec* record, void* ptr) {
    if (record == nullptr || ptr == nullptr) return;
    HeapFree(record->heap, 0, ptr);
}

void nt_thread_detach(nt_thread_rec* record) {
    if (record == nullptr) return;
    // The slot is cleared before the heap goes, so that neither a later nt_thread_record nor the
    // slot's destructor meets a pointer to destroyed memory.
    if (g_slot_allocated.load() && pthread_getspecific(g_thread_slot) == record)
        pthread_setspecific(g_thread_slot, nullptr);
    HeapDestroy(record->heap);  // the record lives in the heap too
}

void ntx_debug_trace(const char* format, ...) {
    char buf[kTraceBuffer];
    int n = snprintf(buf, sizeof(buf), "RuVaviR(pid: %u, tid: %u) ", static_cast<unsigned>(getpid()), self_tid());
    size_t used = n < 0 ? 0 : static_cast<size_t>(n);
    // The message is cut to what the prefix leaves of the 1024 bytes; when nothing is left, only
    // the prefix is printed.
    if (used < sizeof(buf) - 1) {
        va_list args;
        va_start(args, format);
        vsnprintf(buf + used, sizeof(buf) - used, format, args);
        va_end(args);
    }
    buf[sizeof(buf) - 1] = '\0';
    OutputDebugStringA(buf);
}

void nt_trace_failure(const char* module, const char* call, unsigned long status, int line) {
    ntx_debug_trace("NT_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", call, module, line,
                    static_cast<unsigned>(status));
}

void nt_qualify_account_name(size_t size, const char* name, char* buffer, const char* domain) {
    if (buffer == nullptr || size == 0) return;
    if (name == nullptr) name = "";
    // A name that already has a backslash is taken as qualified. Domain "D" and name "bob" give
    // "D\bob", while "E\bob" stays as it is. If the joined form does not fit, the name alone is
    // written, cut if need be.
    if (strchr(name, '\\') == nullptr && domain != nullptr && domain[0] != '\0') {
        int n = snprintf(buffer, size, "%s\\%s", domain, name);
        if (n >= 0 && static_cast<size_t>(n) < size) return;
    }
    snprintf(buffer, size, "%s", name);
}

const char* nt_account_type_name(int type) {
    static const char* const names[] = {
        "User",    "Group",   "Domain",   "Alias",          "Well known group", "Deleted account",
        "Invalid", "Unknown", "Computer", "Integrity level"};
    // Types count from 1, as in SID_NAME_USE: 1 gives "User" and 10 "Integrity level".
    if (type < 1 || type > 10) return nullptr;
    return names[type - 1];
}

int nt_is_group_sid(PSID sid) {
    char name[257];
    char domain[130];
    DWORD name_size = sizeof(name);
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use;
    // A SID that cannot be looked up, or whose names do not fit these buffers, counts as no group.
    if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return 0;
    return use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup;
}

int nt_str_to_sid(const char* text, PSID* sid) {
    if (text == nullptr || sid == nullptr) return -1;
    std::string copy(text, strnlen(text, kSidTextMax));
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t dash = copy.find('-', start);
        fields.push_back(copy.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // S, revision, authority, then the sub-authorities.
    if (fields.size() < 3 || fields.size() > 3 + 8) return -1;
    unsigned long values[2 + 8];
    for (size_t i = 1; i < fields.size(); ++i) {
        const char* f = fields[i].c_str();
        // strtoul would accept leading blanks and signs and turn "-1" into a huge number, so these
        // are refused beforehand.
        if (f[0] == '\0' || f[0] == '-' || f[0] == '+' || isspace(static_cast<unsigned char>(f[0]))) return -1;
        char* end = nullptr;
        errno = 0;
        // Base 0 also reads a 0x prefix as hexadecimal and a leading 0 as octal, so "0x20" is 32
        // and "010" is 8.
        unsigned long v = strtoul(f, &end, 0);
        if (*end != '\0' || errno == ERANGE || v > 0xFFFFFFFFul) return -1;
        values[i - 1] = v;
    }
    // Only revision 1 is known, and the authority must fit the last of the six authority bytes.
    if (values[0] != 1 || values[1] >= 256) return -1;
    SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, static_cast<uint8_t>(values[1])}};
    DWORD subs[8] = {};
    uint8_t count = static_cast<uint8_t>(fields.size() - 3);
    for (uint8_t i = 0; i < count; ++i) subs[i] = static_cast<DWORD>(values[2 + i]);
    if (!AllocateAndInitializeSid(&authority, count, subs[0], subs[1], subs[2], subs[3], subs[4], subs[5], subs[6],
                                  subs[7], sid))
        return -1;
    return 0;
}

int nt_is_integrity_label_sid(PSID sid) {
    static const SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
    if (!IsValidSid(sid)) return 0;
    // Compares the six authority bytes only, so S-1-16-8192 and S-1-16-12288 both match, whatever
    // their level.
    return memcmp(GetSidIdentifierAuthority(sid)->Value, label.Value, sizeof(label.Value)) == 0;
}

PSID nt_sid_append_rid(PSID sid, unsigned long rid) {
    if (!IsValidSid(sid)) return nullptr;
    // The count must be below the maximum before one is added. The result is a new block from
    // malloc, which the caller frees; the SID passed in is not changed.
    uint8_t count = *GetSidSubAuthorityCount(sid);
    if (count >= SID_MAX_SUB_AUTHORITIES) return nullptr;
    DWORD length = GetLengthSid(sid);
    PSID copy = malloc(GetSidLengthRequired(static_cast<uint8_t>(count + 1)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, sid, length);
    *GetSidSubAuthorityCount(copy) = static_cast<uint8_t>(count + 1);
    DWORD value = static_cast<DWORD>(rid);
    // Sub-authorities sit at the end of a SID, so the new one goes right behind the old bytes.
    // With four of them the SID is 8 + 16 = 24 bytes long; the value is written at offset 24, and
    // the copy has 28.
    memcpy(static_cast<uint8_t*>(copy) + length, &value, sizeof(value));
    return copy;
}

int nt_get_forced_platform() {
    nt_lib_start();
    std::lock_guard<std::recursive_mutex> guard(g_lib_lock);
    // -1 means not read yet, 0 that nothing is forced. The variable is read once, so later changes
    // to it have no effect, and an unknown word counts as none. A value cut to 15 characters
    // cannot match, as each word is shorter.
    if (g_forced_platform < 0) {
        static const struct {
            const char* word;
            int platform;
        } words[] = {{"nt3", NT_PLATFORM_NT3},     {"nt4", NT_PLATFORM_NT4},      {"nt5", NT_PLATFORM_NT5},
                     {"vista", NT_PLATFORM_VISTA}, {"win7", NT_PLATFORM_WIN7},    {"win95", NT_PLATFORM_WIN95},
                     {"win98", NT_PLATFORM_WIN98}, {"win32s", NT_PLATFORM_WIN32S}};
        char value[16];
        int forced = 0;
        if (nt_getenv("ORVEL_FORCE_PLATFORM", value, sizeof(value), nullptr) != nullptr)
            for (const auto& w : words)
                if (nt_strcasecmp(value, w.word) == 0) forced = w.platform;
        g_forced_platform = forced;
    }
    return g_forced_platform;
}

int nt_get_platform() {
    int forced = nt_get_forced_platform();
    // A forced platform wins over the detected one, and the system's version is then not asked
    // for.
    if (forced != 0) return forced;
    std::lock_guard<std::recursive_mutex> guard(g_lib_lock);
    if (g_platform == 0) g_platform = platform_from_version();
    return g_platform;
}

int nt_platform_family() {
    int platform = nt_get_platform();
    // The platform values are bits, so one mask covers a whole family.
    if (platform & NT_PLATFORM_ANY_NT) return 2;
    if (platform & NT_PLATFORM_WIN95_FAMILY) return 1;
    return 0;
}

int nt_dos_to_errno(unsigned long code) { return dos_code_to_errno(static_cast<DWORD>(code)); }

int nt_strcasecmp(const char* a, const char* b) {
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    const auto* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q) {
        int d = fold(*p) - fold(*q);
        // When the difference is 0 and *p is the terminator, *q is the terminator too, so testing
        // one string is enough.
        if (d != 0 || *p == '\0') return d;
    }
}

int nt_strncasecmp(const char* a, const char* b, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    const auto* q = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        int d = fold(p[i]) - fold(q[i]);
        // Stops at a common terminator, so nothing behind the end of the shorter string is read;
        // with n 0 the strings count as equal.
        if (d != 0 || p[i] == '\0') return d;
    }
    return 0;
}

void nt_env_lock() { g_env_lock.lock(); }

void nt_env_unlock() { g_env_lock.unlock(); }

char* nt_getenv(const char* name, char* buf, size_t size, size_t* out_len) {
    nt_env_lock();
    // The pointer from getenv can become invalid when the variable is changed, so the value is
    // copied out before the lock is released. This covers only changes made through nt_putenv or
    // under nt_env_lock.
    const char* value = name ? getenv(name) : nullptr;
    char* result = nullptr;
    if (value == nullptr) {
        if (out_len) *out_len = 0;
    } else {
        size_t len = strlen(value);
        if (buf != nullptr && size > 0) {
            size_t n = len < size - 1 ? len : size - 1;
            memcpy(buf, value, n);
            buf[n] = '\0';
            result = buf;
        }
        // Reports the full size with the terminator, even when the copy was cut: "nt4" into 3
        // bytes stores "nt" and reports 4. A size above the buffer's tells the caller to try again
        // with more room.
        if (out_len) *out_len = len + 1;
    }
    nt_env_unlock();
    return result;
}

int nt_putenv(const char* assignment) {
    const char* eq = assignment ? strchr(assignment, '=') : nullptr;
    if (eq == nullptr || eq == assignment) {
        errno = EINVAL;
        return -1;
    }
    std::string name(assignment, static_cast<size_t>(eq - assignment));
    nt_env_lock();
    // An empty value removes the variable, so "A=" unsets A. Only the first "=" divides, so
    // "A=b=c" sets A to "b=c". setenv copies the text, and the caller keeps its string.
    int rc = eq[1] == '\0' ? unsetenv(name.c_str()) : setenv(name.c_str(), eq + 1, 1);
    nt_env_unlock();
    return rc == 0 ? 0 : -1;
}

int nt_get_object_pname(const char* path, int expand, char* buffer, size_t size) {
    if (path == nullptr || path[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        ntx_debug_trace("NTX_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "nt_get_wide_path", "ntutil",
                        __LINE__, static_cast<unsigned>(GetLastError()));
        return -1;
    }
    std::string full;
    if (path[0] != '/') {
        char cwd[kObjectPathMax];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            SetLastError(errno == ERANGE ? ERROR_BUFFER_OVERFLOW : ERROR_PATH_NOT_FOUND);
            ntx_debug_trace("NTX_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "nt_get_wide_path", "ntutil",
                            __LINE__, static_cast<unsigned>(GetLastError()));
            return -1;
        }
        full = std::string(cwd) + "/" + path;
    } else {
        full = path;
    }
    // Dots are resolved as text before any link is looked at, so ".." removes the component
    // written before it, even if that one is a link.
    full = normalize(full);
    if (full.size() >= kObjectPathMax) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return -1;
    }
    if (expand && expand_links(full) != 0) return -1;
    // The terminator needs room too: "/ab" has three characters and takes a size of at least 4. A
    // path that does not fit is refused and not cut.
    if (buffer == nullptr || full.size() >= size) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        ntx_debug_trace("NTX_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n", "nt_get_thin_path", "ntutil",
                        __LINE__, static_cast<unsigned>(GetLastError()));
        return -1;
    }
    memcpy(buffer, full.c_str(), full.size() + 1);
    return 0;
}

// ---- The product's host-data directory ----

namespace {

// Installed by a static initializer of a library above, which may run
// before this file's: constinit, so that no later construction clears it.
constinit std::atomic<nt_hostdata_dir_proc_t> g_hostdata_dir{nullptr};
constinit std::atomic<nt_hostdata_dir_proc_t> g_product_dir{nullptr};

}  // namespace

// The release store pairs with the acquire load in nt_hostdata_dir, so a thread that sees the
// function also sees what was set up before it was installed.
void nt_set_hostdata_dir_proc(nt_hostdata_dir_proc_t proc) { g_hostdata_dir.store(proc, std::memory_order_release); }

char* nt_hostdata_dir(char* buf, const char* name1, const char* name2) {
    // Loaded once into a local, so the function tested is the one called. Null means that no
    // function is installed or that it gave no path. No buffer size is passed on, so the caller
    // must supply the room the function expects.
    nt_hostdata_dir_proc_t proc = g_hostdata_dir.load(std::memory_order_acquire);
    return proc != nullptr ? proc(buf, name1, name2) : nullptr;
}

void nt_set_product_dir_proc(nt_hostdata_dir_proc_t proc) { g_product_dir.store(proc, std::memory_order_release); }

char* nt_product_dir(char* buf, const char* name1, const char* name2) {
    nt_hostdata_dir_proc_t proc = g_product_dir.load(std::memory_order_acquire);
    return proc != nullptr ? proc(buf, name1, name2) : nullptr;
}
