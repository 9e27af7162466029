// The registry stand-in over hive files. Every call reads the hive afresh
// (another process may have changed it): readers under a shared flock,
// writers under an exclusive one, writing a new file and renaming it over the
// old, so a crash leaves either the old hive or the new one.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/debugout.h"
#include "platform/filereplace.h"
#include "platform/nss.h"
#include "platform/ownplace.h"
#include "platform/registry_hive.h"

// What an HKEY points to. It holds a place in a hive and no hive data, so every use has to find
// the key again in a fresh read. The access mask is the one asked for at opening, and later calls
// test it.
struct reg_key_handle {
    int hive;
    std::vector<std::string> path;  // component names as the hive stores them
    REGSAM access;
};

namespace {

using reg_hive::key;
using reg_hive::value;

// kHiveNone marks the predefined roots that have no file behind them, HKEY_CLASSES_ROOT and
// HKEY_USERS. Each call picks its own answer for them.
enum : int { kHiveNone = -1, kHiveMachine = 0, kHiveUser = 1 };

// The Unix epoch as a FILETIME: the count of 100 ns steps from the start of 1601 to the start of
// 1970.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
// Bound on retries when the hive is replaced while we wait for its lock.
constexpr int kMaxLockRetries = 1000;

// ---------------------------------------------------------------------------
// Trace sink.
// ---------------------------------------------------------------------------

void default_sink(const char* text) {
    // The prefix and the newline belong to the default sink only; a sink set by
    // registry_set_trace_sink gets the bare text.
    std::string line = "registry: ";
    line += text;
    line += '\n';
    OutputDebugStringA(line.c_str());
}

// Null means default_sink. It is atomic because the sink may be changed while other threads trace.
std::atomic<void (*)(const char*)> g_sink{nullptr};

void trace(const std::string& text) {
    // Loaded once, so that the pointer tested is also the pointer called.
    void (*sink)(const char*) = g_sink.load();
    (sink != nullptr ? sink : default_sink)(text.c_str());
}

// The problems of a hive file are reported once per version of the file, not
// on every read of it.
std::mutex g_reported_mutex;
// Maps a hive's path to the stamp of the version last reported. Guarded by g_reported_mutex.
std::map<std::string, std::string> g_reported;

void report(const std::string& path, const struct stat& st, const std::vector<std::string>& problems) {
    if (problems.empty()) return;
    // Device, inode, size and modification time together name a version of the file. A hive
    // replaced by rename is another inode, so its problems are reported again.
    std::string stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                        ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    {
        std::lock_guard<std::mutex> guard(g_reported_mutex);
        // A path seen for the first time gets an empty entry, which no stamp equals, since a stamp
        // has colons in it.
        std::string& last = g_reported[path];
        if (last == stamp) return;
        last = stamp;
    }
    // Traced after the mutex is released, so a sink that itself makes registry calls can come back
    // into this function without blocking on it.
    for (const std::string& p : problems) trace("hive " + path + ": " + p + "; what it holds reads as not found");
}

// ---------------------------------------------------------------------------
// Handles.
// ---------------------------------------------------------------------------

std::mutex g_handles_mutex;
// The open handles, guarded by g_handles_mutex. A handle is looked up here before it is
// dereferenced, so a closed one gives ERROR_INVALID_HANDLE instead of a read of freed memory.
std::unordered_set<reg_key_handle*> g_handles;

// A copy of what a handle stands for. Calls work on it without holding the handle lock, and
// another thread may close the handle meanwhile.
struct target {
    int hive = kHiveNone;
    std::vector<std::string> path;
    REGSAM access = 0;
    bool predefined = false;
};

// First step of the calls that take a handle. Predefined roots are recognised by value, since they
// are not objects in g_handles, and get an empty path with full access.
LONG resolve(HKEY hkey, target& out) {
    if (hkey == HKEY_LOCAL_MACHINE || hkey == HKEY_CURRENT_USER || hkey == HKEY_CLASSES_ROOT || hkey == HKEY_USERS) {
        out.hive = hkey == HKEY_LOCAL_MACHINE ? kHiveMachine : hkey == HKEY_CURRENT_USER ? kHiveUser : kHiveNone;
        out.path.clear();
        out.access = KEY_ALL_ACCESS;
        out.predefined = true;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(g_handles_mutex);
    // The search compares pointer values only, so an invalid pointer does no harm here.
    auto it = g_handles.find(hkey);
    if (hkey == nullptr || it == g_handles.end()) return ERROR_INVALID_HANDLE;
    // Copied while the lock is held: RegCloseKey takes the same lock to remove the handle before
    // it deletes it.
    out.hive = hkey->hive;
    out.path = hkey->path;
    out.access = hkey->access;
    out.predefined = false;
    return ERROR_SUCCESS;
}

// Gives the caller a handle that RegCloseKey must release. It is entered in g_handles before it is
// returned, or resolve would reject it.
HKEY new_handle(int hive, std::vector<std::string> path, REGSAM access) {
    auto* h = new reg_key_handle{hive, std::move(path), access};
    std::lock_guard<std::mutex> guard(g_handles_mutex);
    g_handles.insert(h);
    return h;
}

// The components of a subkey path; null or "" gives none.
LONG split_subkey(const char* subkey, size_t base_depth, std::vector<std::string>& parts) {
    parts.clear();
    if (subkey == nullptr || subkey[0] == '\0') return ERROR_SUCCESS;
    std::string_view s(subkey);
    size_t i = 0;
    for (;;) {
        size_t j = s.find('\\', i);
        std::string_view part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        // An empty component comes from a leading, trailing or doubled backslash. "A\B" gives two
        // parts, while "\A", "A\" and "A\\B" all end here.
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (!reg_hive::valid_key_name(part)) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        // base_depth is the depth of the handle's own key, so the limit holds for the whole path
        // from the root: two parts below a key at depth 3 count as 5.
        if (base_depth + parts.size() > reg_hive::kMaxDepth) return ERROR_INVALID_PARAMETER;
        if (j == std::string_view::npos) return ERROR_SUCCESS;
        i = j + 1;
    }
}

// The key at path, or null.
key* walk(key& root, const std::vector<std::string>& path, size_t count) {
    // A count of 0 gives the root itself, and a count below path.size() stops at an ancestor, as
    // RegDeleteKeyA needs. The result points into the tree and lives no longer than it.
    key* k = &root;
    for (size_t i = 0; i < count && k != nullptr; ++i) k = k->find_subkey(path[i]);
    return k;
}

// The key a handle names; a handle whose key is gone gives 1018.
LONG handle_key(key& root, const target& t, key*& out) {
    // Handles store names, not pointers, so a key deleted since the opening shows up here, and one
    // made again under the same name is found again.
    out = walk(root, t.path, t.path.size());
    return out != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

uint64_t file_time_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds count as 10,000,000 steps and nanoseconds are divided by 100: one second after the
    // Unix epoch gives 116444736010000000.
    return kUnixEpochFileTime + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

void to_file_time(uint64_t t, FILETIME* out) {
    if (out == nullptr) return;
    // The 64-bit time is split in two halves: 0x100000002 gives low 2 and high 1.
    out->dwLowDateTime = static_cast<DWORD>(t & 0xffffffffu);
    out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// ---------------------------------------------------------------------------
// Hive files.
// ---------------------------------------------------------------------------

bool home_dir(std::string& out) {
    // An empty HOME counts as unset. The account database is then asked for the effective user,
    // whose ownership open_hive also checks.
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        out = home;
        return true;
    }
    nss_user user;
    if (!nss_user_by_id(geteuid(), &user) || user.pw.pw_dir == nullptr) return false;
    out = user.pw.pw_dir;
    return true;
}

// Says where a hive lives without touching the file system. ORVEL_REGISTRY_DIR puts both hives in
// one directory, which works because their file names differ. False means that there is no file to
// use: a root without a hive, or no home directory.
bool hive_file(int hive, std::string& dir, std::string& path) {
    if (hive != kHiveMachine && hive != kHiveUser) return false;
    const char* env = getenv("ORVEL_REGISTRY_DIR");
    if (env != nullptr && env[0] != '\0') {
        dir = env;
    } else if (hive == kHiveMachine) {
        dir = "/etc/opt/orvel/registry";
    } else {
        if (!home_dir(dir)) return false;
        dir += "/.config/orvel";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    path = dir + (hive == kHiveMachine ? "/HKLM.reg" : "/HKCU.reg");
    return true;
}

// Refusals and lack of memory read the same whichever step failed; for any other errno the
// caller's fallback tells which step it was.
LONG status_of_errno(int err, DWORD fallback) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return static_cast<LONG>(fallback);
    }
}

// Reads the whole of fd; false on an I/O error or when it exceeds the bound.
bool read_all(int fd, std::string& out, bool& too_large) {
    out.clear();
    too_large = false;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        // Reads at an explicit offset, so the result does not depend on the descriptor's position.
        ssize_t n = pread(fd, buf, sizeof(buf), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        // Tested before appending, so out never grows past the bound even if the file is huge.
        if (out.size() + static_cast<size_t>(n) > reg_hive::kMaxFileSize) {
            too_large = true;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// A signal may interrupt the wait for a lock, so it is taken up again. There is no unlock
// function: closing the descriptor releases the lock.
int lock(int fd, int how) {
    while (flock(fd, how) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

// Opens the hive at path (made 0600 with O_CREAT): -1 with errno, EACCES
// with a report naming it for a hive that is a link, or not the user's or
// root's, or that the group or others may write. The hives' values name the
// product's directories, from which the agent starts programs: nobody else
// may have put them there.
int open_hive(const std::string& path, int flags, std::string* why) {
    const int fd = place_open(path, flags, 0600, k_place_trusted_file, why);
    if (fd < 0 && errno == EACCES && !why->empty()) {
        trace("hive " + path + ": refused: " + *why + "; what it holds reads as not found");
        // Tracing may have changed errno, and the callers choose their status by it.
        errno = EACCES;
    }
    return fd;
}

// Reads a hive into root. A missing hive, or one we cannot make sense of,
// is empty: everything in it reads as not found.
LONG read_hive(int hive, key& root) {
    std::string dir, path;
    // Without a place for the hive, root stays as the caller passed it, that is empty, and the
    // call succeeds.
    if (!hive_file(hive, dir, path)) return ERROR_SUCCESS;
    std::string why;
    int fd = open_hive(path, O_RDONLY, &why);
    if (fd < 0) {
        // A missing file or directory is the normal state before the first write and is not
        // traced. A refusal is returned as an error, so that it can be told from an empty hive.
        if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
        if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
        trace("hive " + path + ": cannot open: " + strerror(errno));
        return ERROR_SUCCESS;
    }
    struct stat st {};
    std::string text;
    bool too_large = false;
    // The lock comes first, then the stat that report uses as a stamp, then the text. The chain
    // stops at the first failure, leaving errno for the message below.
    bool ok = lock(fd, LOCK_SH) == 0 && fstat(fd, &st) == 0 && read_all(fd, text, too_large);
    // Saved before close, which may overwrite it.
    int err = errno;
    close(fd);
    if (!ok) {
        trace("hive " + path +
              (too_large ? ": larger than the registry allows" : ": cannot read: " + std::string(strerror(err))) +
              "; it reads as empty");
        return ERROR_SUCCESS;
    }
    // By now the descriptor is closed and the lock gone: parsing works on the text in memory and
    // holds up no writer. Problems are reported but do not fail the read.
    std::vector<std::string> problems;
    reg_hive::parse(text, root, &problems);
    report(path, st, problems);
    return ERROR_SUCCESS;
}

// mkdir -p with mode for the directories it makes.
bool make_dirs(const std::string& dir, mode_t mode) {
    struct stat st;
    // Recursion ends at the first ancestor that exists. If only /a exists, "/a/b/c" makes /a/b
    // first and then /a/b/c.
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash), mode)) return false;
    // Another process may make the directory between the stat and the mkdir, so EEXIST counts as
    // success.
    return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// Replaces the hive at path with text, keeping the file's mode.
LONG replace_hive(const std::string& dir, const std::string& path, const std::string& text, mode_t mode) {
    // Called under the hive's exclusive lock, which every writer holds from
    // before it makes its copy until after the rename: any copy found now was
    // left by a writer that died in between (each a whole hive), and goes.
    file_replace_sweep(dir.c_str(), path.substr(path.rfind('/') + 1).c_str());
    const int err = file_replace(path.c_str(), text.data(), text.size(), mode, FILE_REPLACE_EXACT_MODE);
    if (err != 0) return status_of_errno(err, ERROR_CANTWRITE);
    return ERROR_SUCCESS;
}

// Runs change on the hive under its exclusive lock and writes the hive back
// when change reports a change. A hive that cannot be read whole is never
// rewritten, so that nothing in it is lost.
template <typename F>
LONG modify_hive(int hive, F&& change) {
    // The one path by which the calls below change a hive: open, lock, make sure the lock is on
    // the current file, read, change the tree in memory, then replace the file. A status other
    // than ERROR_SUCCESS from change writes nothing, whatever it did to the tree.
    std::string dir, path;
    if (!hive_file(hive, dir, path)) return ERROR_FILE_NOT_FOUND;
    if (!make_dirs(dir, hive == kHiveUser ? 0700 : 0755)) return status_of_errno(errno, ERROR_PATH_NOT_FOUND);
    int fd = -1;
    struct stat st {};
    for (int attempt = 0;; ++attempt) {
        // The bound ends the loop if the path keeps naming another file than the one locked,
        // rather than spinning for good.
        if (attempt == kMaxLockRetries) return ERROR_LOCK_FAILED;
        // New hives are private: values such as passwords may be stored.
        std::string why;
        // O_CREAT gives a missing hive an empty file to lock. That file stays even when change
        // then fails, for instance when a value to delete is not found.
        fd = open_hive(path, O_RDWR | O_CREAT, &why);
        if (fd < 0) return status_of_errno(errno, ERROR_CANTOPEN);
        struct stat now {};
        if (lock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            return status_of_errno(err, ERROR_LOCK_FAILED);
        }
        // The hive we locked may have been replaced while we waited: then
        // lock the new one.
        if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) break;
        // Closing drops the lock on the outdated file, which no longer guards anything: the path
        // leads to another inode, or to none, and the next round opens afresh.
        close(fd);
    }
    std::string text;
    bool too_large = false;
    if (!read_all(fd, text, too_large)) {
        int err = errno;
        close(fd);
        trace("hive " + path +
              (too_large ? ": larger than the registry allows" : ": cannot read: " + std::string(strerror(err))) +
              "; not changed");
        if (too_large) return ERROR_INVALID_DATA;
        return status_of_errno(err, ERROR_CANTREAD);
    }
    // Parsed under the exclusive lock, so change sees the result of every writer that finished
    // before.
    key root;
    std::vector<std::string> problems;
    reg_hive::parse(text, root, &problems);
    report(path, st, problems);
    bool changed = false;
    LONG status = change(root, changed);
    if (status == ERROR_SUCCESS && changed) {
        std::string out = reg_hive::write(root);
        // The same bound as in read_all. A larger hive would be written once and then could be
        // neither read nor changed.
        if (out.size() > reg_hive::kMaxFileSize)
            status = ERROR_NOT_ENOUGH_QUOTA;
        else
            status = replace_hive(dir, path, out, st.st_mode & 07777);
    }
    // Closed last, so that the lock lasts beyond the rename. A writer waiting on this descriptor's
    // file then gets its lock, finds another inode at the path and tries again.
    close(fd);
    return status;
}

// Reads the hive of hkey and finds the key it names, for a call that needs
// the access right `need`; a root without a hive answers empty_status.
LONG read_key(HKEY hkey, REGSAM need, LONG empty_status, key& root, key*& k) {
    // Shared start of the query and enumeration calls. k points into root, so the caller owns both
    // and must keep root alive while it uses k.
    target t;
    LONG status = resolve(hkey, t);
    if (status != ERROR_SUCCESS) return status;
    // Judged by the rights the handle was opened with, before any file is read, so a missing right
    // is reported even for a key that has gone.
    if ((t.access & need) == 0) return ERROR_ACCESS_DENIED;
    // Enumerations pass ERROR_NO_MORE_ITEMS, so listing HKEY_USERS ends at once as an empty list;
    // queries pass ERROR_FILE_NOT_FOUND.
    if (t.hive == kHiveNone) return empty_status;
    if ((status = read_hive(t.hive, root)) != ERROR_SUCCESS) return status;
    return handle_key(root, t, k);
}

bool is_local_machine(const char* machine) {
    if (machine == nullptr) return true;
    while (*machine == '\\') ++machine;
    std::string_view want(machine);
    // Leading backslashes are already gone, so a name made of nothing else arrives here empty and
    // means this host.
    if (want.empty() || want == "." || reg_hive::name_equal(want, "localhost") || want == "127.0.0.1" || want == "::1")
        return true;
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return false;
    std::string_view full(host);
    // On a host name without a dot, find gives npos and substr keeps the whole name, so both
    // comparisons below are the same.
    std::string_view shortname = full.substr(0, full.find('.'));
    return reg_hive::name_equal(want, full) || reg_hive::name_equal(want, shortname);
}

// Passes a value out by the size protocol of the Windows calls. A null data_out asks for the size
// only. For a 10-byte value, *size 4 gives ERROR_MORE_DATA with *size set to 10 and no byte
// copied, though the type is already set.
LONG copy_out(const std::string& data, DWORD* type_out, DWORD type, BYTE* data_out, DWORD* size) {
    if (type_out != nullptr) *type_out = type;
    if (data_out == nullptr) {
        if (size != nullptr) *size = static_cast<DWORD>(data.size());
        return ERROR_SUCCESS;
    }
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    if (*size < data.size()) {
        *size = static_cast<DWORD>(data.size());
        return ERROR_MORE_DATA;
    }
    // An empty value copies nothing and still reports size 0.
    if (!data.empty()) memcpy(data_out, data.data(), data.size());
    *size = static_cast<DWORD>(data.size());
    return ERROR_SUCCESS;
}

LONG copy_name(const std::string& name, char* out, DWORD* out_size) {
    if (out == nullptr || out_size == nullptr) return ERROR_INVALID_PARAMETER;
    // The buffer must hold the terminator, but the length returned leaves it out: "Run" needs 4
    // and reports 3. Unlike copy_out, a buffer that is too small leaves *out_size as it was, so
    // the needed size is not told.
    if (static_cast<size_t>(*out_size) < name.size() + 1) return ERROR_MORE_DATA;
    memcpy(out, name.c_str(), name.size() + 1);
    *out_size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// The calls.
// ---------------------------------------------------------------------------

LONG RegOpenKeyExA(HKEY hkey, const char* subkey, DWORD /*options*/, REGSAM access, PHKEY result) {
    // Checks the arguments and the path's form before reading the hive. From here on *result is
    // null unless the call succeeds.
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    target t;
    LONG status = resolve(hkey, t);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::string> parts;
    if ((status = split_subkey(subkey, t.path.size(), parts)) != ERROR_SUCCESS) return status;
    // Even with an empty subkey, a root without a hive cannot be opened this way.
    if (t.hive == kHiveNone) return ERROR_FILE_NOT_FOUND;
    key root;
    if ((status = read_hive(t.hive, root)) != ERROR_SUCCESS) return status;
    key* k = nullptr;
    // Two different failures: the handle's own key having gone is ERROR_KEY_DELETED, a missing
    // subkey below it is ERROR_FILE_NOT_FOUND.
    if ((status = handle_key(root, t, k)) != ERROR_SUCCESS) return status;
    std::vector<std::string> path = t.path;
    for (const std::string& part : parts) {
        k = k->find_subkey(part);
        if (k == nullptr) return ERROR_FILE_NOT_FOUND;
        // Takes the spelling stored in the hive, not the caller's, so the handle's path keeps what
        // reg_key_handle promises.
        path.push_back(k->name);
    }
    *result = new_handle(t.hive, std::move(path), access);
    return ERROR_SUCCESS;
}

// Opens or makes every key along the path. The work is in the create lambda, which may run twice:
// on a private copy when the key already exists, else inside modify_hive under the exclusive lock.
LONG RegCreateKeyExA(HKEY hkey, const char* subkey, DWORD /*reserved*/, char* /*key_class*/, DWORD /*options*/,
                     REGSAM access, void* /*security*/, PHKEY result, DWORD* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    target t;
    LONG status = resolve(hkey, t);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::string> parts;
    if ((status = split_subkey(subkey, t.path.size(), parts)) != ERROR_SUCCESS) return status;
    if (t.hive == kHiveNone) return ERROR_ACCESS_DENIED;
    std::vector<std::string> path;
    bool created = false;
    auto create = [&](key& root, bool& changed) -> LONG {
        key* k = nullptr;
        LONG st = handle_key(root, t, k);
        if (st != ERROR_SUCCESS) return st;
        // Assigned, not appended to, so a second run starts from a clean path.
        path = t.path;
        // Read once, so the keys made by one call and the parents they are added to carry the same
        // time.
        uint64_t now = file_time_now();
        for (const std::string& part : parts) {
            key* child = k->find_subkey(part);
            if (child == nullptr) {
                auto fresh = std::make_unique<key>();
                fresh->name = part;
                fresh->modified = now;
                // The raw pointer stays valid after the move: the vector takes over the
                // unique_ptr, and the key itself does not move in memory.
                child = fresh.get();
                k->subkeys.push_back(std::move(fresh));
                k->modified = now;
                created = true;
                // Set only when a key is really added. If all parts exist by the time the
                // exclusive lock is held, modify_hive leaves the file alone.
                changed = true;
            }
            path.push_back(child->name);
            k = child;
        }
        return ERROR_SUCCESS;
    };
    // An existing key needs no write: try it under the shared lock first.
    key existing;
    // A missing hive reads as an empty tree here, so an empty subkey on a predefined root gives a
    // handle without making the file. If this read fails, modify_hive below decides the status.
    if (read_hive(t.hive, existing) == ERROR_SUCCESS) {
        bool would_change = false;
        key* base = walk(existing, t.path, t.path.size());
        // Both walks must succeed before create runs on this copy, so it finds every part and
        // serves only to fill path with the stored names.
        if (base != nullptr && walk(*base, parts, parts.size()) != nullptr) {
            status = create(existing, would_change);
            if (status == ERROR_SUCCESS && !would_change) {
                *result = new_handle(t.hive, std::move(path), access);
                if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
                return ERROR_SUCCESS;
            }
        }
    }
    // The disposition must describe the run under the exclusive lock alone. If another process
    // made the key in between, created stays false and REG_OPENED_EXISTING_KEY is reported.
    created = false;
    status = modify_hive(t.hive, create);
    if (status != ERROR_SUCCESS) return status;
    *result = new_handle(t.hive, std::move(path), access);
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Predefined roots are constants, not allocations, so closing them does nothing and can be
// repeated.
LONG RegCloseKey(HKEY hkey) {
    if (hkey == HKEY_LOCAL_MACHINE || hkey == HKEY_CURRENT_USER || hkey == HKEY_CLASSES_ROOT || hkey == HKEY_USERS)
        return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(g_handles_mutex);
        // The erase decides who owns the deletion: of two threads closing the same handle, one
        // gets count 1 and the other ERROR_INVALID_HANDLE.
        if (hkey == nullptr || g_handles.erase(hkey) == 0) return ERROR_INVALID_HANDLE;
    }
    // Needs no lock, as resolve can no longer find the handle and the calls already under way work
    // on their own copies.
    delete hkey;
    return ERROR_SUCCESS;
}

// Reads the hive, finds the value and hands it out through copy_out. A null name asks for the
// value stored under the empty name.
LONG RegQueryValueExA(HKEY hkey, const char* name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    key root;
    key* k = nullptr;
    LONG status = read_key(hkey, KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND, root, k);
    if (status != ERROR_SUCCESS) return status;
    // v points into the local root, so its data has to be copied out before the return.
    const value* v = k->find_value(name != nullptr ? name : "");
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    return copy_out(v->data, type, v->type, data, size);
}

// Adds or overwrites one value in a key that must already exist. The handle needs KEY_SET_VALUE,
// and all argument checks come before the hive is locked.
LONG RegSetValueExA(HKEY hkey, const char* name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
    target t;
    LONG status = resolve(hkey, t);
    if (status != ERROR_SUCCESS) return status;
    // Null data with size 0 is allowed and stores an empty value.
    if ((data == nullptr && size != 0) || size > REG_MAX_DATA) return ERROR_INVALID_PARAMETER;
    std::string value_name = name != nullptr ? name : "";
    if (value_name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
    if ((t.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (t.hive == kHiveNone) return ERROR_ACCESS_DENIED;
    std::string bytes(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
    return modify_hive(t.hive, [&](key& root, bool& changed) -> LONG {
        key* k = nullptr;
        LONG st = handle_key(root, t, k);
        if (st != ERROR_SUCCESS) return st;
        value* v = k->find_value(value_name);
        if (v == nullptr) {
            // Added at the end, so the indexes that RegEnumValueA uses for the other values do not
            // move.
            k->values.push_back(value{value_name, type, bytes});
        } else {
            // Only type and data are replaced: the value keeps its position and the spelling of
            // its stored name.
            v->type = type;
            v->data = bytes;
        }
        k->modified = file_time_now();
        // Set even when the new data equals the old, so every successful call rewrites the file.
        changed = true;
        return ERROR_SUCCESS;
    });
}

// Deletes one value. Those after it move down an index, so a caller deleting while it enumerates
// should go from the highest index down: with 0 removed, the former 1 is the new 0.
LONG RegDeleteValueA(HKEY hkey, const char* name) {
    target t;
    LONG status = resolve(hkey, t);
    if (status != ERROR_SUCCESS) return status;
    if ((t.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (t.hive == kHiveNone) return ERROR_FILE_NOT_FOUND;
    std::string value_name = name != nullptr ? name : "";
    return modify_hive(t.hive, [&](key& root, bool& changed) -> LONG {
        key* k = nullptr;
        LONG st = handle_key(root, t, k);
        if (st != ERROR_SUCCESS) return st;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (reg_hive::name_equal(it->name, value_name)) {
                // The erase invalidates the iterator, so the function returns without going round
                // the loop again.
                k->values.erase(it);
                k->modified = file_time_now();
                changed = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

// Deletes one key that has no subkeys, together with its values. Handles still open on it answer
// ERROR_KEY_DELETED afterwards, unless the key is made again.
LONG RegDeleteKeyA(HKEY hkey, const char* subkey) {
    target t;
    LONG status = resolve(hkey, t);
    if (status != ERROR_SUCCESS) return status;
    // Refusing an empty path also guarantees at least one part, on which parts.size() - 1 and
    // parts.back() below depend.
    if (subkey == nullptr || subkey[0] == '\0') return ERROR_INVALID_PARAMETER;
    std::vector<std::string> parts;
    if ((status = split_subkey(subkey, t.path.size(), parts)) != ERROR_SUCCESS) return status;
    if (t.hive == kHiveNone) return ERROR_FILE_NOT_FOUND;
    return modify_hive(t.hive, [&](key& root, bool& changed) -> LONG {
        key* k = nullptr;
        LONG st = handle_key(root, t, k);
        if (st != ERROR_SUCCESS) return st;
        // Stops one part short, because the erase needs the list that holds the key: for "A\B\C"
        // it walks 2 parts to B and the loop looks for C there.
        key* parent = walk(*k, parts, parts.size() - 1);
        if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
        for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
            if (!reg_hive::name_equal((*it)->name, parts.back())) continue;
            // A tree has to be deleted from its leaves upwards.
            if (!(*it)->subkeys.empty()) return ERROR_ACCESS_DENIED;
            // Lines of the file kept with the key stay in the hive.
            for (std::string& line : (*it)->opaque) parent->opaque.push_back(std::move(line));
            // Comes after the opaque lines are moved to the parent, since the erase destroys the
            // key and whatever it still holds.
            parent->subkeys.erase(it);
            parent->modified = file_time_now();
            changed = true;
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

// Gives the subkey at index. No enumeration state is kept between calls: the index applies to the
// hive as it is now, so keys added or deleted in between can shift it.
LONG RegEnumKeyExA(HKEY hkey, DWORD index, char* name, DWORD* name_size, DWORD* /*reserved*/, char* key_class,
                   DWORD* class_size, FILETIME* last_write) {
    key root;
    key* k = nullptr;
    LONG status = read_key(hkey, KEY_ENUMERATE_SUB_KEYS, ERROR_NO_MORE_ITEMS, root, k);
    if (status != ERROR_SUCCESS) return status;
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const key& child = *k->subkeys[index];
    // A name buffer that is too small ends the call here, before the class and the time are
    // touched.
    if ((status = copy_name(child.name, name, name_size)) != ERROR_SUCCESS) return status;
    // Keys have no class here, so the answer is an empty text, which still needs one byte for its
    // terminator.
    if (key_class != nullptr && class_size != nullptr) {
        if (*class_size < 1) return ERROR_MORE_DATA;
        key_class[0] = '\0';
        *class_size = 0;
    }
    to_file_time(child.modified, last_write);
    return ERROR_SUCCESS;
}

// Gives the value at index, with the type and data optional. As with keys, the index counts in the
// hive as just read.
LONG RegEnumValueA(HKEY hkey, DWORD index, char* name, DWORD* name_size, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                   DWORD* data_size) {
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
    key root;
    key* k = nullptr;
    LONG status = read_key(hkey, KEY_QUERY_VALUE, ERROR_NO_MORE_ITEMS, root, k);
    if (status != ERROR_SUCCESS) return status;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const value& v = k->values[index];
    // The name is delivered before the data is looked at. After ERROR_MORE_DATA for the data,
    // *name_size already holds the length, say 4 for "Path", and a retry needs 5, so the caller
    // must set it to the buffer's size again.
    if ((status = copy_name(v.name, name, name_size)) != ERROR_SUCCESS) return status;
    return copy_out(v.data, type, v.type, data, data_size);
}

// Counts the key's subkeys and values and finds the longest of each, so that a caller can size its
// buffers before enumerating. Each output pointer may be null, and an empty key gives zeros.
LONG RegQueryInfoKeyA(HKEY hkey, char* key_class, DWORD* class_size, DWORD* /*reserved*/, DWORD* subkeys,
                      DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_size, FILETIME* last_write) {
    key root;
    key* k = nullptr;
    LONG status = read_key(hkey, KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND, root, k);
    if (status != ERROR_SUCCESS) return status;
    // Name lengths are without terminator: a longest name of 7 needs a buffer of 8 in the
    // enumeration calls. Data sizes are plain byte counts.
    size_t longest_key = 0, longest_name = 0, longest_data = 0;
    for (const auto& child : k->subkeys) longest_key = std::max(longest_key, child->name.size());
    for (const value& v : k->values) {
        longest_name = std::max(longest_name, v.name.size());
        longest_data = std::max(longest_data, v.data.size());
    }
    if (subkeys != nullptr) *subkeys = static_cast<DWORD>(k->subkeys.size());
    if (max_subkey_len != nullptr) *max_subkey_len = static_cast<DWORD>(longest_key);
    if (max_class_len != nullptr) *max_class_len = 0;
    if (values != nullptr) *values = static_cast<DWORD>(k->values.size());
    if (max_value_name_len != nullptr) *max_value_name_len = static_cast<DWORD>(longest_name);
    if (max_value_len != nullptr) *max_value_len = static_cast<DWORD>(longest_data);
    if (security_size != nullptr) *security_size = 0;
    to_file_time(k->modified, last_write);
    if (key_class != nullptr && class_size != nullptr) {
        // Checked last, so the counts and the time are already set when this returns
        // ERROR_MORE_DATA.
        if (*class_size < 1) return ERROR_MORE_DATA;
        key_class[0] = '\0';
        *class_size = 0;
    }
    return ERROR_SUCCESS;
}

// Gives a handle to a predefined root when the machine named is this host; no connection is made.
// The handle is a new object with an empty path, so unlike the root itself it must be closed.
LONG RegConnectRegistryA(const char* machine, HKEY root, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    target t;
    LONG status = resolve(root, t);
    if (status != ERROR_SUCCESS) return status;
    // An ordinary key handle is refused even though it resolves, as only a whole root can be
    // connected to.
    if (!t.predefined) return ERROR_INVALID_HANDLE;
    if (!is_local_machine(machine)) return ERROR_BAD_NETPATH;
    *result = new_handle(t.hive, {}, KEY_ALL_ACCESS);
    return ERROR_SUCCESS;
}

// Null brings back the default sink. The change holds for the whole process and from the next
// trace on.
void registry_set_trace_sink(void (*sink)(const char* text)) { g_sink.store(sink); }

// Copies the path of the file behind root's hive. It gives null for a bad handle, a root without a
// hive, or a buffer without room for the path and its terminator. The file itself need not exist.
const char* registry_hive_path(HKEY root, char* buffer, DWORD size) {
    target t;
    std::string dir, path;
    if (buffer == nullptr || resolve(root, t) != ERROR_SUCCESS || !hive_file(t.hive, dir, path) ||
        path.size() + 1 > size)
        return nullptr;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return buffer;
}
