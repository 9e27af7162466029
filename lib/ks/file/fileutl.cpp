/*
 * Handles files and directories over the nt_ functions and POSIX calls: status, listing,
 * replacement, renaming, range locks, temporary objects and line input. Failures come back as
 * return values, usually with errno as the detail. A whole-directory listing collects copied names
 * in a growing array, whose hidden header fileutl_free_name_array needs later. Temporary files and
 * directories get their base from fileutl_get_tmpdir, which falls back on a process-wide default,
 * and then try numbers from two counters under g_fileutl_mutex. Replacement fills a temporary that
 * a commit puts in place.
 */
#include "lib/ks/file/fileutl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "lib/ks/file/fileutl_int.h"
#include "lib/ks/file/fileutl_test_slots.h"
#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/pathname.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntutil.h"
#include "platform/filelock.h"
#include "platform/filereplace.h"
#include "platform/filerename.h"
#include "platform/winerror.h"

namespace {

constexpr int kMsgBadUniqueControl = 26;  // "Internal error: fileutl_make_unique_pn: bad suffix control value '%d'\n"
constexpr int kMsgLargeFile = 42;         // "File \"%s\" is larger than 2GB and cannot be handled by Torvane.\n"
constexpr int kMsgOperationOn = 3;        // "Operation %s, %s: %s\n"

constexpr size_t kPathSize = 1024;  // path buffers of the module, terminator included
// Numbers run from 0 to 99999, which fits the five digits that numbered() prints and that the
// length sums below allow for.
constexpr int kTmpNumbers = 100000;
// The first size that is too large: 2147483647 still passes.
constexpr uint64_t kLargeFile = 2147483648u;
constexpr uint32_t kStatfsBlock = 8192;

// Guards the temporary-name counters.
tvthread_mutex_t g_fileutl_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool ends_with_sep(const std::string& s) { return !s.empty() && is_sep(s.back()); }

}  // namespace

// An open directory, which owns its stream. The entry is the storage behind fileutl_readdir, so a
// result from there lasts until the next such call on this directory or its close.
struct fileutl_dir_t {
    int case_preserving;
    NT_DIR* stream;
    fileutl_dirent_t entry;
};

// ---------------------------------------------------------------------------
// Status and existence
// ---------------------------------------------------------------------------

int fileutl_stat(const char* path, int follow, fileutl_stat_t* status) {
    // Links exist here: without follow the link itself is reported, so that a
    // tree walk follows one only when its flags ask for it.
    int rc = follow ? nt_stat(path, status) : ::lstat(path, status);
    // A link count of 0 marks the record of a failed call, for callers that look at the record and
    // not at the return value.
    if (rc != 0) {
        status->st_nlink = 0;
        return -1;
    }
    return 0;
}

int fileutl_exists(const char* path) {
    struct stat st {};
    // Any failure counts as absence, such as a directory on the way that may not be searched.
    return nt_stat(path, &st) == 0 ? 1 : 0;
}

int fileutl_readlink(const char*, char*, size_t) {
    // The answer that readlink gives for a path that is not a link, whatever the path is.
    errno = EINVAL;
    return -1;
}

int fileutl_chk_large_file_overflow(int64_t size, const char* name) {
    // The cast makes a negative size huge, so -1 is reported as too large as well.
    if (static_cast<uint64_t>(size) < kLargeFile) {
        return 0;
    }
    if (name != nullptr && name[0] != '\0') {
        // Printing may change errno, so the caller's value is put back afterwards.
        int saved = errno;
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgLargeFile, name);
        errno = saved;
    }
    return 1;
}

int fileutl_statfs(const char* path, void* record, size_t size) {
    char full[kPathSize];
    if (nt_get_full_path(path, full, sizeof full) != 0) {
        return -1;
    }
    // The space of the file system that holds the path: mounts, not drive
    // roots, divide the space here.
    struct statvfs vfs {};
    if (::statvfs(full, &vfs) != 0) {
        return -1;
    }
    // The block counts are in units of f_frsize; a file system that leaves it at 0 is measured by
    // f_bsize.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * unit;
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    fileutl_statfs_t out{};
    out.f_bsize = kStatfsBlock;
    out.f_frsize = kStatfsBlock;
    // Counts are converted to the fixed block size by way of bytes: 1000 units of 4096 are 4096000
    // bytes, or 500 blocks. A remainder below one block is dropped.
    out.f_blocks = total / kStatfsBlock;
    // Free space is given as what ordinary users may take, so it equals f_bavail and leaves out
    // blocks reserved for the superuser.
    out.f_bfree = available / kStatfsBlock;
    out.f_bavail = available / kStatfsBlock;
    out.f_files = ~uint64_t{0};
    out.f_ffree = ~uint64_t{0};
    // A caller with a shorter record gets its leading part; in a longer one the bytes beyond the
    // structure stay as they were.
    memcpy(record, &out, size < sizeof out ? size : sizeof out);
    return 0;
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

fileutl_dir_t* fileutl_opendir(const char* path) {
    NT_DIR* stream = nt_opendir(path);
    if (stream == nullptr) {
        return nullptr;
    }
    auto* dir = new (std::nothrow) fileutl_dir_t{};
    if (dir == nullptr) {
        // The stream has no owner yet, so it is closed here. errno is set after that, since
        // closing may change it.
        nt_closedir(stream);
        errno = ENOMEM;
        return nullptr;
    }
    // The file systems here keep the case of names as created.
    dir->case_preserving = 1;
    dir->stream = stream;
    return dir;
}

namespace {

// Copies an entry as read; -8 when the name does not fit.
int copy_entry(const fileutl_dir_t* dir, int lower, const char* name, fileutl_dirent_t* entry) {
    size_t len = strlen(name);
    // The limit includes the terminator, so the longest name that fits has FILEUTL_NAME_MAX - 1
    // bytes.
    if (len >= FILEUTL_NAME_MAX) {
        return -8;
    }
    memcpy(entry->d_name, name, len + 1);
    // Lower case is applied only where the directory does not keep the case of names.
    // fileutl_opendir sets case_preserving, so names from its directories stay as stored.
    if (lower && !dir->case_preserving) {
        for (size_t i = 0; i < len; ++i) {
            entry->d_name[i] = static_cast<char>(tolower(static_cast<unsigned char>(entry->d_name[i])));
        }
    }
    entry->d_namlen = static_cast<uint16_t>(len);
    entry->d_reclen = static_cast<uint16_t>(len + 6);
    return 0;
}

}  // namespace

// Tells the outcomes apart by two values: a null result with 0 is the end of the directory, a null
// result with another code is an error, and -8 is a name that is too long. In the last case the
// entry has been read already, so the next call goes on behind it.
int fileutl_readdir_r(fileutl_dir_t* dir, int lower, fileutl_dirent_t* entry, fileutl_dirent_t** result) {
    nt_dirent raw{};
    nt_dirent* got = nullptr;
    int rc = nt_readdir_r(dir->stream, &raw, &got);
    if (rc != 0) {
        *result = nullptr;
        return rc;
    }
    if (got == nullptr) {
        *result = nullptr;
        return 0;
    }
    if (copy_entry(dir, lower, got->d_name, entry) != 0) {
        *result = nullptr;
        return -8;
    }
    *result = entry;
    return 0;
}

fileutl_dirent_t* fileutl_readdir(fileutl_dir_t* dir, int lower) {
    nt_dirent* got = nt_readdir(dir->stream);
    // The end, a read error and a name that is too long all give null here; fileutl_readdir_r
    // tells them apart.
    if (got == nullptr || copy_entry(dir, lower, got->d_name, &dir->entry) != 0) {
        return nullptr;
    }
    return &dir->entry;
}

int fileutl_closedir(fileutl_dir_t* dir) {
    if (nt_closedir(dir->stream) != 0) {
        return 1;
    }
    delete dir;
    return 0;
}

namespace {

// The header kept directly before the first element of a name array.
struct name_array_header {
    size_t capacity;
    size_t element_size;
    stg_area_t area;
    size_t count;
};
// The elements start directly after the header, so its size must keep them aligned for pointers.
static_assert(sizeof(name_array_header) % alignof(char*) == 0);

constexpr size_t kNameArrayInitial = 512;

// Steps back from the first element to the header. This holds only for arrays made by
// new_name_array; a pointer from elsewhere would reach foreign memory.
name_array_header* header_of(char** array) {
    return reinterpret_cast<name_array_header*>(reinterpret_cast<char*>(array) - sizeof(name_array_header));
}

char** new_name_array(stg_area_t area, size_t capacity) {
    size_t bytes = sizeof(name_array_header) + capacity * sizeof(char*);
    // Heap blocks are released one by one later, while blocks of another area are left to that
    // area. The area is noted in the header so that the release can tell which it is.
    void* block = area == STG_AREA_HEAP ? stg_malloc(bytes) : stg_alloc(area, bytes);
    if (block == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<name_array_header*>(block);
    *header = {capacity, sizeof(char*), area, 0};
    // Callers get the address behind the header and see an ordinary array of names.
    return reinterpret_cast<char**>(header + 1);
}

// Appends name; the array may move. False when memory runs out.
bool append_name(char*** array, char* name) {
    name_array_header* header = header_of(*array);
    // A full array is doubled: the 513th name moves 512 pointers into a block for 1024. When that
    // allocation fails, the old array is still whole and the caller keeps it.
    if (header->count == header->capacity) {
        char** grown = new_name_array(header->area, header->capacity * 2);
        if (grown == nullptr) {
            return false;
        }
        memcpy(grown, *array, header->count * sizeof(char*));
        // A new header starts with a count of 0, so the number of names copied has to be carried
        // over.
        header_of(grown)->count = header->count;
        if (header->area == STG_AREA_HEAP) {
            stg_free(header);
        }
        *array = grown;
        // The old header may have been freed just above; from here on the new one must be used.
        header = header_of(grown);
    }
    (*array)[header->count++] = name;
    return true;
}

}  // namespace

// Returns the number of names and hands the array to the caller, who releases it with
// fileutl_free_name_array. On failure the result is -1 and the caller's pointer is not set.
int fileutl_read_whole_dir(const char* path, stg_area_t area, char*** array) {
    if (area == STG_AREA_NULL) {
        area = STG_AREA_HEAP;
    }
    fileutl_dir_t* dir = fileutl_opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    char** names = new_name_array(area, kNameArrayInitial);
    bool ok = names != nullptr;
    while (ok) {
        nt_dirent raw{};
        nt_dirent* got = nullptr;
        if (nt_readdir_r(dir->stream, &raw, &got) != 0 || got == nullptr) {
            break;
        }
        if (strlen(got->d_name) >= FILEUTL_NAME_MAX) {
            break;
        }
        // The name lies in storage that lasts for one round of the loop, so a copy from the same
        // area as the array is kept.
        char* copy = stg_area_strdup(area, got->d_name);
        ok = copy != nullptr && append_name(&names, copy);
    }
    // Closed before the outcome is judged, so the directory is not left open when memory ran out.
    int closed = fileutl_closedir(dir);
    if (!ok || closed != 0) {
        // The pointer is null when even the first block could not be had, and the release accepts
        // that.
        fileutl_free_name_array(names);
        return -1;
    }
    *array = names;
    // The count is read from the header of the present block, as the array may have moved while it
    // grew.
    return static_cast<int>(header_of(names)->count);
}

void fileutl_free_name_array(char** array) {
    if (array == nullptr) {
        return;
    }
    name_array_header* header = header_of(array);
    // Names and array from another area are given back with that area, so nothing is freed here.
    if (header->area != STG_AREA_HEAP) {
        return;
    }
    for (size_t i = 0; i < header->count; ++i) {
        stg_free(array[i]);
    }
    // The allocation began at the header, so this is the address to free, not that of the array.
    stg_free(header);
}

// ---------------------------------------------------------------------------
// Changing files
// ---------------------------------------------------------------------------

int fileutl_rename(const char* from, const char* to) { return nt_rename(from, to) == 0 ? 0 : 1; }

int fileutl_unlink_or_warn(const char* path) {
    // A file that is already gone counts as removed, without a warning.
    if (nt_unlink(path) == 0 || errno == ENOENT) return 0;
    // The cause is needed twice, for the message and for the caller, and printing may overwrite
    // errno.
    const int error = errno;
    imsg_print(IMSG_KIND_WARNING, _ks_ks_msg_table_adr(), kMsgOperationOn, "unlink", path, imsg_strerror(error));
    errno = error;
    return 1;
}

namespace {

// Gives the temporary of r the protection of the file from (st): its user
// extended attributes (where this platform keeps a file's descriptor) and
// access list, then its owner, group and mode. 0 or an errno value.
int keep_protection(const char* from, const struct stat& st, const file_replace_t& r) {
    std::vector<char> names(1024);
    ssize_t listed;
    // Repeated because attributes may be added between asking for the length and reading the list;
    // ERANGE then asks for a larger buffer again.
    while ((listed = listxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
        const ssize_t need = listxattr(from, nullptr, 0);
        if (need < 0) return errno;
        // The extra byte keeps the size above 0, since a call with size 0 reports the length and
        // copies nothing.
        names.resize(static_cast<size_t>(need) + 1);
    }
    // A file system without extended attributes is no error. The count stays negative, so the loop
    // below does not run.
    if (listed < 0 && errno != ENOTSUP) return errno;
    std::vector<char> value;
    // The list is a row of zero-terminated names. For user.a and user.bc the offsets are 0 and 7,
    // and the loop ends at 15.
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names.data() + at)) + 1) {
        const char* name = names.data() + at;
        // Attributes of other kinds, such as those under security., are not carried over.
        if (strncmp(name, "user.", 5) != 0 && strcmp(name, "system.posix_acl_access") != 0) continue;
        const ssize_t size = getxattr(from, name, nullptr, 0);
        if (size < 0) return errno;
        value.resize(static_cast<size_t>(size));
        // The value may have changed since its size was asked for: a shorter one is copied with
        // its real length, a longer one ends in ERANGE.
        const ssize_t got = getxattr(from, name, value.data(), value.size());
        if (got < 0) return errno;
        if (fsetxattr(r.fd, name, value.data(), static_cast<size_t>(got), 0) != 0) return errno;
    }
    // The owner comes before the mode, because a change of owner can clear the set-user-ID and
    // set-group-ID bits. The mask removes the file type from the mode.
    if (fchown(r.fd, st.st_uid, st.st_gid) != 0 || fchmod(r.fd, st.st_mode & 07777) != 0) return errno;
    return 0;
}

}  // namespace

// Returns 0 or an errno value directly. A protect function given by the caller sets the protection
// of the temporary; without one the protection of an existing file is carried over, and a new file
// keeps what it was created with.
int fileutl_replace(const char* path, const void* data, size_t size,
                    const std::function<int(const char* temp)>& protect, bool* opened, file_replace_io* io) {
    // Cleared first, so that a true value afterwards means that the temporary was made and the
    // failure, if there was one, came later.
    if (opened != nullptr) *opened = false;
    if (path == nullptr || (data == nullptr && size > 0)) return EINVAL;
    // The file a link leads to is the one replaced, as a write through the
    // link would change it.
    char target[PATH_MAX];
    struct stat st {};
    bool existed = lstat(path, &st) == 0;
    // When the link leads nowhere, realpath fails and st still describes the link, which the test
    // for a regular file then refuses with EINVAL.
    if (existed && S_ISLNK(st.st_mode) && realpath(path, target) != nullptr) {
        path = target;
        existed = lstat(path, &st) == 0;
    }
    // A missing file is fine, as the replacement creates it. Another error means that the state of
    // the target is unknown.
    if (!existed && errno != ENOENT) return errno;
    // A device, pipe or directory has no contents a new file could take over.
    if (existed && !S_ISREG(st.st_mode)) return EINVAL;
    file_replace_t r;
    int e = file_replace_begin(&r, path, 0666, 0, io);
    if (e != 0) return e;
    if (opened != nullptr) *opened = true;
    e = file_replace_write(&r, data, size);
    // Content first, then protection, and the commit last, so the file does not appear under its
    // name before both are complete.
    if (e == 0 && protect) e = protect(r.temp);
    if (e == 0 && !protect && existed) e = keep_protection(path, st, r);
    if (e != 0) {
        // Whichever step failed, the temporary is given up and the first error is returned.
        file_replace_abandon(&r);
        return e;
    }
    return file_replace_commit(&r);
}

int fileutl_rename_unique_ext(const char* name, const char* suffix, char separator, size_t size, char* new_name) {
    if (suffix == nullptr) {
        suffix = "";
    }
    if (separator == '\0') {
        separator = '.';
    }
    char candidate[kPathSize];
    // The first candidate has no number. For a.log with suffix .old and separator '.', the row is
    // a.log.old, a.log.old.1, a.log.old.2 and so on.
    if (strutl_concat(candidate, sizeof candidate, 2, name, suffix) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    // The name is claimed by the rename itself, never tested first: a file
    // that appears under a free-looking name between a test and a replacing
    // rename would be lost.
    for (long counter = 1;; ++counter) {
        if (file_rename_noreplace(name, candidate) == 0) {
            break;
        }
        // These two errors mean that the candidate is taken, by a file or by a directory with
        // contents, and lead to the next number. Any other error would come back for every name,
        // so it ends the search.
        if (errno != EEXIST && errno != ENOTEMPTY) {
            return 1;
        }
        int n = snprintf(candidate, sizeof candidate, "%s%s%c%ld", name, suffix, separator, counter);
        if (n < 0 || static_cast<size_t>(n) >= sizeof candidate) {
            errno = ENAMETOOLONG;
            return 1;
        }
    }
    if (strutl_cpy_buf(new_name, candidate, size) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    // Candidates that were taken leave EEXIST behind, which is cleared on success.
    errno = 0;
    return 0;
}

int fileutl_rename_unique(const char* name, const char* suffix, size_t size, char* new_name) {
    return fileutl_rename_unique_ext(name, suffix, '.', size, new_name);
}

namespace {

// A directory (followed through links) is at path; errno is kept.
bool is_directory(const char* path) {
    // The caller has already looked at errno from nt_mkdir and may still return it, so the status
    // call must not disturb it.
    const int saved = errno;
    fileutl_stat_t st{};
    fileutl_stat(path, 1, &st);
    errno = saved;
    return fileutl_is_dir_status(st);
}

}  // namespace

// Climbs from the path until a directory exists, then makes the missing ones downwards. For
// a/b/c/f where only a exists, the list is a/b/c, a/b, and these are made in reverse. The last
// part, f, is made only when make_last is set.
int fileutl_mkpath(const char* path, int mode, int make_last) {
    // The missing ancestors, nearest first; made farthest first.
    std::vector<std::string> missing;
    std::string current = path;
    for (;;) {
        char dir[kPathSize];
        char leaf[FILEUTL_NAME_MAX];
        if (fileutl_strip_leaf(current.c_str(), sizeof dir, dir, sizeof leaf, leaf) != 0) {
            return 1;
        }
        // A path of a single part has no directory in front of it; its parent is the current
        // directory.
        if (dir[0] == '\0') {
            strcpy(dir, ".");
        }
        if (nt_access(dir, 0) == 0) {
            break;
        }
        // At a root, or when stripping no longer shortens the path, there is nothing left to climb
        // to. Without this test the loop would not end.
        if (fileutl_is_root_pn(dir) || current == dir) {
            errno = ENOENT;
            return 1;
        }
        missing.emplace_back(dir);
        current = dir;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another thread or process may make an ancestor between the look
        // above and here: a directory there now is passed, and the rest made.
        if (nt_mkdir(it->c_str(), mode) != 0 && !(errno == EEXIST && is_directory(it->c_str()))) {
            return 1;
        }
    }
    // Unlike an ancestor, a last part that is there already is a failure, with EEXIST in errno.
    if (make_last && nt_mkdir(path, mode) != 0) {
        return 1;
    }
    return 0;
}

namespace {

// Returns 0 for success, 1 for a bad descriptor and otherwise the errno value, which is also
// stored in errno.
int lock_range(int fd, int64_t offset, int64_t length, short type) {
    int err = filelock_range(fd, offset, length, type);
    if (err == 0) {
        return 0;
    }
    if (err == EBADF) {
        return 1;
    }
    // A range held by someone else is reported with the errno that belongs to a Windows lock
    // violation instead of EAGAIN.
    if (err == EAGAIN) {
        err = nt_dos_to_errno(ERROR_LOCK_VIOLATION);
    }
    errno = err;
    return err;
}

}  // namespace

int fileutl_lockfd(int fd, int64_t offset, int64_t length) { return lock_range(fd, offset, length, F_WRLCK); }

int fileutl_unlockfd(int fd, int64_t offset, int64_t length) { return lock_range(fd, offset, length, F_UNLCK); }

// ---------------------------------------------------------------------------
// Temporary objects and unique names
// ---------------------------------------------------------------------------

constinit std::atomic<const std::string*> fileutl_test_slots::default_tmpdir{nullptr};

namespace {

constexpr size_t kTmpReserve = 15;  // separator, prefix, number, terminator

// Files and directories count separately, so making one kind does not use up numbers of the other.
int g_file_counter = -1;  // under g_fileutl_mutex; -1 until seeded
int g_dir_counter = -1;

void strip_trailing(std::string& s) {
    // The stripping works in place on a C string, so it gets a writable, terminated copy.
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    fileutl_strip_pname_sep(buf.data());
    s = buf.data();
}

// A directory qualifies when it leaves room for a temporary name and can be written to. With a
// limit of 1023 the longest one accepted has 1007 characters, as 1007 + 15 is still below 1023.
bool usable_tmpdir(const char* dir, size_t limit) {
    return dir[0] != '\0' && strlen(dir) + kTmpReserve < limit && nt_access(dir, W_OK) == 0;
}

// Tries TMP, then TMPDIR, then /tmp, and settles for the current directory. A variable that is set
// but not usable is passed over like one that is missing.
std::string choose_default_tmpdir() {
    std::string chosen = ".";
    char value[kPathSize];
    size_t len = 0;
    if (nt_getenv("TMP", value, sizeof value, &len) != nullptr && len <= sizeof value &&
        usable_tmpdir(value, kPathSize - 1)) {
        chosen = value;
    } else if (nt_getenv("TMPDIR", value, sizeof value, &len) != nullptr && len <= sizeof value &&
               usable_tmpdir(value, kPathSize - 1)) {
        chosen = value;
    } else if (usable_tmpdir("/tmp", kPathSize - 1)) {
        chosen = "/tmp";
    }
    strip_trailing(chosen);
    return chosen;
}

// The process default, chosen at its first use and kept; a thread that chose
// it at the same time drops its copy.
const std::string& default_tmpdir() {
    // The acquire load pairs with the release in the exchange below, so a thread that sees the
    // pointer also sees the finished string.
    const std::string* dir = fileutl_test_slots::default_tmpdir.load(std::memory_order_acquire);
    if (dir != nullptr) return *dir;
    auto* chosen = new std::string(choose_default_tmpdir());
    const std::string* expected = nullptr;
    if (fileutl_test_slots::default_tmpdir.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel))
        return *chosen;
    delete chosen;
    // A failed exchange has stored the winner's pointer in expected, so both threads return the
    // same string. That string is not freed here, since callers hold references to it.
    return *expected;
}

// Seeding with the process id spreads the starting points, so processes that share a directory
// seldom begin at the same number.
int seed_counter() {
    std::minstd_rand rng(static_cast<unsigned>(getpid()));
    return static_cast<int>(rng() % kTmpNumbers);
}

// Shortens prefix, by whole characters, so that fixed + prefix fits limit
// bytes; false when not even an empty prefix does.
bool fit_prefix(std::string& prefix, size_t fixed, size_t limit, size_t max_chars) {
    if (fixed > limit) {
        return false;
    }
    // With a limit of 20 and 16 bytes fixed, 4 bytes are left and the prefix report becomes repo.
    size_t room = limit - fixed;
    size_t used = 0;
    size_t chars = 0;
    while (used < prefix.size() && chars < max_chars) {
        int n = strutl_mblen(prefix.c_str() + used, prefix.size() - used);
        // A byte that starts no valid character counts as one character, so the loop still moves
        // on.
        if (n <= 0) {
            n = 1;
        }
        // A character that would fit only in part is left out whole.
        if (used + static_cast<size_t>(n) > room) {
            break;
        }
        used += static_cast<size_t>(n);
        ++chars;
    }
    prefix.resize(used);
    return true;
}

// The directory with a separator to append names to, or false.
bool tmp_base(const char* dir, std::string& base) {
    char buf[kPathSize];
    size_t len = 0;
    // One byte less than the buffer is offered, which leaves room for the separator added below.
    if (fileutl_get_tmpdir(dir, buf, kPathSize - 1, &len) != 0) {
        return false;
    }
    base.assign(buf, len);
    if (!ends_with_sep(base)) {
        base.push_back('/');
    }
    return true;
}

std::string numbered(const std::string& base, const std::string& prefix, int number, const char* extension) {
    char digits[16];
    // Padding with zeros keeps the length at five digits: base /tmp/, prefix tmp, number 42 and
    // extension log give /tmp/tmp00042.log.
    snprintf(digits, sizeof digits, "%5.5d", number);
    std::string path = base + prefix + digits;
    if (extension != nullptr) {
        path.push_back('.');
        path.append(extension);
    }
    return path;
}

}  // namespace

int fileutl_get_tmpdir(const char* preferred, char* buffer, size_t size, size_t* length) {
    // Fetched before preferred is looked at, so the first call settles the process default even
    // when it does not need it.
    const std::string& fallback = default_tmpdir();
    // A preferred directory that is too long, missing or not writable is no error; the default
    // takes its place.
    if (preferred != nullptr && preferred[0] != '\0' && strlen(preferred) + kTmpReserve < size &&
        nt_access(preferred, W_OK) == 0) {
        std::string chosen = preferred;
        strip_trailing(chosen);
        strutl_cpy_buf(buffer, chosen.c_str(), size);
        if (length != nullptr) {
            *length = chosen.size();
        }
        return 0;
    }
    // The default must leave the same room for a name in the caller's buffer. The code 2 stands
    // for a buffer that is too small.
    if (fallback.size() + kTmpReserve >= size) {
        errno = ENAMETOOLONG;
        return 2;
    }
    strutl_cpy_buf(buffer, fallback.c_str(), size);
    if (length != nullptr) {
        *length = fallback.size();
    }
    return 0;
}

FILE* fileutl_tmpfile_ext_opt(const char* dir, const char* prefix, const char* extension, char* path_out, size_t size,
                              int binary, int mode) {
    if (dir != nullptr && dir[0] == '\0') {
        dir = nullptr;
    }
    if (extension != nullptr && extension[0] == '\0') {
        extension = nullptr;
    }
    std::string base;
    if (!tmp_base(dir, base)) {
        return nullptr;
    }
    std::string pfx = prefix != nullptr ? prefix : "tmp";
    // The path has to fit the caller's buffer as well as the module's own limit, whichever is
    // smaller.
    size_t limit = (path_out != nullptr && size < kPathSize) ? size : kPathSize;
    // The parts that cannot be shortened: directory, five digits, a dot with the extension, and
    // the terminator. For /tmp/ and log this is 5 + 5 + 4 + 1 = 15.
    size_t fixed = base.size() + 5 + (extension ? 1 + strlen(extension) : 0) + 1;
    if (!fit_prefix(pfx, fixed, limit, SIZE_MAX)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }

    // With O_EXCL the opening itself decides whether the name is free, so two processes cannot
    // both get the same file.
    int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
    int perm = mode == -1 ? 0666 : mode;
    std::string path;
    int fd = -1;
    {
        // Held through the whole search, so threads of this process draw different numbers.
        tvthread_lock_guard guard(&g_fileutl_mutex);
        if (g_file_counter < 0) {
            g_file_counter = seed_counter();
        }
        // The search starts one past the last number tried and wraps from 99999 to 0. Coming back
        // to this value means that all numbers were taken.
        const int first = (g_file_counter + 1) % kTmpNumbers;
        int number = first;
        for (;;) {
            path = numbered(base, pfx, number, extension);
            g_file_counter = number;
            do {
                fd = nt_open(path.c_str(), flags, perm);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                break;
            }
            // A refusal on a path that exists also means that the name is taken. A refusal without
            // such a file concerns the directory, where other numbers would not help.
            bool taken = errno == EEXIST || (errno == EACCES && nt_access(path.c_str(), 0) == 0);
            if (!taken) {
                return nullptr;
            }
            number = (number + 1) % kTmpNumbers;
            if (number == first) {
                errno = EEXIST;
                return nullptr;
            }
        }
    }
    // Without a returned path nobody could remove the file: it goes now and
    // its space when the stream is closed.
    bool named = path_out != nullptr;
    if (!named) {
        fileutl_unlink_or_warn(path.c_str());
    }
    FILE* stream = fdopen(fd, binary ? "w+b" : "w+");
    if (stream == nullptr) {
        // fdopen leaves the descriptor open when it fails, so it is closed here, and the cause is
        // kept across the cleanup.
        int err = errno;
        ::close(fd);
        if (named) {
            fileutl_unlink_or_warn(path.c_str());
        }
        errno = err;
        return nullptr;
    }
    if (named) {
        strutl_cpy_buf(path_out, path.c_str(), size);
    }
    return stream;
}

FILE* fileutl_tmpfile_ext(const char* dir, const char* prefix, const char* extension, char* path_out, size_t size) {
    return fileutl_tmpfile_ext_opt(dir, prefix, extension, path_out, size, 0, -1);
}

FILE* fileutl_tmpfile_ext_binary(const char* dir, const char* prefix, const char* extension, char* path_out,
                                 size_t size) {
    return fileutl_tmpfile_ext_opt(dir, prefix, extension, path_out, size, 1, -1);
}

// Works like the file version, but the name has no extension and the prefix is cut to three
// characters: report and 42 give rep00042.
int fileutl_tmpdir(const char* dir, const char* prefix, char* path_out, size_t size, int mode) {
    if (dir != nullptr && dir[0] == '\0') {
        dir = nullptr;
    }
    std::string base;
    if (!tmp_base(dir, base)) {
        return 1;
    }
    std::string pfx = prefix != nullptr ? prefix : "tmp";
    size_t limit = (path_out != nullptr && size < kPathSize) ? size : kPathSize;
    if (!fit_prefix(pfx, base.size() + 5 + 1, limit, 3)) {
        errno = ENAMETOOLONG;
        return 1;
    }
    int perm = mode == -1 ? 0777 : mode;
    std::string path;
    {
        tvthread_lock_guard guard(&g_fileutl_mutex);
        if (g_dir_counter < 0) {
            g_dir_counter = seed_counter();
        }
        const int first = (g_dir_counter + 1) % kTmpNumbers;
        int number = first;
        for (;;) {
            path = numbered(base, pfx, number, nullptr);
            g_dir_counter = number;
            // Creating the directory claims the name, so there is no gap between a test and its
            // use.
            if (nt_mkdir(path.c_str(), perm) == 0) {
                break;
            }
            // Only a name that is taken is worth another number; a missing or protected parent
            // would fail for all of them.
            if (errno != EEXIST) {
                return 1;
            }
            number = (number + 1) % kTmpNumbers;
            if (number == first) {
                errno = EEXIST;
                return 1;
            }
        }
    }
    if (path_out != nullptr) {
        strutl_cpy_buf(path_out, path.c_str(), size);
    }
    return 0;
}

// Proposes a name without creating anything, so it is not reserved for the caller. Control 0
// appends a time stamp, 1 looks for a free number, and other values are refused.
int fileutl_make_unique_pn(const char* base, const char* suffix, int control, size_t size, char* out) {
    if (suffix == nullptr) {
        suffix = "";
    }
    char candidate[kPathSize];
    if (strutl_concat(candidate, sizeof candidate, 2, base, suffix) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    if (control == 0) {
        const char* stamp = date_fmt_token_date_time_pname(time(nullptr));
        if (strutl_concat(candidate, sizeof candidate, 3, candidate, ".", stamp) != 0) {
            errno = ENAMETOOLONG;
            return 1;
        }
    } else if (control == 1) {
        // The plain name is tried first, then .1 up to .998. When that last one exists too, the
        // search ends with EEXIST.
        for (int n = 1; nt_access(candidate, 0) == 0; ++n) {
            if (n > 998) {
                errno = EEXIST;
                return 1;
            }
            int len = snprintf(candidate, sizeof candidate, "%s%s.%d", base, suffix, n);
            if (len < 0 || static_cast<size_t>(len) >= sizeof candidate) {
                errno = ENAMETOOLONG;
                return 1;
            }
        }
    } else {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kMsgBadUniqueControl, control);
        errno = EINVAL;
        return 1;
    }
    if (strutl_cpy_buf(out, candidate, size) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Reading lines
// ---------------------------------------------------------------------------

int fileutl_fgets_or_timeout(FILE* stream, int, size_t size, char* buffer, int* end_of_file, int* timed_out) {
    *end_of_file = 0;
    *timed_out = 0;
    if (size == 0) {
        errno = EINVAL;
        return 1;
    }
    // Clearing the whole buffer means that the bytes behind the line are zero as well.
    memset(buffer, 0, size);
    // Character by character, so that an interrupted read keeps what the line
    // had so far (a repeated fgets would drop it).
    size_t len = 0;
    // The lock covers the whole line: it permits the unlocked reads below and keeps other threads
    // from taking characters out of the middle.
    flockfile(stream);
    int rc = 0;
    // One byte is kept for the terminator, so a size of 1 gives an empty string without reading.
    // The rest of a line that is too long is left for the next call.
    while (len + 1 < size) {
        int c = getc_unlocked(stream);
        if (c == EOF) {
            if (ferror_unlocked(stream) && errno == EINTR) {
                // The error mark stays set until it is cleared, and would make a later end of file
                // look like an error.
                clearerr_unlocked(stream);
                continue;
            }
            // An error returns 1 with the characters read so far in the buffer. The end is
            // reported only when nothing was read: a last line ab without a newline is returned
            // first, and the next call sets the end mark.
            if (ferror_unlocked(stream)) {
                rc = 1;
            } else if (len == 0) {
                *end_of_file = 1;
            }
            break;
        }
        buffer[len++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    funlockfile(stream);
    buffer[len] = '\0';
    return rc;
}
