// Long-path file calls over the POSIX calls: "/" paths of any length the
// kernel takes reach it unchanged, so most calls are the POSIX call with the
// system's own rules on top (read-only files, "w" opens, directory times).
#include "lib/nt/ntfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "platform/sid.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"

namespace {

// ---------------------------------------------------------------------------
// Long-path state.
// ---------------------------------------------------------------------------

enum : int { kLongPathUnknown = 0, kLongPathEnabled = 1, kLongPathDisabled = 2 };
// Changes are made under the library lock, while readers load it without one. Once it has left
// kLongPathUnknown nothing sets it back, but nt_disable_long_path can still turn enabled into
// disabled.
std::atomic<int> g_long_path{kLongPathUnknown};

// Without long paths a name must fit the classic 260-byte limit.
constexpr size_t kShortPathMax = 260;
// The longest absolute form the conversions make.
constexpr size_t kFullPathMax = 2048;

// Returns false so that a bool helper can set errno and leave in one statement.
bool fail(int err) {
    errno = err;
    return false;
}

// The absolute, textually resolved form of path (the object-manager form
// without link expansion).
bool full_path(const char* path, std::string& out) {
    if (path == nullptr) return fail(EFAULT);
    if (path[0] == '\0') return fail(ENOENT);
    // The buffer bounds the resolved form to 2047 bytes plus the terminator, even while long paths
    // are on. Calls that go through path_allowed do not meet this bound then, because it returns
    // before resolving anything.
    char buf[kFullPathMax];
    if (nt_get_object_pname(path, 0, buf, sizeof(buf)) != 0) {
        DWORD code = GetLastError();
        return fail(code == ERROR_BUFFER_OVERFLOW ? ENAMETOOLONG : nt_dos_to_errno(code));
    }
    out = buf;
    return true;
}

// Refuses what does not fit the classic limit while long paths are off.
bool path_allowed(const char* path) {
    if (path == nullptr) return fail(EFAULT);
    // With long paths on, nothing is resolved here. An empty or missing path is then left for the
    // POSIX call itself to refuse.
    if (nt_long_path_enabled()) return true;
    std::string full;
    // Both forms must stay under 260 bytes, so 259 is the longest that passes. The text as given
    // is measured first: a 300-byte path is refused even if its ".." parts would resolve to
    // something short. A short relative path can still fail below, once its absolute form is
    // known.
    if (strlen(path) >= kShortPathMax) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return fail(ENAMETOOLONG);
    }
    if (!full_path(path, full)) return false;
    if (full.size() >= kShortPathMax) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return fail(ENAMETOOLONG);
    }
    return true;
}

// Multibyte paths are UTF-8; a byte that is not part of a valid sequence maps
// to U+DC00 + byte (U+DC80..U+DCFF) so that any path converts back
// unchanged.
void to_wide(std::string_view in, std::wstring& out) {
    out.clear();
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For
        // C3 A9, C3 gives length 2 and cp 3; A9 then adds its low six bits, (3 << 6) | 0x29 =
        // 0xE9.
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not valid.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        if (!ok) {
            // A bad sequence costs its first byte alone, and decoding resumes at the next one, so
            // valid text after a stray byte survives. Bytes below 0x80 decode as themselves and do
            // not get here, hence the range starts at U+DC80: a lone FF becomes U+DCFF.
            out += static_cast<wchar_t>(0xDC00 + c);
            ++i;
        } else {
            out += static_cast<wchar_t>(cp);
            i += len;
        }
    }
}

// The reverse of to_wide. On failure out holds the part converted so far, so callers must not use
// it.
bool to_thin(const wchar_t* in, std::string& out) {
    out.clear();
    for (; *in != L'\0'; ++in) {
        auto cp = static_cast<uint32_t>(*in);
        // This test must come before the surrogate check further down, which would otherwise
        // refuse the very values to_wide makes for stray bytes.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC00);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            if (cp >= 0xD800 && cp <= 0xDFFF) return fail(EILSEQ);
            // Three-byte form, six bits in each trailing byte: U+20AC gives E2 (0xE0 | 2), 82
            // (0x80 | 2) and AC (0x80 | 0x2C).
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            return fail(EILSEQ);
        }
    }
    return true;
}

// Sets both error channels, since callers may look at errno or at GetLastError, and gives the -1
// that the int functions return.
int too_long() {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    errno = ENAMETOOLONG;
    return -1;
}

}  // namespace

int nt_long_path_enabled() {
    int state = g_long_path.load(std::memory_order_acquire);
    if (state != kLongPathUnknown) return state == kLongPathEnabled;
    nt_lib_lock();
    // Checked again under the lock: another thread may have settled the state, or
    // nt_disable_long_path may have run, between the first load and here.
    if (g_long_path.load() == kLongPathUnknown) {
        uint32_t value = 0;
        uint32_t size = sizeof(value);
        // The registry read may disturb errno. It is put back because path_allowed runs this in
        // front of ordinary file calls, which should not change errno when they succeed.
        int saved = errno;
        long status = ntregy_get_param(NTREGY_PARAM_DISABLE_UNICODE_LONG_PATH, &size, &value, nullptr);
        errno = saved;
        // Long paths go off only for a value that was read, has the full four bytes and is not
        // zero. A missing or unreadable setting leaves them on.
        bool disabled = status == 0 && size == sizeof(value) && value != 0;
        g_long_path.store(disabled ? kLongPathDisabled : kLongPathEnabled, std::memory_order_release);
    }
    nt_lib_unlock();
    return g_long_path.load() == kLongPathEnabled;
}

void nt_disable_long_path() {
    // The lock keeps this store from falling between the check and the store in
    // nt_long_path_enabled, where a first reader would overwrite it with enabled.
    nt_lib_lock();
    g_long_path.store(kLongPathDisabled, std::memory_order_release);
    nt_lib_unlock();
}

int nt_get_full_path(const char* path, char* buffer, size_t size) {
    if (buffer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string full;
    if (!nt_long_path_enabled() && path != nullptr && strlen(path) >= kShortPathMax) return too_long();
    if (!full_path(path, full)) return -1;
    if (!nt_long_path_enabled() && full.size() >= kShortPathMax) return too_long();
    // The size must cover the terminator too: a 10-byte path needs 11. The buffer is written only
    // after the checks have passed, so a failure leaves it untouched.
    if (full.size() + 1 > size) return too_long();
    memcpy(buffer, full.c_str(), full.size() + 1);
    return 0;
}

int nt_get_full_wide_path(const char* path, wchar_t* buffer, size_t size) {
    if (buffer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string full;
    if (!nt_long_path_enabled() && path != nullptr && strlen(path) >= kShortPathMax) return too_long();
    if (!full_path(path, full)) return -1;
    std::wstring wide;
    to_wide(full, wide);
    // The classic limit counts wide characters here, while the check on the path as given counts
    // bytes.
    if (!nt_long_path_enabled() && wide.size() >= kShortPathMax) return too_long();
    // size is in bytes, not characters. With a 4-byte wchar_t, a path of 10 characters needs (10 +
    // 1) * 4 = 44.
    if ((wide.size() + 1) * sizeof(wchar_t) > size) return too_long();
    wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return 0;
}

int nt_get_wide_path(const char* path, wchar_t* buffer, size_t size) {
    // Gives the absolute form as well, with the same limits and the same size in bytes; a relative
    // path does not stay relative.
    return nt_get_full_wide_path(path, buffer, size);
}

// Converts the text only: the path is not made absolute and the 260 limit is not applied. A wide
// character that has no UTF-8 form fails with EILSEQ.
int nt_get_thin_path(const wchar_t* path, char* buffer, size_t size) {
    if (path == nullptr || buffer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string thin;
    if (!to_thin(path, thin)) return -1;
    if (thin.size() + 1 > size) return too_long();
    memcpy(buffer, thin.c_str(), thin.size() + 1);
    return 0;
}

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------

int nt_open(const char* path, int flags, int mode) {
    if (!path_allowed(path)) return -1;
    return ::open(path, flags, mode);
}

int nt_close(int fd) { return ::close(fd); }

int nt_fclose(FILE* stream) { return ::fclose(stream); }

int nt_fstat(int fd, struct stat* buf) { return ::fstat(fd, buf); }

FILE* nt_fopen(const char* path, const char* mode) {
    if (mode == nullptr || strlen(mode) > 9) {
        errno = EINVAL;
        return nullptr;
    }
    if (!path_allowed(path)) return nullptr;
    if (mode[0] != 'w') return ::fopen(path, mode);
    // Open without truncation and cut afterwards: the file keeps its identity
    // (inode, owner, links) and others holding it open see it emptied.
    int flags = O_CREAT | (strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY);
    // These flags have to be handed to open here, because fdopen gets a descriptor that already
    // exists: it can no longer make the creation exclusive, and close-on-exec must hold from the
    // start.
    if (strchr(mode, 'e') != nullptr) flags |= O_CLOEXEC;
    if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
    int fd = nt_open(path, flags, 0600);
    if (fd < 0) return nullptr;
    // Devices and pipes have no length to cut, as with fopen's truncation.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && nt_ftruncate(fd, 0) != 0) {
        // close may change errno, so the reason for the failure is kept across it.
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    // fdopen does not truncate for "w", which is why the file was cut by hand above. On success
    // the stream owns the descriptor, and closing the stream closes it.
    FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return stream;
}

int nt_empty_file(const char* path) {
    // There is no O_CREAT, so a file that does not exist is an error and is not created.
    int fd = nt_open(path, O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    return ::close(fd) == 0 ? 0 : -1;
}

int nt_ftruncate(int fd, int64_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // Also moves the file position to the new end, which plain ftruncate does not do. A descriptor
    // that cannot seek, such as a pipe, fails here before anything is cut. After nt_fopen's cut to
    // 0, writing starts at offset 0.
    if (::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) return -1;
    return ::ftruncate(fd, static_cast<off_t>(length));
}

int nt_access(const char* path, int mode) {
    if (!path_allowed(path)) return -1;
    return ::access(path, mode);
}

int nt_chmod(const char* path, int mode) {
    if (!path_allowed(path)) return -1;
    return ::chmod(path, static_cast<mode_t>(mode));
}

int nt_rmdir(const char* path) {
    if (!path_allowed(path)) return -1;
    return ::rmdir(path);
}

int nt_mkdir(const char* path, int mode) {
    if (!path_allowed(path)) return -1;
    // -1 stands for the default 0777. Other modes keep their permission and special bits alone, so
    // 0100755 becomes 0755. The process's umask still applies to both.
    return ::mkdir(path, mode == -1 ? 0777 : static_cast<mode_t>(mode) & 07777);
}

int nt_unlink(const char* path) {
    // A refusal here keeps its own errno; the mapping below covers only what unlink reports.
    if (!path_allowed(path)) return -1;
    if (::unlink(path) == 0) return 0;
    // The three answers callers tell apart: gone, refused, anything else.
    switch (errno) {
    case ENOENT:
    case ENOTDIR: errno = ENOENT; break;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBUSY:
    case ETXTBSY: errno = EACCES; break;
    case ENAMETOOLONG: break;
    // Whatever is not listed, such as EROFS or EIO, ends up as EINVAL, so the original cause is
    // lost to the caller.
    default: errno = EINVAL; break;
    }
    return -1;
}

int nt_rename(const char* from, const char* to) {
    if (!path_allowed(from) || !path_allowed(to)) return -1;
    // rename() replaces the target atomically and leaves the source's mode
    // (read-only included) on the new name.
    return ::rename(from, to);
}

int nt_utimes(const char* path, const struct timeval times[2]) {
    if (!path_allowed(path)) return -1;
    struct timespec ts[2];
    if (times == nullptr) {
        struct timeval now;
        // One reading serves both stamps. nt_gettimeofday gives a new value at each call, so two
        // calls would make the access and modification times differ.
        nt_gettimeofday(&now, nullptr);
        ts[0].tv_sec = ts[1].tv_sec = now.tv_sec;
        ts[0].tv_nsec = ts[1].tv_nsec = now.tv_usec * 1000;
    } else {
        for (int i = 0; i < 2; ++i) {
            // Microseconds must be in 0..999999, also before 1970: 1.5 seconds before it is tv_sec
            // -2 with tv_usec 500000.
            if (times[i].tv_usec < 0 || times[i].tv_usec >= 1000000) {
                errno = EINVAL;
                return -1;
            }
            ts[i].tv_sec = times[i].tv_sec;
            ts[i].tv_nsec = times[i].tv_usec * 1000;
        }
    }
    if (::utimensat(AT_FDCWD, path, ts, 0) == 0) return 0;
    if (errno == EACCES || errno == EPERM) {
        // A directory we may not stamp keeps its times and counts as done.
        int err = errno;
        struct stat st;
        if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        errno = err;
    }
    return -1;
}

int nt_utime(const char* path, const struct utimbuf* times) {
    if (times == nullptr) {
        int64_t now = nt_time(nullptr);
        struct timeval tv[2] = {{static_cast<time_t>(now), 0}, {static_cast<time_t>(now), 0}};
        return nt_utimes(path, tv);
    }
    struct timeval tv[2] = {{times->actime, 0}, {times->modtime, 0}};
    return nt_utimes(path, tv);
}

int nt_stat(const char* path, struct stat* buf) {
    if (!path_allowed(path)) return -1;
    return ::stat(path, buf);
}

// ---------------------------------------------------------------------------
// Directory streams.
// ---------------------------------------------------------------------------

struct NT_DIR {
    DIR* dir = nullptr;
    // The entry nt_readdir returns a pointer to: the next nt_readdir on the stream overwrites it
    // and nt_closedir frees it. nt_readdir_r fills the caller's entry instead.
    nt_dirent entry{};
};

namespace {

// Fills entry from the next entry of the stream; false at the end (errno 0)
// or on a failure (errno set).
bool next_entry(NT_DIR* stream, nt_dirent* entry) {
    // readdir returns null both at the end and on failure and sets errno only on failure, so it
    // must be cleared first to tell them apart.
    errno = 0;
    struct dirent* d = ::readdir(stream->dir);
    if (d == nullptr) return false;
    size_t len = strnlen(d->d_name, sizeof(d->d_name));
    if (len >= sizeof(entry->d_name)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(entry->d_name, d->d_name, len);
    entry->d_name[len] = '\0';
    entry->d_namlen = static_cast<uint16_t>(len);
    entry->d_reclen = static_cast<uint16_t>(len + 5);
    return true;
}

}  // namespace

NT_DIR* nt_opendir(const char* dir) {
    if (!path_allowed(dir)) return nullptr;
    auto* stream = new (std::nothrow) NT_DIR;
    if (stream == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    stream->dir = ::opendir(dir);
    if (stream->dir == nullptr) {
        int err = errno;
        // The caller gets no stream to close, so it is freed here, with opendir's errno kept
        // across the delete.
        delete stream;
        errno = err;
        return nullptr;
    }
    return stream;
}

struct nt_dirent* nt_readdir(NT_DIR* stream) {
    if (stream == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    int saved = errno;
    if (next_entry(stream, &stream->entry)) {
        errno = saved;
        return &stream->entry;
    }
    // At the end errno goes back to what it was before the call. A caller that sets it to 0 first
    // can so tell the end from a failure.
    if (errno == 0) errno = saved;
    return nullptr;
}

int nt_readdir_r(NT_DIR* stream, struct nt_dirent* entry, struct nt_dirent** result) {
    if (stream == nullptr || entry == nullptr || result == nullptr) return EINVAL;
    *result = nullptr;
    int saved = errno;
    if (next_entry(stream, entry)) {
        errno = saved;
        *result = entry;
        return 0;
    }
    // The error is the return value and errno is left as it was. At the end of the directory this
    // is 0 with a null *result, so 0 alone does not mean that an entry was filled.
    int err = errno;
    errno = saved;
    return err;
}

int nt_closedir(NT_DIR* stream) {
    if (stream == nullptr) {
        errno = EBADF;
        return -1;
    }
    ::closedir(stream->dir);
    delete stream;
    return 0;
}

// ---------------------------------------------------------------------------
// Stream positions.
// ---------------------------------------------------------------------------

int nt_fgetpos(FILE* stream, int64_t* pos) {
    if (stream == nullptr || pos == nullptr) {
        errno = EINVAL;
        return -1;
    }
    off_t at = ::ftello(stream);
    if (at < 0) return -1;
    *pos = at;
    return 0;
}

int nt_fsetpos(FILE* stream, const int64_t* pos) {
    if (stream == nullptr || pos == nullptr || *pos < 0) {
        errno = EINVAL;
        return -1;
    }
    return ::fseeko(stream, static_cast<off_t>(*pos), SEEK_SET);
}

int64_t nt_ftell64(FILE* stream) {
    int64_t pos;
    // -1 is unambiguous, since a valid position is not negative.
    return nt_fgetpos(stream, &pos) == 0 ? pos : -1;
}

int nt_fseek64(FILE* stream, int64_t offset, int whence) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    switch (whence) {
    // Goes through nt_fsetpos, which refuses a negative position with EINVAL. The other two
    // origins accept a negative offset, which moves backwards.
    case SEEK_SET: return nt_fsetpos(stream, &offset);
    case SEEK_CUR:
    case SEEK_END: return ::fseeko(stream, static_cast<off_t>(offset), whence);
    default: errno = EINVAL; return -1;
    }
}

// ---------------------------------------------------------------------------
// Time and process.
// ---------------------------------------------------------------------------

int64_t nt_time(int64_t* out) {
    // Reads the clock directly and not through g_last_usec, so the answer can repeat or go back
    // with the system clock.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t now = ts.tv_sec;
    if (out != nullptr) *out = now;
    return now;
}

namespace {

// The last answer of nt_gettimeofday, in microseconds since 1970.
std::atomic<int64_t> g_last_usec{0};

// Time-zone answer, recomputed when the UTC minute changes.
struct tz_cache {
    // Guards the fields below. They are read and changed together, so that an offset and its
    // daylight flag come from the same moment.
    std::mutex mutex;
    bool valid = false;
    int64_t minute = 0;  // UTC minutes since 1970 of the answer
    int minuteswest = 0;
    int dsttime = 0;
};
tz_cache g_tz;

}  // namespace

int nt_gettimeofday(struct timeval* tv, struct timezone* tz) {
    if (tv == nullptr) return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Rounds to the nearest microsecond: 1499 ns gives 1 and 1500 ns gives 2. Rounding up from
    // 999999600 ns carries into the next second, because seconds and microseconds are split only
    // after the sum.
    int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000 + (ts.tv_nsec + 500) / 1000;
    // Strictly increasing across threads: a clock that has not moved, or went
    // back, gives the last answer plus one microsecond.
    int64_t last = g_last_usec.load(std::memory_order_relaxed);
    int64_t next;
    do {
        // With last at 1000, a clock at 1000 or 990 gives 1001 and one at 1005 gives 1005. When
        // another thread got in first, the exchange loads its value into last and next is worked
        // out again, so two threads cannot get the same answer.
        next = now > last ? now : last + 1;
    } while (!g_last_usec.compare_exchange_weak(last, next, std::memory_order_relaxed));
    tv->tv_sec = static_cast<time_t>(next / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(next % 1000000);
    if (tz != nullptr) {
        std::lock_guard<std::mutex> guard(g_tz.mutex);
        int64_t minute = next / 60000000;
        if (!g_tz.valid || g_tz.minute != minute) {
            time_t secs = tv->tv_sec;
            struct tm local;
            if (localtime_r(&secs, &local) != nullptr) {
                // tm_gmtoff includes daylight time; the standard offset is
                // what the zone keeps outside it.
                long west = -local.tm_gmtoff / 60;
                // New York in summer has tm_gmtoff -14400, which would give 240 minutes. The
                // zone's standard 18000 seconds give 300, and dsttime 1 reports the difference.
                // tzset comes first because localtime_r need not set the global timezone.
                if (local.tm_isdst > 0) {
                    tzset();
                    west = timezone / 60;
                }
                g_tz.minuteswest = static_cast<int>(west);
                g_tz.dsttime = local.tm_isdst > 0 ? 1 : 0;
                g_tz.valid = true;
            }
            // Stored even when localtime_r failed: an earlier valid answer is then used for the
            // rest of this minute. Without one, valid stays false and the next call tries again.
            g_tz.minute = minute;
        }
        tz->tz_minuteswest = g_tz.minuteswest;
        tz->tz_dsttime = g_tz.dsttime;
    }
    return 0;
}

int nt_sleep(unsigned seconds) {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    // nanosleep writes the time still to go into left, so a signal does not shorten the sleep:
    // interrupted after 2 of 5 seconds, it goes on for the other 3.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    return 0;
}

clock_t nt_times(struct tms* buf) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return static_cast<clock_t>(-1);
    if (buf != nullptr) {
        auto ms = [](const struct timeval& t) {
            return static_cast<clock_t>(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000);
        };
        buf->tms_utime = buf->tms_cutime = ms(usage.ru_utime);
        buf->tms_stime = buf->tms_cstime = ms(usage.ru_stime);
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<clock_t>(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

long nt_sysconf(int name) {
    switch (name) {
    case 2: return 1000;
    case 4: return 2147483647;
    default: return 0;
    }
}

long nt_pathconf(const char* /*path*/, int name) { return name == 3 ? 255 : 0; }

// Reads tm as local time and normalises its fields in place. The failure value -1 is also the
// second before 1970.
int64_t nt_mktime(struct tm* tm) { return static_cast<int64_t>(::mktime(tm)); }

char* nt_ctime(const int64_t* time) {
    // One buffer per thread: the text is valid until the same thread's next call and must not be
    // freed.
    thread_local char buf[64];
    if (time == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    time_t t = static_cast<time_t>(*time);
    struct tm local;
    // tm_year counts from 1900, so the limit is 8099. A year of five digits would outgrow the 26
    // bytes that asctime_r's text is defined to take. Times before 1970 are refused.
    if (*time < 0 || localtime_r(&t, &local) == nullptr || local.tm_year > 9999 - 1900) {
        errno = EINVAL;
        return nullptr;
    }
    return asctime_r(&local, buf);
}

int nt_uname(struct nt_utsname* buf) {
    if (buf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    memset(buf, 0, sizeof(*buf));
    snprintf(buf->sysname, sizeof(buf->sysname), "%s", "NT");
    char host[64] = {};
    if (sid_account_domain_name(host, sizeof(host)) == 0) {
        errno = EINVAL;
        return -1;
    }
    // The name is cut to 15 characters.
    snprintf(buf->nodename, sizeof(buf->nodename), "%.15s", host);
    OSVERSIONINFOA info{};
    // GetVersionExA needs the structure's size filled in before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(&info)) {
        errno = EINVAL;
        return -1;
    }
    snprintf(buf->release, sizeof(buf->release), "%d.%d", static_cast<int>(info.dwMajorVersion),
             static_cast<int>(info.dwMinorVersion));
    snprintf(buf->version, sizeof(buf->version), "%s", "X");
    // The processor names the runtime reports; this machine's processor is
    // none of the old ones listed.
    snprintf(buf->machine, sizeof(buf->machine), "%s", "i386");
    return 0;
}

namespace {

// The answer buffer of nt_getpass: grows by doubling, holds 8 characters.
std::mutex g_pass_mutex;
std::vector<char>* g_pass_buffer = nullptr;

}  // namespace

char* nt_getpass(const char* prompt) {
    // Held through the whole prompt, so calls from several threads ask one after another. The
    // result points into the shared buffer: the caller must not free it, and the next call
    // overwrites it.
    std::lock_guard<std::mutex> guard(g_pass_mutex);
    if (g_pass_buffer == nullptr) {
        g_pass_buffer = new (std::nothrow) std::vector<char>();
        if (g_pass_buffer == nullptr) return nullptr;
        try {
            g_pass_buffer->resize(1024);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    if (prompt != nullptr && prompt[0] != '\0') fputs(prompt, stdout);
    fflush(stdout);
    // The terminal, as the console is read on Windows; standard input when the
    // process has none.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool own_fd = fd >= 0;
    if (!own_fd) fd = STDIN_FILENO;
    struct termios saved;
    // False when the input is not a terminal, for example a pipe. The bytes are then read as they
    // come and no mode is changed or restored.
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        // Without ICANON the kernel hands over single bytes and no longer edits the line, so the
        // loop below handles backspace itself. With ICRNL off, Enter arrives as a carriage return,
        // which is why the loop stops at both line ends.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
        quiet.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::vector<char>& buf = *g_pass_buffer;
    size_t len = 0;
    bool ok = true;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error finishes the answer like Enter does: what was typed so far
        // is returned, possibly an empty text, not null.
        if (n <= 0 || c == '\r' || c == '\n') break;
        if (c == '\b' || c == 0x7f) {
            if (len > 0) --len;
            continue;
        }
        // Keeps one byte free for the terminator: with 1024 bytes, the buffer doubles when the
        // 1024th character arrives.
        if (len + 1 >= buf.size()) {
            try {
                buf.resize(buf.size() * 2);
            } catch (const std::bad_alloc&) {
                ok = false;
                break;
            }
        }
        buf[len++] = c;
    }
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    if (own_fd) ::close(fd);
    // The user's Enter was not echoed, so the line is ended here.
    fputs("\n", stdout);
    fflush(stdout);
    // Only the first eight characters are the answer; the rest is wiped.
    size_t keep = len < 8 ? len : 8;
    explicit_bzero(buf.data() + keep, buf.size() - keep);
    if (!ok) {
        explicit_bzero(buf.data(), buf.size());
        return nullptr;
    }
    buf[keep] = '\0';
    return buf.data();
}
