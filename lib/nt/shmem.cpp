// The shared memory area: a file mapped by every process of the product on
// the machine, a directory of up to 24 sub-areas, and the area mutex.
//
// Here the named mapping is its backing file and the named mutex the lock
// file "<backing file>.lock" (platform/filemap.h); the Windows names of both
// are kept for the report and the messages.
#include "lib/nt/shmem.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "lib/nt/ntacct.h"
#include "lib/nt/ntregy.h"
#include "lib/nt/ntsysutl.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/ntx.h"
#include "lib/nt/shmem_test_slots.h"
#include "platform/filemap.h"
#include "platform/ownplace.h"

// Header layout.
namespace {

constexpr uint32_t kAreaMagic1 = 0x68735654;  // "TVsh"
constexpr uint32_t kAreaMagic2 = 0x326d656d;  // "mem2"
constexpr uint32_t kVersion = 3;
constexpr size_t kOffAreaMagic1 = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffUpdateTime = 8;
constexpr size_t kOffMaxSubareas = 16;
constexpr size_t kOffCount = 20;
constexpr size_t kOffDirectory = 24;
constexpr size_t kEntrySize = 24;
constexpr size_t kOffTotalLength = 600;
constexpr size_t kOffFirstFree = 604;
constexpr size_t kOffAreaMagic2 = 608;
constexpr size_t kOffZero = 612;
static_assert(kOffDirectory + SHMEM_MAX_SUBAREAS * kEntrySize == kOffTotalLength);
static_assert(kOffZero + 4 == SHMEM_HEADER_SIZE);

constexpr uint32_t kMinConfiguredSize = 0x300001;
constexpr uint32_t kMaxConfiguredSize = 0x3fffffff;
constexpr size_t kPathLimit = 260;
constexpr size_t kSidTextLimit = 100;

constexpr const char* kAreaName = "TVshmemV3_area";
constexpr const char* kMutexName = "TVshmemV3_mutex";
constexpr const char* kGlobalPrefix = "Global\\";
constexpr const char* kFileName = "TVshmemV3";

}  // namespace

constinit std::atomic<uint32_t> shmem_test_slots::lock_timeout_ms{shmem_test_slots::default_lock_timeout_ms};

struct shmem_area_t {
    bool setup = false;
    std::atomic<bool> open{false};
    bool readonly = false;
    uint32_t total_length = 0;
    uint32_t max_subareas = SHMEM_MAX_SUBAREAS;
    std::string mapping_name;  // the Windows names, for the report and messages
    std::string mutex_name;
    std::string file_path;
    bool user_only = false;  // a private area: its files are the user's alone
    HANDLE mapping = nullptr;
    HANDLE mutex = nullptr;
    uint8_t* view = nullptr;
    size_t view_length = 0;
};

struct shmem_subarea_t {
    shmem_area_t* area;
    uint32_t index;
};

namespace {

shmem_area_t g_global_area;
shmem_area_t g_private_area;

// Header fields. Several threads of a process read the header while one of
// them changes it under the area mutex, so every field goes through an
// atomic reference; the count is published last, with release order, after
// the directory entry it covers.
uint32_t load32(const shmem_area_t* a, size_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(a->view + offset)).load(std::memory_order_acquire);
}

void store32(shmem_area_t* a, size_t offset, uint32_t value) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(a->view + offset)).store(value, std::memory_order_release);
}

int64_t load_time(const shmem_area_t* a) {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(a->view + kOffUpdateTime))
        .load(std::memory_order_relaxed);
}

// The time stamps are written without the mutex.
void stamp_time(shmem_area_t* a) {
    std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(a->view + kOffUpdateTime))
        .store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
}

// Magics, version, maximum and total length as this process expects them,
// and a count and first free offset that stay inside the directory and the
// area (a damaged or foreign file must not send us past the mapping).
bool header_valid(const shmem_area_t* a) {
    if (a->view == nullptr || a->view_length < a->total_length) return false;
    if (load32(a, kOffAreaMagic1) != kAreaMagic1 || load32(a, kOffAreaMagic2) != kAreaMagic2) return false;
    if (load32(a, kOffVersion) != kVersion || load32(a, kOffMaxSubareas) != SHMEM_MAX_SUBAREAS) return false;
    if (load32(a, kOffTotalLength) != a->total_length) return false;
    uint32_t first_free = load32(a, kOffFirstFree);
    return load32(a, kOffCount) <= SHMEM_MAX_SUBAREAS && first_free >= SHMEM_HEADER_SIZE &&
           first_free <= a->total_length;
}

struct dir_entry {
    GUID uuid;
    uint32_t offset;
    uint32_t size;
};

dir_entry read_entry(const shmem_area_t* a, uint32_t index) {
    dir_entry e;
    const uint8_t* p = a->view + kOffDirectory + index * kEntrySize;
    memcpy(&e.uuid, p, sizeof(e.uuid));
    e.offset = load32(a, kOffDirectory + index * kEntrySize + 16);
    e.size = load32(a, kOffDirectory + index * kEntrySize + 20);
    return e;
}

// A directory entry is used only when it lies wholly inside the area, after
// the header, on an 8-byte boundary.
bool entry_inside(const shmem_area_t* a, const dir_entry& e) {
    return e.offset >= SHMEM_HEADER_SIZE && e.offset % 8 == 0 && e.offset <= a->total_length &&
           e.size <= a->total_length - e.offset;
}

// The entry of a valid index of an open area with a valid header, else null.
bool usable_entry(const shmem_area_t* a, uint32_t index, dir_entry* e) {
    if (a == nullptr || !a->open.load() || !header_valid(a) || index >= load32(a, kOffCount)) return false;
    *e = read_entry(a, index);
    return entry_inside(a, *e);
}

std::string uuid_text(const GUID& u) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%08X.%04X%04X.%02X%02X.%02X:%02X:%02X:%02X:%02X:%02X", u.Data1, u.Data2, u.Data3,
             u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
    return buf;
}

// When the machine started, in seconds since 1970.
int64_t boot_time() {
    if (FILE* f = fopen("/proc/stat", "re")) {
        char line[256];
        long long btime = -1;
        while (fgets(line, sizeof(line), f) != nullptr)
            if (sscanf(line, "btime %lld", &btime) == 1) break;
        fclose(f);
        if (btime >= 0) return btime;
    }
    struct sysinfo info;
    if (sysinfo(&info) == 0) return static_cast<int64_t>(time(nullptr)) - info.uptime;
    return 0;
}

uint32_t configured_area_size() {
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    if (ntregy_get_param(NTREGY_PARAM_SHMEM_TOTAL_AREA_SIZE, &size, &value, nullptr) == 0 && size == sizeof(value) &&
        value >= kMinConfiguredSize && value <= kMaxConfiguredSize)
        return value;
    return SHMEM_DEFAULT_AREA_SIZE;
}

// The process user's SID text (the token is built from the effective uid);
// empty when it cannot be had.
std::string process_user_sid_text() {
    PSID sid = nullptr;
    if (ntx_uid_to_sid(static_cast<uint32_t>(geteuid()), &sid) != 0) return {};
    char text[kSidTextLimit + 1];
    std::string result;
    if (ntx_sid_to_string(sid, text, sizeof(text)) != nullptr) result = text;
    FreeSid(sid);
    return result;
}

// The process runs in the local system's logon session (logon id 999):
// here, as root. Stands in for the token's logon identifier.
bool process_is_local_system() { return geteuid() == 0; }

// The privilege to create global objects, which administrators and services
// hold: here, root. It only changes the names of the private area.
bool has_create_global_privilege() { return geteuid() == 0; }

// The product group's id, or -1 when the group does not exist here. Looked
// up directly: the cached lookup keeps its answers in this very area.
int64_t product_group_id() {
    const char* name = nt_get_product_group_name();
    uint8_t sid[POSIX_SID_SIZE];
    DWORD sid_size = sizeof(sid);
    char domain[NT_ACCOUNT_NAME_SIZE];
    DWORD domain_size = sizeof(domain);
    SID_NAME_USE use;
    if (LookupGroupNameA(nullptr, name, sid, &sid_size, domain, &domain_size, &use)) return ntx_sid_to_gid(sid);
    PSID parsed = nullptr;
    int64_t gid = -1;
    if (strncmp(name, "S-", 2) == 0 && nt_str_to_sid(name, &parsed) == 0) gid = ntx_sid_to_gid(parsed);
    if (parsed != nullptr) FreeSid(parsed);
    return gid;
}

// The area's file, mapping and mutex belong to the process user and, where
// the product group exists, to that group; never to everyone. (The area of
// the whole machine, which the Windows product leaves open to all, is thus
// shared only by the product group's members.) A private area is its user's
// alone: the group's members may write the host's cache directory, not it.
OBJECT_SECURITY area_security(const shmem_area_t* a) {
    int64_t group = a->user_only ? -1 : product_group_id();
    if (group >= 0) return OBJECT_SECURITY{0660, group};
    return OBJECT_SECURITY{0600, -1};
}

// False, with a message naming the file, when a private area's object was
// not the user's own or others may write it: another member of the product
// group could have made it first, and would feed the user's account caches.
bool user_only_object(const shmem_area_t* a, HANDLE object, const std::string& path) {
    if (!a->user_only) return true;
    struct stat st {};
    std::string why = "its owner cannot be read";
    if (platform_object_stat(object, &st) && place_check_stat(st, k_place_own_file, &why) == 0) return true;
    fprintf(stderr, "Internal error: \"%s\" is not used: %s.\n", path.c_str(), why.c_str());
    return false;
}

void close_area(shmem_area_t* a) {
    if (a->view != nullptr) UnmapViewOfFile(a->view);
    a->view = nullptr;
    a->view_length = 0;
    if (a->mapping != nullptr) CloseHandle(a->mapping);
    a->mapping = nullptr;
    if (a->mutex != nullptr) CloseHandle(a->mutex);
    a->mutex = nullptr;
}

bool lock_area(shmem_area_t* a) {
    DWORD timeout = shmem_test_slots::lock_timeout_ms.load();
    DWORD rc = WaitForSingleObject(a->mutex, timeout == 0 ? shmem_test_slots::default_lock_timeout_ms : timeout);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) return true;
    if (rc == WAIT_TIMEOUT)
        fprintf(stderr,
                "Internal error: shmem_win32_lock_area_mutex(%s) timed out waiting for mutex.\n"
                "Reboot if this problem persists.\n",
                a->mutex_name.c_str());
    return false;
}

void integrity_failure(const shmem_area_t* a) {
    fprintf(stderr, "Internal error: Data integrity check failed on \"%s\".\n", a->file_path.c_str());
}

bool map_view(shmem_area_t* a, DWORD access) {
    a->view = static_cast<uint8_t*>(MapViewOfFile(a->mapping, access, 0, 0, a->total_length));
    a->view_length = a->view != nullptr ? a->total_length : 0;
    return a->view != nullptr;
}

void initialise(shmem_area_t* a) {
    memset(a->view, 0, a->total_length);
    store32(a, kOffVersion, kVersion);
    store32(a, kOffMaxSubareas, SHMEM_MAX_SUBAREAS);
    store32(a, kOffCount, 0);
    store32(a, kOffTotalLength, a->total_length);
    store32(a, kOffFirstFree, SHMEM_HEADER_SIZE);
    store32(a, kOffAreaMagic2, kAreaMagic2);
    store32(a, kOffZero, 0);
    stamp_time(a);
    store32(a, kOffAreaMagic1, kAreaMagic1);
    FlushViewOfFile(a->view, 0);
}

bool open_writable(shmem_area_t* a) {
    OBJECT_SECURITY security = area_security(a);
    const std::string mutex_path = a->file_path + ".lock";
    a->mutex = CreateMutexA(&security, 1, mutex_path.c_str());
    if (a->mutex == nullptr) return false;
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!user_only_object(a, a->mutex, mutex_path)) {
        if (!existed) ReleaseMutex(a->mutex);
        close_area(a);
        return false;
    }
    if (existed) {
        if (!lock_area(a)) {
            close_area(a);
            return false;
        }
        a->mapping = OpenFileMappingA(FILE_MAP_WRITE, 0, a->file_path.c_str());
        if (a->mapping != nullptr && !user_only_object(a, a->mapping, a->file_path)) {
            ReleaseMutex(a->mutex);
            close_area(a);
            return false;
        }
        if (a->mapping != nullptr) {
            if (!map_view(a, FILE_MAP_WRITE) || !header_valid(a)) {
                integrity_failure(a);
                ReleaseMutex(a->mutex);
                close_area(a);
                return false;
            }
            ReleaseMutex(a->mutex);
            return true;
        }
    }
    // No process has the area mapped: open its file, keeping what it holds
    // when it was written since the machine started.
    HANDLE file = CreateFileA(a->file_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &security, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    bool is_new = ok && GetLastError() != ERROR_ALREADY_EXISTS;
    if (ok && !user_only_object(a, file, a->file_path)) {
        CloseHandle(file);
        ok = false;
    }
    if (ok) {
        a->mapping =
            CreateFileMappingA(file, &security, PAGE_READWRITE | SEC_COMMIT, 0, a->total_length, a->file_path.c_str());
        ok = a->mapping != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
        CloseHandle(file);
    }
    ok = ok && map_view(a, FILE_MAP_WRITE);
    if (ok && (is_new || !header_valid(a) || load_time(a) <= boot_time())) initialise(a);
    ReleaseMutex(a->mutex);
    if (!ok) close_area(a);
    return ok;
}

bool open_readonly(shmem_area_t* a) {
    HANDLE file = CreateFileA(a->file_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    bool big_enough = low != 0xFFFFFFFFu && ((static_cast<uint64_t>(high) << 32) | low) >= a->total_length;
    if (big_enough) a->mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    if (a->mapping == nullptr || !map_view(a, FILE_MAP_READ) || !header_valid(a)) {
        integrity_failure(a);
        close_area(a);
        return false;
    }
    return true;
}

// Chooses the names of the area record; false when the backing file's path
// cannot be used.
bool choose_names(shmem_area_t* a, bool global, const char* debug_file) {
    if (debug_file != nullptr) {
        a->readonly = true;
        a->user_only = false;
        a->mapping_name.clear();
        a->mutex_name.clear();
        a->file_path = debug_file;
        return a->file_path.size() < kPathLimit;
    }
    a->readonly = false;
    a->user_only = !global;
    // Without host data (a program without the base library) there is no area.
    char dir[NT_HOSTDATA_BUF_SIZE];
    if (nt_hostdata_dir(dir, "cache", kFileName) == nullptr) return false;
    std::string file = dir;
    std::string prefix = nt_is_terminal_services() ? kGlobalPrefix : "";
    std::string suffix;
    if (!global) {
        std::string sid = process_user_sid_text();
        if (sid.empty()) return false;
        suffix = "." + sid;
        if (!has_create_global_privilege()) prefix.clear();
    }
    a->mapping_name = prefix + kAreaName + suffix;
    a->mutex_name = prefix + kMutexName + suffix;
    a->file_path = file + suffix;
    if (a->file_path.size() >= kPathLimit) return false;
    struct stat st;
    return !(stat(a->file_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

bool writable_open(const shmem_area_t* a) { return a != nullptr && a->open.load() && !a->readonly; }

}  // namespace

int shmem_create_area(void*, int global, shmem_area_t** area) {
    nt_lock_guard guard;
    const bool use_global = global != 0 || process_is_local_system();
    shmem_area_t* a = use_global ? &g_global_area : &g_private_area;
    if (!a->setup) {
        // Set up before anything else: what the opening calls may not come
        // back here and start a second opening.
        a->setup = true;
        a->total_length = configured_area_size() + SHMEM_HEADER_SIZE;
        a->max_subareas = SHMEM_MAX_SUBAREAS;
        char debug_file[kPathLimit + 1];
        bool debug = nt_getenv("ORVEL_DEBUG_SHMEM_FILE", debug_file, sizeof(debug_file), nullptr) != nullptr &&
                     debug_file[0] != '\0';
        if (choose_names(a, use_global, debug ? debug_file : nullptr)) {
            if (debug) fprintf(stderr, "Debug Shmem File: %s\n\n", a->file_path.c_str());
            if (debug ? open_readonly(a) : open_writable(a)) a->open.store(true);
        }
    }
    // The record is handed out even when it is closed, so that the caller
    // can free it and have the next call try again.
    if (area != nullptr) *area = a;
    return a->open.load() ? 1 : 0;
}

int shmem_free_area(shmem_area_t* area) {
    if (area == nullptr) return 0;
    nt_lock_guard guard;
    bool was_open = area->open.exchange(false);
    close_area(area);
    area->setup = false;
    return was_open ? 1 : 0;
}

int shmem_commit_area(shmem_area_t* area) {
    if (!writable_open(area) || !header_valid(area)) return 0;
    stamp_time(area);
    return FlushViewOfFile(area->view, 0) ? 1 : 0;
}

int shmem_is_area_readonly(shmem_area_t* area) {
    if (area == nullptr || !area->open.load()) return 1;
    return area->readonly ? 1 : 0;
}

int shmem_lock_area_mutex(shmem_area_t* area) {
    if (area == nullptr || !area->open.load()) return 0;
    if (area->readonly) return 1;
    return lock_area(area) ? 1 : 0;
}

int shmem_unlock_area_mutex(shmem_area_t* area) {
    if (area == nullptr || !area->open.load()) return 0;
    if (area->readonly) return 1;
    return ReleaseMutex(area->mutex) ? 1 : 0;
}

int shmem_create_subarea(shmem_area_t* area, size_t size, const GUID* uuid, shmem_subarea_t** handle) {
    if (uuid == nullptr || handle == nullptr) return 0;
    if (area == nullptr && !shmem_create_area(nullptr, 0, &area)) return 0;
    if (!area->open.load() || !shmem_lock_area_mutex(area)) return 0;
    bool ok = false;
    uint32_t index = 0;
    if (header_valid(area) && size <= area->total_length) {
        const uint32_t rounded = static_cast<uint32_t>((size + 7) & ~size_t{7});
        const uint32_t count = load32(area, kOffCount);
        bool found = false;
        for (uint32_t i = 0; i < count && !found; ++i) {
            dir_entry e = read_entry(area, i);
            if (memcmp(&e.uuid, uuid, sizeof(GUID)) == 0) {
                found = true;
                index = i;
                ok = e.size == rounded && entry_inside(area, e);
            }
        }
        if (!found && !area->readonly && count < SHMEM_MAX_SUBAREAS) {
            const uint32_t offset = (load32(area, kOffFirstFree) + 7u) & ~7u;
            if (offset > area->total_length || rounded > area->total_length - offset) {
                nt_report_event(NT_EVENT_WARNING, "Failed to create shmem subarea for sub-area with id %s\n",
                                uuid_text(*uuid).c_str());
            } else {
                uint8_t* entry = area->view + kOffDirectory + count * kEntrySize;
                memcpy(entry, uuid, sizeof(GUID));
                store32(area, kOffDirectory + count * kEntrySize + 16, offset);
                store32(area, kOffDirectory + count * kEntrySize + 20, rounded);
                store32(area, kOffFirstFree, offset + rounded);
                store32(area, kOffCount, count + 1);
                index = count;
                ok = true;
            }
        }
    }
    shmem_unlock_area_mutex(area);
    if (!ok) return 0;
    auto* h = new (std::nothrow) shmem_subarea_t{area, index};
    if (h == nullptr) return 0;
    *handle = h;
    return 1;
}

void* shmem_get_subarea_addr(shmem_subarea_t* handle) {
    dir_entry e;
    if (handle == nullptr || !usable_entry(handle->area, handle->index, &e)) return nullptr;
    return handle->area->view + e.offset;
}

size_t shmem_get_subarea_size(shmem_subarea_t* handle) {
    dir_entry e;
    if (handle == nullptr || !usable_entry(handle->area, handle->index, &e)) return 0;
    return e.size;
}

int shmem_commit_subarea(shmem_subarea_t* handle) {
    if (handle == nullptr || !writable_open(handle->area) || !header_valid(handle->area)) return 0;
    stamp_time(handle->area);
    return 1;
}

int shmem_free_subarea(shmem_subarea_t* handle) {
    if (handle == nullptr || !handle->area->open.load()) return 0;
    delete handle;
    return 1;
}

int shmem_lock_mutex(shmem_subarea_t* handle) { return handle != nullptr ? shmem_lock_area_mutex(handle->area) : 0; }

int shmem_unlock_mutex(shmem_subarea_t* handle) {
    return handle != nullptr ? shmem_unlock_area_mutex(handle->area) : 0;
}

shmem_area_t* shmem_subarea_area(shmem_subarea_t* handle) { return handle != nullptr ? handle->area : nullptr; }

int shmem_walk_subarea_info(shmem_area_t* area, int* cursor, void** address, size_t* size) {
    if (cursor == nullptr) return 0;
    if (*cursor < 0 || area == nullptr || !area->open.load() || !header_valid(area) ||
        static_cast<uint32_t>(*cursor) >= load32(area, kOffCount)) {
        *cursor = -1;
        return 0;
    }
    dir_entry e = read_entry(area, static_cast<uint32_t>(*cursor));
    bool inside = entry_inside(area, e);
    if (address != nullptr) *address = inside ? area->view + e.offset : nullptr;
    if (size != nullptr) *size = inside ? e.size : 0;
    ++*cursor;
    return 1;
}

void shmem_print_stats(shmem_area_t* area) {
    printf("--------------------- Shared Memory Area Statistics ---------------------------\n");
    if (area == nullptr || !area->open.load()) {
        fflush(stdout);
        fprintf(stderr, "Can not attach to the shared memory\n");
        return;
    }
    printf("  Section: %s\n  Mutex: %s\n  File: %s\n", area->mapping_name.c_str(), area->mutex_name.c_str(),
           area->file_path.c_str());
    if (!header_valid(area)) {
        fflush(stdout);
        fprintf(stderr, "Data integrity check failed on the shared memory.\nPlease remove \"%s\" and reboot.\n",
                area->file_path.c_str());
        return;
    }
    if (!shmem_lock_area_mutex(area)) {
        fflush(stdout);
        fprintf(stderr, "Can not lock the shared memory.\n");
        return;
    }
    int64_t updated = load_time(area);
    time_t t = static_cast<time_t>(updated);
    char when[64] = "";
    if (ctime_r(&t, when) == nullptr) snprintf(when, sizeof(when), "?\n");
    const uint32_t count = load32(area, kOffCount);
    printf("  Version: %-6d           Last Update: 0x%" PRIx64
           " %s  # of Sub-Areas: %3d/%-3d          "
           "Size: 0x%08X/0x%08X (Used/Total)\n\n",
           static_cast<int>(load32(area, kOffVersion)), static_cast<uint64_t>(updated), when, static_cast<int>(count),
           static_cast<int>(load32(area, kOffMaxSubareas)), load32(area, kOffFirstFree), load32(area, kOffTotalLength));
    printf("Sec.       UUID                                   Offset       Size\n");
    for (uint32_t i = 0; i < count; ++i) {
        dir_entry e = read_entry(area, i);
        printf("%3d  %s 0x%08X 0x%08X\n", static_cast<int>(i), uuid_text(e.uuid).c_str(), e.offset, e.size);
    }
    shmem_unlock_area_mutex(area);
}
