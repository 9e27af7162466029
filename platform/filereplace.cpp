// Durable replacement of a file: temporary, write, sync, rename, directory sync.
#include "platform/filereplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/platform_test_slots.h"

// Null means no step is altered. Constant initialization makes the hook readable before any
// constructor has run.
constinit std::atomic<platform_test_slots::file_replace_fault_hook_t> platform_test_slots::file_replace_fault{nullptr};

namespace {

using replace_step = platform_test_slots::file_replace_step;

// The base class has a protected destructor, so it cannot be a plain object; this final class can.
class libc_io final : public file_replace_libc_io {};

// Built at compile time, so a replacement made early in start-up or inside a fault handler finds
// it ready.
constinit libc_io g_libc;

// Numbers this process's temporaries: with the process id, a name that no
// live writer shares. A fault handler may take one.
std::atomic<unsigned> g_temp_number{0};
// A lock behind the counter could be held by the very thread that a fault handler interrupted.
static_assert(std::atomic<unsigned>::is_always_lock_free);

// Fresh names tried when one is taken (left by a dead writer that had this
// process id).
constexpr int kNameTries = 100;

// Asks the hook about step s: 0 lets the step go on, anything else is taken as its errno value.
// Only a write passes size, which the hook may lower.
int injected(const file_replace_t* r, replace_step s, size_t* size = nullptr) {
    const platform_test_slots::file_replace_fault_hook_t hook =
        platform_test_slots::file_replace_fault.load(std::memory_order_relaxed);
    return hook != nullptr ? hook(r, s, size) : 0;
}

// Step s: its injected failure, or else the call's (a negative result): 0
// or an errno value, noted in r->failed.
template <typename Call>
int run_step(file_replace_t* r, replace_step s, Call call) {
    // An injected failure skips the real call, so an injected failure to create the temporary
    // leaves no file behind.
    int e = injected(r, s);
    if (e == 0 && call() < 0) e = errno;
    if (e != 0) r->failed = s;
    return e;
}

// Appends text at *at of out (size bytes, a terminator kept): false when it
// does not fit.
bool put_text(char* out, size_t size, size_t* at, const char* text) {
    const size_t length = strlen(text);
    // The >= keeps a byte for the terminator: with size 8 and *at 5, three more characters are
    // refused and two fit.
    if (*at + length >= size) return false;
    memcpy(out + *at, text, length + 1);
    *at += length;
    return true;
}

// Fills the digits from the end of the buffer backwards, and the do loop makes 0 come out as "0".
// A 64-bit number has at most 20 digits, so 24 bytes hold it with its terminator.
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
// fails): 0 or the close's errno value, noted in r->failed when it is the
// first failure (first).
int close_step(file_replace_t* r, int* fd, replace_step s, bool first) {
    int e = injected(r, s);
    // The descriptor is closed even when a failure is injected, so none leaks; the injected value
    // then wins over the close's own.
    if (r->io->close(*fd) != 0 && e == 0) e = errno;
    *fd = -1;
    if (e != 0 && first) r->failed = s;
    return e;
}

}  // namespace

// The :: in these bodies reaches libc; without it each method would call itself.
int file_replace_libc_io::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t file_replace_libc_io::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int file_replace_libc_io::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int file_replace_libc_io::fsync(int fd) { return ::fsync(fd); }
int file_replace_libc_io::close(int fd) { return ::close(fd); }
int file_replace_libc_io::rename(const char* from, const char* to) { return ::rename(from, to); }
int file_replace_libc_io::unlink(const char* path) { return ::unlink(path); }

const char* file_replace_step_name(file_replace_step step) {
    switch (step) {
    case file_replace_step::open_dir: return "the directory's open";
    case file_replace_step::open_temp: return "the temporary's creation";
    case file_replace_step::chmod_temp: return "the temporary's mode";
    case file_replace_step::write: return "a write";
    case file_replace_step::fsync_temp: return "the temporary's sync";
    case file_replace_step::close_temp: return "the temporary's close";
    case file_replace_step::rename: return "the rename";
    case file_replace_step::fsync_dir: return "the directory's sync";
    case file_replace_step::close_dir: return "the directory's close";
    }
    return "a step";
}

int file_replace_begin(file_replace_t* r, const char* path, mode_t mode, unsigned flags, file_replace_io* io) {
    *r = file_replace_t{};
    r->io = io != nullptr ? io : &g_libc;
    const char* slash = strrchr(path, '/');
    const char* leaf = slash != nullptr ? slash + 1 : path;
    // A path such as "dir/" or ".." names a directory, which a rename of a file cannot replace.
    if (leaf[0] == '\0' || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) return EISDIR;
    size_t at = 0;
    if (!put_text(r->path, sizeof r->path, &at, path)) return ENAMETOOLONG;
    char dir[PATH_MAX];
    // "a" gives 0 and so ".", "/a" gives 1 and so "/", and "/etc/a" gives 4 and so "/etc".
    const size_t dir_length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (dir_length == 0) {
        memcpy(dir, ".", 2);
    } else {
        // This fits: dir_length is shorter than path, which has just fitted in PATH_MAX bytes.
        memcpy(dir, path, dir_length);
        dir[dir_length] = '\0';
    }
    // The directory is opened before anything is made and stays open, because the commit syncs it
    // through this descriptor.
    int e = run_step(r, replace_step::open_dir,
                     [&] { return r->dir = r->io->open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (e != 0) {
        r->dir = -1;
        return e;
    }
    // Only a temporary this call made is ever removed: its name is kept once
    // the exclusive creation succeeded.
    char temp[sizeof r->temp];
    // Each try takes a new number. Only EEXIST leads to another one, and after kNameTries that
    // EEXIST is returned.
    for (int tries = 1;; ++tries) {
        at = 0;
        if (!put_text(temp, sizeof temp, &at, path) || !put_text(temp, sizeof temp, &at, ".") ||
            !put_number(temp, sizeof temp, &at, static_cast<unsigned long>(getpid())) ||
            !put_text(temp, sizeof temp, &at, ".") ||
            !put_number(temp, sizeof temp, &at, g_temp_number.fetch_add(1, std::memory_order_relaxed)) ||
            !put_text(temp, sizeof temp, &at, ".tmp")) {
            e = ENAMETOOLONG;
            r->failed = replace_step::open_temp;
            break;
        }
        e = run_step(r, replace_step::open_temp, [&] {
            return r->fd = r->io->open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (e != EEXIST || tries == kNameTries) break;
    }
    if (e == 0) {
        // at is still the length of the name that was created, so at + 1 takes in the terminator.
        memcpy(r->temp, temp, at + 1);
        // open has applied the file-creation mask to mode; fchmod sets the bits that it took away.
        if ((flags & FILE_REPLACE_EXACT_MODE) != 0)
            e = run_step(r, replace_step::chmod_temp, [&] { return r->io->fchmod(r->fd, mode); });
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
        // The hook may shorten piece to force a short write; the minimum taken below keeps it from
        // passing the end of the data.
        int e = injected(r, replace_step::write, &piece);
        if (e == EINTR) continue;
        if (e == 0) {
            const ssize_t n = r->io->write(r->fd, p, piece < size ? piece : size);
            // After a short write the loop goes on with the rest: 4 of 10 bytes taken leaves p 4
            // further and size 6.
            if (n > 0) {
                p += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            // Going on after a write of 0 bytes could loop forever.
            e = n == 0 ? ENOSPC : errno;
            if (e == EINTR) continue;
        }
        // The temporary stays open here, so the caller has to abandon the replacement, as
        // file_replace does.
        r->failed = replace_step::write;
        return e;
    }
    return 0;
}

int file_replace_commit(file_replace_t* r) {
    if (r->fd < 0 || r->dir < 0) return EBADF;
    // A failed sync leaves the written pages lost or unknown: the temporary
    // then never goes over the target.
    int e = run_step(r, replace_step::fsync_temp, [&] { return r->io->fsync(r->fd); });
    // Closed even after a failed sync; passing e == 0 keeps r->failed at the sync in that case.
    const int closed = close_step(r, &r->fd, replace_step::close_temp, e == 0);
    if (e == 0) e = closed;
    if (e == 0) e = run_step(r, replace_step::rename, [&] { return r->io->rename(r->temp, r->path); });
    if (e != 0) {
        file_replace_abandon(r);
        return e;
    }
    // The rename used up the temporary's name; clearing it keeps a later abandon from unlinking
    // it.
    r->temp[0] = '\0';
    e = run_step(r, replace_step::fsync_dir, [&] { return r->io->fsync(r->dir); });
    const int dir_closed = close_step(r, &r->dir, replace_step::close_dir, e == 0);
    return e != 0 ? e : dir_closed;
}

void file_replace_abandon(file_replace_t* r) {
    // A file_replace_t that was never begun has no io yet.
    file_replace_io* io = r->io != nullptr ? r->io : &g_libc;
    if (r->fd >= 0) io->close(r->fd);
    if (r->temp[0] != '\0') io->unlink(r->temp);
    if (r->dir >= 0) io->close(r->dir);
    // The reset makes a second abandon do nothing, but it would also lose the failed step.
    const file_replace_step failed = r->failed;
    *r = file_replace_t{};
    r->failed = failed;
}

int file_replace(const char* path, const void* data, size_t size, mode_t mode, unsigned flags, file_replace_io* io) {
    file_replace_t r;
    int e = file_replace_begin(&r, path, mode, flags, io);
    if (e == 0) e = file_replace_write(&r, data, size);
    if (e != 0) {
        // Harmless after a failed begin, which has already reset r.
        file_replace_abandon(&r);
        return e;
    }
    return file_replace_commit(&r);
}

bool file_replace_is_temporary(const char* name, const char* leaf) {
    const size_t length = strlen(name);
    if (length < 5 || strcmp(name + length - 4, ".tmp") != 0) return false;
    // Back over ".<number>.<number>" before ".tmp".
    size_t end = length - 4;
    // For "a.12.3.tmp" end starts at 6; the first pass takes ".3" and leaves 4, the second takes
    // ".12" and leaves 1, the length of "a".
    for (int numbers = 0; numbers < 2; ++numbers) {
        const size_t last = end;
        while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
        if (end == last || end == 0 || name[end - 1] != '.') return false;
        --end;
    }
    return end > 0 && (leaf == nullptr || (strlen(leaf) == end && strncmp(name, leaf, end) == 0));
}

void file_replace_sweep(const char* dir, const char* leaf) {
    DIR* listing = opendir(dir);
    if (listing == nullptr) return;
    while (const dirent* e = readdir(listing)) {
        // Removal goes by the open listing, so it does not depend on the current directory.
        if (file_replace_is_temporary(e->d_name, leaf)) unlinkat(dirfd(listing), e->d_name, 0);
    }
    closedir(listing);
}
