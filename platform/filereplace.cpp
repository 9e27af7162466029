// Durable replacement of a file: temporary, write, sync, rename, directory sync.
#include "platform/filereplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/platform_test_slots.h"

constinit std::atomic<platform_test_slots::file_replace_fault_hook_t> platform_test_slots::file_replace_fault{nullptr};

namespace {

using replace_step = platform_test_slots::file_replace_step;

// Numbers this process's temporaries: with the process id, a name that no
// live writer shares. A fault handler may take one.
std::atomic<unsigned> g_temp_number{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// Fresh names tried when one is taken (left by a dead writer that had this
// process id).
constexpr int kNameTries = 100;

int injected(const file_replace_t* r, replace_step s, size_t* size = nullptr) {
    const platform_test_slots::file_replace_fault_hook_t hook =
        platform_test_slots::file_replace_fault.load(std::memory_order_relaxed);
    return hook != nullptr ? hook(r, s, size) : 0;
}

// Appends text at *at of out (size bytes, a terminator kept): false when it
// does not fit.
bool put_text(char* out, size_t size, size_t* at, const char* text) {
    const size_t length = strlen(text);
    if (*at + length >= size) return false;
    memcpy(out + *at, text, length + 1);
    *at += length;
    return true;
}

bool put_number(char* out, size_t size, size_t* at, unsigned long n) {
    char digits[24];
    size_t i = sizeof digits;
    digits[--i] = '\0';
    do {
        digits[--i] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return put_text(out, size, at, digits + i);
}

// Closes *fd whatever the outcome (Linux releases a descriptor whose close
// fails): 0 or the close's errno value.
int close_step(const file_replace_t* r, int* fd, replace_step s) {
    int e = injected(r, s);
    if (::close(*fd) != 0 && e == 0) e = errno;
    *fd = -1;
    return e;
}

}  // namespace

int file_replace_begin(file_replace_t* r, const char* path, mode_t mode, unsigned flags) {
    *r = file_replace_t{};
    const char* slash = strrchr(path, '/');
    const char* leaf = slash != nullptr ? slash + 1 : path;
    if (leaf[0] == '\0' || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) return EISDIR;
    size_t at = 0;
    if (!put_text(r->path, sizeof r->path, &at, path)) return ENAMETOOLONG;
    char dir[PATH_MAX];
    const size_t dir_length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (dir_length == 0) {
        memcpy(dir, ".", 2);
    } else {
        memcpy(dir, path, dir_length);
        dir[dir_length] = '\0';
    }
    int e = injected(r, replace_step::open_dir);
    if (e == 0 && (r->dir = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) e = errno;
    if (e != 0) {
        r->dir = -1;
        return e;
    }
    // Only a temporary this call made is ever removed: its name is kept once
    // the exclusive creation succeeded.
    char temp[sizeof r->temp];
    for (int tries = 1;; ++tries) {
        at = 0;
        if (!put_text(temp, sizeof temp, &at, path) || !put_text(temp, sizeof temp, &at, ".") ||
            !put_number(temp, sizeof temp, &at, static_cast<unsigned long>(getpid())) ||
            !put_text(temp, sizeof temp, &at, ".") ||
            !put_number(temp, sizeof temp, &at, g_temp_number.fetch_add(1, std::memory_order_relaxed)) ||
            !put_text(temp, sizeof temp, &at, ".tmp")) {
            e = ENAMETOOLONG;
            break;
        }
        e = injected(r, replace_step::open_temp);
        if (e == 0 && (r->fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)) < 0) e = errno;
        if (e != EEXIST || tries == kNameTries) break;
    }
    if (e == 0) {
        memcpy(r->temp, temp, at + 1);
        if ((flags & FILE_REPLACE_EXACT_MODE) != 0) {
            e = injected(r, replace_step::chmod_temp);
            if (e == 0 && ::fchmod(r->fd, mode) != 0) e = errno;
        }
    } else {
        r->fd = -1;
    }
    if (e != 0) file_replace_abandon(r);
    return e;
}

int file_replace_write(file_replace_t* r, const void* data, size_t size) {
    if (r->fd < 0) return EBADF;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        size_t piece = size;
        const int e = injected(r, replace_step::write, &piece);
        if (e == EINTR) continue;
        if (e != 0) return e;
        const ssize_t n = ::write(r->fd, p, piece < size ? piece : size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int file_replace_commit(file_replace_t* r) {
    if (r->fd < 0 || r->dir < 0) return EBADF;
    // A failed sync leaves the written pages lost or unknown: the temporary
    // then never goes over the target.
    int e = injected(r, replace_step::fsync_temp);
    if (e == 0 && ::fsync(r->fd) != 0) e = errno;
    const int closed = close_step(r, &r->fd, replace_step::close_temp);
    if (e == 0) e = closed;
    if (e == 0) {
        e = injected(r, replace_step::rename);
        if (e == 0 && ::rename(r->temp, r->path) != 0) e = errno;
    }
    if (e != 0) {
        file_replace_abandon(r);
        return e;
    }
    r->temp[0] = '\0';
    e = injected(r, replace_step::fsync_dir);
    if (e == 0 && ::fsync(r->dir) != 0) e = errno;
    const int dir_closed = close_step(r, &r->dir, replace_step::close_dir);
    return e != 0 ? e : dir_closed;
}

void file_replace_abandon(file_replace_t* r) {
    if (r->fd >= 0) ::close(r->fd);
    if (r->temp[0] != '\0') ::unlink(r->temp);
    if (r->dir >= 0) ::close(r->dir);
    *r = file_replace_t{};
}

int file_replace(const char* path, const void* data, size_t size, mode_t mode, unsigned flags) {
    file_replace_t r;
    int e = file_replace_begin(&r, path, mode, flags);
    if (e == 0) e = file_replace_write(&r, data, size);
    if (e != 0) {
        file_replace_abandon(&r);
        return e;
    }
    return file_replace_commit(&r);
}
