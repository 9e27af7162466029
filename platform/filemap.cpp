// Files, file mappings and named mutexes over POSIX files, mmap and
// open-file-description locks.
#include "platform/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/filelock.h"
#include "platform/process.h"

namespace {

// Byte ranges of the locks. The mapping's presence byte lies far past any
// data so that it never meets a lock on the file's contents.
constexpr off_t kMutexByte = 0;
// Each process with the mutex open holds a read lock on this byte. Read locks coexist, yet a query
// for a write lock finds them, which tells CreateMutexA that the mutex already exists.
constexpr off_t kPresenceByte = 1;
// The owner's process id takes four bytes here, so a lock file that has been owned once is 12
// bytes long.
constexpr off_t kOwnerOffset = 8;
constexpr off_t kMappingPresenceByte = off_t(1) << 60;

pid_t self_tid() { return static_cast<pid_t>(GetCurrentThreadId()); }

DWORD error_from_errno(int e) {
    switch (e) {
    case ELOOP:  // a link where a file is wanted
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    default: return win_error_of_errno(e, ERROR_GEN_FAILURE);
    }
}

// A missing file in an existing directory is "file not found", a missing
// directory "path not found".
DWORD missing_error(const char* path) {
    // "/run/app/x" is checked as "/run/app". For "/x" the slash itself is kept, since erasing from
    // 0 would leave an empty path. A name with no slash lies in the current directory, so only the
    // file can be missing.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
    dir.erase(slash == 0 ? 1 : slash);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Callers read errno after a false result: filelock_range leaves the value fcntl set, which can be
// EACCES even though its return value would say EAGAIN.
bool ofd_lock(int fd, short type, off_t start) { return filelock_range(fd, start, 1, type) == 0; }

// True when another open file description holds a lock on the byte.
bool ofd_held_elsewhere(int fd, off_t start) { return filelock_held_elsewhere(fd, start, 1, F_WRLCK); }

// Gives a file made here its security: the group first, then the exact mode,
// so that the file is never wider open than asked for.
bool apply_security(int fd, const OBJECT_SECURITY* security) {
    // Without a security argument the file stays private at 0600. If the group cannot be set, the
    // group bits are dropped so that the file's present group gains nothing: 0660 becomes 0600.
    uint32_t mode = security ? security->mode & 07777 : 0600;
    if (security && security->group >= 0) {
        if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(security->group)) != 0) mode &= ~070u;
    }
    return fchmod(fd, mode) == 0;
}

// Opens (and with create, makes) a regular file without following a link.
// -1 with *error set on failure.
int open_object(const char* path, bool write, bool create, bool truncate_new, const OBJECT_SECURITY* security,
                bool* created, DWORD* error) {
    if (path == nullptr || path[0] == '\0') {
        *error = ERROR_INVALID_PARAMETER;
        return -1;
    }
    int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
    // Neither open alone is enough: the exclusive one fails if the file exists, the plain one if
    // it has just been removed. Going round again settles that race, and the limit of eight keeps
    // a file that comes and goes from holding the caller forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (create) {
            int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                // Only a file made by the exclusive open gets the requested security; one that
                // already existed keeps its own. On failure the new file is removed, so no
                // half-configured object is left for the next caller to open.
                if (!apply_security(fd, security)) {
                    *error = error_from_errno(errno);
                    close(fd);
                    unlink(path);
                    return -1;
                }
                *created = true;
                return fd;
            }
            // Only EEXIST goes on to the plain open below; any other failure would not be cured by
            // it.
            if (errno != EEXIST) {
                *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
                return -1;
            }
        }
        // Despite its name, truncate_new empties a file that already existed; one made by the
        // branch above is empty anyway.
        int fd = open(path, flags | (truncate_new ? O_TRUNC : 0));
        if (fd < 0) {
            if (errno == ENOENT && create) continue;  // removed between the two opens
            *error = errno == ENOENT ? missing_error(path) : error_from_errno(errno);
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH)) {
            // A directory, a device, or a file anyone could rewrite: not ours to use.
            close(fd);
            *error = ERROR_ACCESS_DENIED;
            return -1;
        }
        *created = false;
        return fd;
    }
    *error = ERROR_GEN_FAILURE;
    return -1;
}

// Owns fd. The writable flag records how it was opened, so that CreateFileMappingA can refuse a
// writable mapping of a read-only file.
struct mapped_file : platform_object {
    int fd;
    bool writable;
    mapped_file(int f, bool w) : fd(f), writable(w) {}
    ~mapped_file() override { close(fd); }
};

// Holds its own duplicate of the file's descriptor, so the mapping outlives the file handle. The
// size is fixed when the object is made and bounds every view, even if the file grows later.
struct mapping_object : platform_object {
    int fd;
    bool writable;
    uint64_t size;
    mapping_object(int f, bool w, uint64_t s) : fd(f), writable(w), size(s) {}
    ~mapping_object() override { close(fd); }
};

// Open views: each keeps a descriptor of its mapping's open file description,
// and with it the presence lock, until it is unmapped.
struct view_record {
    // The length given to mmap; munmap needs it, and FlushViewOfFile uses it to tell whether an
    // address lies inside the view.
    size_t length;
    int fd;
};

std::mutex& views_mutex() {
    static std::mutex m;
    return m;
}

// Views by start address, guarded by views_mutex. The map is never deleted, so it can still be
// used while static objects are being destroyed at exit.
std::map<uintptr_t, view_record>& views() {
    static auto* v = new std::map<uintptr_t, view_record>;
    return *v;
}

// ---------------------------------------------------------------------------
// Mutexes.
// ---------------------------------------------------------------------------

struct mutex_state {
    int fd = -1;    // lock file; -1 for an unnamed mutex
    pid_t pid = 0;  // the process that opened it (a forked child opens its own)
    dev_t dev = 0;
    // Together with dev this identifies the lock file, so two paths to the same file reach the
    // same state.
    ino_t ino = 0;
    // Open handles of a named mutex in this process, guarded by mutexes_lock and not by m. It
    // stays 0 for an unnamed one.
    int handles = 0;
    // Guards owner, count and abandoned. Where both locks are needed, mutexes_lock is taken first.
    std::mutex m;
    std::condition_variable cv;
    pid_t owner = 0;  // owning thread, 0 when free
    // How many times the owner has acquired it; only the release that brings this to 0 frees the
    // mutex.
    long count = 0;
    bool abandoned = false;  // its owning thread ended while owning it
};

std::mutex& mutexes_lock() {
    static std::mutex m;
    return m;
}

// The named mutexes this process has open, guarded by mutexes_lock. Unnamed ones are never listed.
std::vector<std::shared_ptr<mutex_state>>& mutexes() {
    static auto* r = new std::vector<std::shared_ptr<mutex_state>>;
    return *r;
}

void write_owner(int fd, uint32_t pid) {
    // Best effort: the marker only tells the next owner that this one died.
    ssize_t n = pwrite(fd, &pid, sizeof(pid), kOwnerOffset);
    (void)n;
}

// A lock file that was never owned is too short to read from, which counts as 0: no owner left
// behind.
uint32_t read_owner(int fd) {
    uint32_t pid = 0;
    if (pread(fd, &pid, sizeof(pid), kOwnerOffset) != static_cast<ssize_t>(sizeof(pid))) return 0;
    return pid;
}

// The mutexes the calling thread owns; a thread that ends abandons them.
struct owned_mutexes {
    std::vector<std::shared_ptr<mutex_state>> list;
    // Runs at thread end, because the list is thread_local. Waiters in this process learn of the
    // loss from the abandoned flag, those in other processes from the marker left in the file.
    ~owned_mutexes() {
        for (auto& s : list) {
            std::lock_guard<std::mutex> lock(s->m);
            if (s->owner != self_tid()) continue;
            s->owner = 0;
            s->count = 0;
            s->abandoned = true;
            // The owner marker stays, so another process learns it too.
            if (s->fd >= 0) ofd_lock(s->fd, F_UNLCK, kMutexByte);
            s->cv.notify_one();
        }
    }
};

owned_mutexes& owned() {
    thread_local owned_mutexes o;
    return o;
}

// Removes a single entry from the calling thread's list, which is enough because wait adds one per
// ownership and none for a repeated acquisition.
void forget_owned(const std::shared_ptr<mutex_state>& s) {
    auto& list = owned().list;
    auto it = std::find(list.begin(), list.end(), s);
    if (it != list.end()) list.erase(it);
}

struct mutex_object : platform_object {
    std::shared_ptr<mutex_state> state;
    explicit mutex_object(std::shared_ptr<mutex_state> s) : state(std::move(s)) {}
    // The last handle takes the state off the list before closing the file, all under
    // mutexes_lock, so CreateMutexA cannot pick up a state whose descriptor is going away.
    ~mutex_object() override {
        if (state->fd < 0) return;
        std::lock_guard<std::mutex> guard(mutexes_lock());
        if (--state->handles > 0) return;
        auto& r = mutexes();
        r.erase(std::remove(r.begin(), r.end(), state), r.end());
        std::lock_guard<std::mutex> lock(state->m);
        close(state->fd);  // releases every lock of this process on it
        // A thread's owned list may still hold this state. With -1 here its cleanup leaves the old
        // descriptor number alone, which may by then belong to another file.
        state->fd = -1;
    }
    DWORD wait(DWORD milliseconds) override;
};

// Ownership is won in two stages: first against the threads of this process through owner, then
// against other processes through the file lock. The order matters because all threads share one
// open file description, whose lock would never conflict between them.
DWORD mutex_object::wait(DWORD milliseconds) {
    using clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    const pid_t self = self_tid();
    mutex_state& s = *state;
    {
        std::unique_lock<std::mutex> lock(s.m);
        // The owner may acquire again without waiting. This touches neither the file lock nor the
        // owned list, both of which were dealt with at the first acquisition.
        if (s.owner == self) {
            ++s.count;
            return WAIT_OBJECT_0;
        }
        while (s.owner != 0) {
            if (forever) {
                s.cv.wait(lock);
            } else if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.owner != 0) {
                return WAIT_TIMEOUT;
            }
        }
        s.owner = self;  // this thread's turn; now the other processes
        s.count = 1;
    }
    bool abandoned_elsewhere = false;
    if (s.fd >= 0) {
        // The blocking lock call has no time limit, so the lock is polled, with sleeps of 1, 2, 4,
        // 8, 16 and then 20 milliseconds. The attempt comes before the deadline check, so a wait
        // of 0 still tries once.
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (ofd_lock(s.fd, F_WRLCK, kMutexByte)) break;
            DWORD error = (errno == EAGAIN || errno == EACCES) ? 0 : error_from_errno(errno);
            if (error != 0 || (!forever && clock::now() >= deadline)) {
                // Gives back the turn won in the first stage; otherwise the other threads of this
                // process would wait for an owner that never got the mutex.
                std::lock_guard<std::mutex> lock(s.m);
                s.owner = 0;
                s.count = 0;
                s.cv.notify_one();
                if (error != 0) {
                    SetLastError(error);
                    return WAIT_FAILED;
                }
                return WAIT_TIMEOUT;
            }
            auto left =
                forever ? pause : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // Sleeps no longer than the time left, but at least a millisecond: with 3 ms left and
            // a pause of 8 it sleeps 3, and a remainder rounded down to 0 does not become a busy
            // loop.
            std::this_thread::sleep_for(std::min(pause, std::max(left, std::chrono::milliseconds(1))));
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
        // Read before the next line overwrites it. ReleaseMutex clears the marker before
        // unlocking, so a nonzero value found while holding the lock means the last owner went
        // without releasing.
        abandoned_elsewhere = read_owner(s.fd) != 0;
        write_owner(s.fd, static_cast<uint32_t>(getpid()));
    }
    bool abandoned;
    {
        std::lock_guard<std::mutex> lock(s.m);
        abandoned = s.abandoned || abandoned_elsewhere;
        // Cleared so that the abandonment is reported to one waiter only. That waiter owns the
        // mutex all the same, as WAIT_ABANDONED is a successful wait.
        s.abandoned = false;
    }
    // Records the ownership so that the mutex is marked abandoned if this thread ends without
    // releasing it.
    owned().list.push_back(state);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------

HANDLE CreateFileA(const char* path, DWORD access, DWORD, const OBJECT_SECURITY* security, DWORD disposition, DWORD,
                   HANDLE) {
    bool write = (access & GENERIC_WRITE) != 0;
    bool create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Truncation without write access is refused here, before any file is opened.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (truncate && !write)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool created = false;
    DWORD error = 0;
    int fd;
    // Handled apart from open_object, which falls back to opening an existing file; for CREATE_NEW
    // an existing file must be an error.
    if (disposition == CREATE_NEW) {
        fd = open(path ? path : "", (write ? O_RDWR : O_RDONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
            return INVALID_HANDLE_VALUE;
        }
        if (!apply_security(fd, security)) {
            SetLastError(error_from_errno(errno));
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
        created = true;
    } else {
        fd = open_object(path, write, create, truncate, security, &created, &error);
        if (fd < 0) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    HANDLE h = platform_handle_open(new mapped_file(fd, write));
    // The last error is set on success too: with OPEN_ALWAYS and CREATE_ALWAYS it is the caller's
    // only sign that the file was there before.
    SetLastError((disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) && !created ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    return h;
}

DWORD GetFileSize(HANDLE file, DWORD* high) {
    auto* f = dynamic_cast<mapped_file*>(platform_handle_object(file));
    struct stat st;
    if (f == nullptr || fstat(f->fd, &st) != 0) {
        if (f != nullptr) SetLastError(error_from_errno(errno));
        return 0xFFFFFFFFu;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (high) *high = static_cast<DWORD>(size >> 32);
    // A file whose low half is 0xFFFFFFFF returns the same value as a failure; the cleared last
    // error tells the two apart.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

// ---------------------------------------------------------------------------
// Mappings and views.
// ---------------------------------------------------------------------------

HANDLE CreateFileMappingA(HANDLE file, const OBJECT_SECURITY*, DWORD protect, DWORD size_high, DWORD size_low,
                          const char* name) {
    auto* f = dynamic_cast<mapped_file*>(platform_handle_object(file));
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool write = page == PAGE_READWRITE;
    if (write && !f->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        SetLastError(error_from_errno(errno));
        return nullptr;
    }
    // A mapping's name must be the path of the very file being mapped, because OpenFileMappingA
    // later opens the name as a file. lstat does not follow a link, so a link to the file is
    // refused.
    if (name != nullptr) {
        struct stat named;
        if (lstat(name, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
    }
    // The halves join into 64 bits: high 1 and low 0 ask for 4294967296 bytes. A size of 0 means
    // the file's present length, which fails for an empty file as there is nothing to map.
    uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
    if (size == 0) size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    bool exists = name != nullptr && ofd_held_elsewhere(f->fd, kMappingPresenceByte);
    // Grown, never shrunk: another process may map the file's whole length.
    if (size > static_cast<uint64_t>(st.st_size)) {
        if (!write) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (ftruncate(f->fd, static_cast<off_t>(size)) != 0) {
            SetLastError(error_from_errno(errno));
            return nullptr;
        }
    }
    // The duplicate shares the open file description, so the presence lock taken through it lasts
    // until the file handle, the mapping and its views have all closed their descriptors.
    int fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(error_from_errno(errno));
        return nullptr;
    }
    // A read lock lets any number of processes mark the mapping as present, and it can be had on a
    // descriptor opened only for reading.
    if (name != nullptr && !ofd_lock(fd, F_RDLCK, kMappingPresenceByte)) {
        SetLastError(error_from_errno(errno));
        close(fd);
        return nullptr;
    }
    HANDLE h = platform_handle_open(new mapping_object(fd, write, size));
    SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Opens the file by name, but accepts it as a mapping only while some other open of it holds the
// presence lock; a file merely left on disk is reported as not found. The size is the file's whole
// length at this moment.
HANDLE OpenFileMappingA(DWORD access, int, const char* name) {
    bool write = (access & FILE_MAP_WRITE) != 0;
    bool created = false;
    DWORD error = 0;
    int fd = open_object(name, write, false, false, nullptr, &created, &error);
    if (fd < 0) {
        SetLastError(error);
        return nullptr;
    }
    struct stat st;
    if (!ofd_held_elsewhere(fd, kMappingPresenceByte) || fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!ofd_lock(fd, F_RDLCK, kMappingPresenceByte)) {
        SetLastError(error_from_errno(errno));
        close(fd);
        return nullptr;
    }
    HANDLE h = platform_handle_open(new mapping_object(fd, write, static_cast<uint64_t>(st.st_size)));
    SetLastError(ERROR_SUCCESS);
    return h;
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes) {
    auto* m = dynamic_cast<mapping_object*>(platform_handle_object(mapping));
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !m->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned offset. Testing offset against the size first keeps the
    // subtraction from wrapping. With 4096-byte pages, a size of 10000 and offset 8192, 1808 bytes
    // remain: bytes 0 maps all of them, and 2000 is refused.
    if (offset % page != 0 || offset >= m->size || (bytes != 0 && bytes > m->size - offset)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t length = bytes != 0 ? bytes : static_cast<size_t>(m->size - offset);
    // Duplicated before mmap, so that a failure here leaves no mapping to undo.
    int fd = fcntl(m->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(error_from_errno(errno));
        return nullptr;
    }
    void* p =
        mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, m->fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        SetLastError(error_from_errno(errno));
        close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(views_mutex());
    views()[reinterpret_cast<uintptr_t>(p)] = view_record{length, fd};
    return p;
}

int UnmapViewOfFile(const void* address) {
    view_record view;
    {
        std::lock_guard<std::mutex> guard(views_mutex());
        auto it = views().find(reinterpret_cast<uintptr_t>(address));
        if (it == views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return 0;
        }
        // The record goes before the memory does. Once unmapped, the address may be handed to
        // another thread's new view, and erasing afterwards would remove that view's record.
        view = it->second;
        views().erase(it);
    }
    munmap(const_cast<void*>(address), view.length);
    close(view.fd);
    return 1;
}

int FlushViewOfFile(const void* address, size_t bytes) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    uintptr_t start;
    size_t length;
    {
        std::lock_guard<std::mutex> guard(views_mutex());
        // Finds the first view starting after the address, then steps back to the last one
        // starting at or before it. With views at 0x10000 and 0x20000, address 0x10800 steps back
        // to 0x10000; the length check then rejects an address in the gap past its end.
        auto it = views().upper_bound(a);
        if (it == views().begin()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return 0;
        }
        --it;
        if (a >= it->first + it->second.length) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return 0;
        }
        uintptr_t end = it->first + it->second.length;
        if (bytes != 0) end = std::min<uintptr_t>(end, a + bytes);
        uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        // msync wants a page-aligned start, so it is rounded down and the length grows to match:
        // address 0x10800 with 0x100 bytes and 4096-byte pages gives start 0x10000 and length
        // 0x900.
        start = a & ~(page - 1);
        length = end - start;
    }
    // Done without the views lock, so a slow write to disk does not hold up other threads; the
    // caller must keep the view mapped meanwhile.
    if (msync(reinterpret_cast<void*>(start), length, MS_SYNC) != 0) {
        SetLastError(error_from_errno(errno));
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Mutexes.
// ---------------------------------------------------------------------------

HANDLE CreateMutexA(const OBJECT_SECURITY* security, int initial_owner, const char* name) {
    std::shared_ptr<mutex_state> state;
    bool exists = false;
    // An unnamed mutex has no file and lives only in this process, so the file lock stages are
    // skipped wherever fd is -1.
    if (name == nullptr) {
        state = std::make_shared<mutex_state>();
    } else {
        bool created = false;
        DWORD error = 0;
        int fd = open_object(name, true, true, false, security, &created, &error);
        if (fd < 0) {
            SetLastError(error);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            SetLastError(error_from_errno(errno));
            close(fd);
            return nullptr;
        }
        // Held from the search until the new state is listed, so that two threads opening the same
        // name cannot each add a state. Two states would mean two open file descriptions, whose
        // locks conflict within the process.
        std::lock_guard<std::mutex> guard(mutexes_lock());
        // The pid check passes over states inherited through fork: their descriptors share the
        // parent's open file description, so parent and child would not exclude each other.
        for (auto& s : mutexes())
            if (s->dev == st.st_dev && s->ino == st.st_ino && s->pid == getpid()) state = s;
        if (state) {
            close(fd);  // this process has it open already: share that one
            exists = true;
        } else {
            exists = ofd_held_elsewhere(fd, kPresenceByte);
            if (!ofd_lock(fd, F_RDLCK, kPresenceByte)) {
                SetLastError(error_from_errno(errno));
                close(fd);
                return nullptr;
            }
            state = std::make_shared<mutex_state>();
            state->fd = fd;
            state->pid = getpid();
            state->dev = st.st_dev;
            state->ino = st.st_ino;
            mutexes().push_back(state);
        }
        ++state->handles;
    }
    auto* object = new mutex_object(state);
    HANDLE h = platform_handle_open(object);
    // The request for ownership is ignored when the mutex already exists; the caller learns this
    // from ERROR_ALREADY_EXISTS and has to wait for it.
    if (!exists && initial_owner) {
        // Another process may have made it at the same moment: then it is
        // theirs, and this call found an existing mutex.
        if (object->wait(0) == WAIT_TIMEOUT) exists = true;
    }
    SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

int ReleaseMutex(HANDLE mutex) {
    auto* object = dynamic_cast<mutex_object*>(platform_handle_object(mutex));
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    mutex_state& s = *object->state;
    std::lock_guard<std::mutex> lock(s.m);
    // Only the owning thread may release, and once for each acquisition: after three waits, the
    // third release frees it.
    if (s.owner != self_tid() || s.count == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return 0;
    }
    if (--s.count == 0) {
        if (s.fd >= 0) {
            // The marker is cleared while the file lock is still held. After unlocking, the next
            // owner could read the old value as an abandonment, or have its own id overwritten
            // with 0.
            write_owner(s.fd, 0);
            ofd_lock(s.fd, F_UNLCK, kMutexByte);
        }
        s.owner = 0;
        forget_owned(object->state);
        s.cv.notify_one();
    }
    return 1;
}

int platform_object_stat(HANDLE object, struct stat* st) {
    platform_object* o = platform_handle_object(object);
    int fd = -1;
    if (auto* file = dynamic_cast<mapped_file*>(o)) {
        fd = file->fd;
    } else if (auto* mapping = dynamic_cast<mapping_object*>(o)) {
        fd = mapping->fd;
    } else if (auto* mutex = dynamic_cast<mutex_object*>(o)) {
        fd = mutex->state->fd;  // kept open while a handle is
    }
    // Reached with -1 for an unnamed mutex and for a handle of any other kind, neither of which
    // has a file to describe.
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (fstat(fd, st) != 0) {
        SetLastError(error_from_errno(errno));
        return 0;
    }
    return 1;
}
