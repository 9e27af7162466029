/*
 * Performs the engine's file calls on the operating system and lets another layer take their
 * place. Callers fetch the installed layer from an atomic pointer, which starts at the POSIX
 * object. That object repeats interrupted reads, writes and syncs and carries partial transfers
 * on, so a short count means end of file, a full disk or an error after some progress. The
 * replacement adapter turns sequential writes into positioned ones on the layer it picked up when
 * constructed. The directory helpers open, sync and close a directory through the current layer
 * and keep the errno of the first failure.
 */
#include "lib/dbengine/dbe_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/filelock.h"
#include "platform/fileroom.h"

namespace {

// Buffers per pwritev call (IOV_MAX on Linux).
constexpr int kMaxIov = 1024;

class posix_io final : public dbe_io {
public:
    int open(const char* path, int flags, int mode) override {
        int fd;
        do {
            // Close-on-exec: a started program (the dump tool) must not
            // inherit the database files.
            fd = ::open(path, flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    // Not repeated on EINTR: Linux has already released the descriptor by then, and a second close
    // could hit a file that another thread has just opened under the same number.
    int close(int fd) override { return ::close(fd); }

    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override {
        auto* p = static_cast<char*>(buf);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + int64_t(done)));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Bytes already read win over a later error: the caller gets the short count, and -1
            // comes back only when nothing was read.
            if (n < 0) {
                return done > 0 ? ssize_t(done) : -1;
            }
            if (n == 0) {
                break;
            }
            done += size_t(n);
        }
        return ssize_t(done);
    }

    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override {
        const auto* p = static_cast<const char*>(buf);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + int64_t(done)));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // What was written stays counted: the caller reports a
                // short write (no more space) rather than a failed one.
                return done > 0 ? ssize_t(done) : -1;
            }
            done += size_t(n);
        }
        return ssize_t(done);
    }

    ssize_t pwritev(int fd, const struct iovec* iov, int count, int64_t offset) override {
        // A copy to step through: a partial write goes on from where it ended.
        struct iovec rest[kMaxIov];
        size_t done = 0;
        while (count > 0) {
            // At most kMaxIov buffers go into one system call: 2500 buffers are written in rounds
            // of 1024, 1024 and 452. done runs on across the rounds, so each one starts where the
            // last ended.
            const int n_iov = std::min(count, kMaxIov);
            std::copy(iov, iov + n_iov, rest);
            struct iovec* cur = rest;
            int left = n_iov;
            while (left > 0) {
                // Empty buffers are stepped over before the call. If only empty ones were left,
                // pwritev would return 0, which the test below takes for a write that cannot go
                // on.
                if (cur->iov_len == 0) {
                    ++cur;
                    --left;
                    continue;
                }
                const ssize_t n = ::pwritev(fd, cur, left, static_cast<off_t>(offset + int64_t(done)));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return done > 0 ? ssize_t(done) : -1;
                }
                done += size_t(n);
                // Drops the buffers written in full and trims the one the write stopped in. With
                // buffers of 100 and 50 bytes and n = 120, k falls to 20, the first is passed, and
                // the second goes on 20 bytes in with 30 left.
                size_t k = size_t(n);
                while (left > 0 && k >= cur->iov_len) {
                    k -= cur->iov_len;
                    ++cur;
                    --left;
                }
                if (left > 0) {
                    cur->iov_base = static_cast<char*>(cur->iov_base) + k;
                    cur->iov_len -= k;
                }
            }
            iov += n_iov;
            count -= n_iov;
        }
        return ssize_t(done);
    }

    int fsync(int fd) override {
        int rc;
        // Only an interruption is retried. Any other error goes straight back, because a second
        // fsync could return 0 although the data never reached the disk.
        do {
            rc = ::fsync(fd);
        } while (rc < 0 && errno == EINTR);
        return rc;
    }

    int fsize(int fd, int64_t* size) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return -1;
        }
        *size = st.st_size;
        return 0;
    }

    int ftruncate(int fd, int64_t length) override { return ::ftruncate(fd, static_cast<off_t>(length)); }
    int allocate(int fd, int64_t offset, int64_t length) override {
        // file_keep_room returns the error number itself; it is moved into errno to fit the
        // layer's convention of -1 with errno.
        if (const int error = file_keep_room(fd, static_cast<off_t>(offset), static_cast<off_t>(length)); error != 0) {
            errno = error;
            return -1;
        }
        return 0;
    }
    int unlink(const char* path) override { return ::unlink(path); }
    int rename(const char* from, const char* to) override { return std::rename(from, to); }
    int exists(const char* path) override {
        struct stat st {};
        // stat follows symbolic links, so a link whose target is missing counts as not existing.
        return ::stat(path, &st);
    }
    int lock(int fd, int64_t offset, int64_t length, bool on) override {
        const int err = filelock_range(fd, offset, length, on ? F_WRLCK : F_UNLCK);
        if (err == 0) {
            return 0;
        }
        errno = err;
        return -1;
    }
};

// Holds no fields, so one object can serve all callers at once.
posix_io g_posix;
std::atomic<dbe_io*> g_io{&g_posix};

}  // namespace

ssize_t dbe_io::pwritev(int fd, const struct iovec* iov, int count, int64_t offset) {
    std::vector<uint8_t> joined;
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        joined.insert(joined.end(), p, p + iov[i].iov_len);
    }
    // A virtual call: it lands in the derived layer's own pwrite, which therefore sees the joined
    // data at one offset.
    return pwrite(fd, joined.data(), joined.size(), offset);
}

int dbe_io::allocate(int, int64_t, int64_t) { return 0; }

dbe_io* dbe_io_posix() { return &g_posix; }

dbe_io* dbe_io_current() { return g_io.load(std::memory_order_acquire); }

// The exchange swaps and fetches the old layer in one step, so a caller can put back exactly what
// it replaced.
dbe_io* dbe_io_install(dbe_io* io) { return g_io.exchange(io != nullptr ? io : &g_posix, std::memory_order_acq_rel); }

int dbe_replace_io::open(const char* path, int flags, mode_t mode) {
    const int fd = io_->open(path, flags, int(mode));
    // A directory opened for syncing must not displace the temporary as the file that write
    // accepts, nor reset its write position.
    if (fd >= 0 && (flags & O_DIRECTORY) == 0) {
        file_ = fd;
        at_ = 0;
    }
    return fd;
}

ssize_t dbe_replace_io::write(int fd, const void* data, size_t size) {
    if (fd != file_) {
        errno = EBADF;
        return -1;
    }
    const ssize_t n = io_->pwrite(fd, data, size, at_);
    // Advances by what was really written: after 300 of 512 bytes, the caller's next write starts
    // at 300.
    if (n > 0) {
        at_ += n;
    }
    return n;
}

int dbe_replace_io::fchmod(int, mode_t) {
    errno = ENOTSUP;
    return -1;
}

int dbe_replace_io::fsync(int fd) { return io_->fsync(fd); }

int dbe_replace_io::close(int fd) {
    // Forgotten before the close, so that write refuses this number even if the system hands it
    // out again for another file.
    if (fd == file_) {
        file_ = -1;
    }
    return io_->close(fd);
}

int dbe_replace_io::rename(const char* from, const char* to) { return io_->rename(from, to); }

int dbe_replace_io::unlink(const char* path) { return io_->unlink(path); }

int dbe_sync_directory(const char* dir) {
    dbe_io* io = dbe_io_current();
    // A directory that cannot be opened is not synced: its caller must not
    // go on as if the names in it would outlive a power cut.
    const int fd = io->open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        return DBE_DIR_NOT_OPENED;
    }
    int rc = io->fsync(fd) == 0 ? 0 : DBE_DIR_SYNC_FAILED;
    // Saved at once, since the close below may overwrite errno. A close error counts only when the
    // sync succeeded; otherwise the sync's error is the one reported.
    int err = errno;
    if (io->close(fd) != 0 && rc == 0) {
        rc = DBE_DIR_SYNC_FAILED;
        err = errno;
    }
    errno = err;
    return rc;
}

int dbe_sync_directory_of(const char* path) {
    const std::string text = path;
    const size_t slash = text.rfind('/');
    // "data/a.db" gives "data", "/a.db" gives "/", and a bare "a.db" gives ".", the working
    // directory. The root case is separate because the text before its slash is empty.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    return dbe_sync_directory(dir.c_str());
}
