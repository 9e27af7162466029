#include "lib/dbengine/testing/dbe_test_io.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

// --- In-memory files ---------------------------------------------------------------

// A file's descriptor; a directory's only where dirs is set.
dbe_mem_io::desc* dbe_mem_io::find(int fd, bool dirs) {
    auto it = fds_.find(fd);
    return it == fds_.end() || (!it->second.f && !dirs) ? nullptr : &it->second;
}

int dbe_mem_io::new_fd() const {
    int fd = 3;
    while (fds_.count(fd)) {
        ++fd;
    }
    return fd;
}

int dbe_mem_io::open(const char* path, int flags, int) {
    std::lock_guard<std::mutex> lock(mu_);
    if (flags & O_DIRECTORY) {
        const int fd = new_fd();
        fds_[fd] = {nullptr, path, flags};
        return fd;
    }
    auto it = files_.find(path);
    if (it == files_.end()) {
        if (!(flags & O_CREAT)) {
            errno = ENOENT;
            return -1;
        }
        it = files_.emplace(path, std::make_shared<file>()).first;
        events_.push_back({event::create, path, 0, {}, {}});
    } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        it->second->data.clear();
        events_.push_back({event::truncate, path, 0, {}, {}});
    }
    const int fd = new_fd();
    fds_[fd] = {it->second, path, flags};
    return fd;
}

int dbe_mem_io::close(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    // Closing a descriptor releases its byte-range locks.
    if (it->second.f) {
        std::erase_if(it->second.f->locks, [fd](const range& r) { return r.fd == fd; });
    }
    fds_.erase(it);
    return 0;
}

ssize_t dbe_mem_io::pread(int fd, void* buf, size_t size, int64_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    desc* d = find(fd);
    if (d == nullptr || (d->flags & O_ACCMODE) == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const std::vector<uint8_t>& data = d->f->data;
    if (size == 0 || uint64_t(offset) >= data.size()) {
        return 0;
    }
    const size_t n = std::min(size, data.size() - size_t(offset));
    std::memcpy(buf, data.data() + offset, n);
    return ssize_t(n);
}

ssize_t dbe_mem_io::pwrite(int fd, const void* buf, size_t size, int64_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    desc* d = find(fd);
    if (d == nullptr || (d->flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<uint8_t>& data = d->f->data;
    if (size == 0) {
        return 0;
    }
    if (data.size() < size_t(offset) + size) {
        data.resize(size_t(offset) + size, 0);
    }
    std::memcpy(data.data() + offset, buf, size);
    event e{event::write, d->path, offset, {}, {}};
    e.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size);
    events_.push_back(std::move(e));
    return ssize_t(size);
}

int dbe_mem_io::fsync(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    desc* d = find(fd, true);
    if (d == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!d->f) {
        events_.push_back({event::dir_sync, d->path, 0, {}, {}});
        return 0;
    }
    d->f->durable = d->f->data;
    events_.push_back({event::sync, d->path, 0, {}, {}});
    return 0;
}

int dbe_mem_io::fsize(int fd, int64_t* size) {
    std::lock_guard<std::mutex> lock(mu_);
    desc* d = find(fd);
    if (d == nullptr) {
        errno = EBADF;
        return -1;
    }
    *size = int64_t(d->f->data.size());
    return 0;
}

int dbe_mem_io::ftruncate(int fd, int64_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    desc* d = find(fd);
    if (d == nullptr || (d->flags & O_ACCMODE) == O_RDONLY || length < 0) {
        errno = d == nullptr ? EBADF : EINVAL;
        return -1;
    }
    d->f->data.resize(size_t(length), 0);
    events_.push_back({event::truncate, d->path, length, {}, {}});
    return 0;
}

int dbe_mem_io::unlink(const char* path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (files_.erase(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    events_.push_back({event::remove, path, 0, {}, {}});
    return 0;
}

int dbe_mem_io::rename(const char* from, const char* to) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) {
        errno = ENOENT;
        return -1;
    }
    auto f = it->second;
    files_.erase(it);
    files_[to] = f;
    events_.push_back({event::rename, from, 0, {}, to});
    return 0;
}

int dbe_mem_io::exists(const char* path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (files_.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int dbe_mem_io::lock(int fd, int64_t offset, int64_t length, bool on) {
    std::lock_guard<std::mutex> guard(mu_);
    desc* d = find(fd);
    if (d == nullptr) {
        errno = EBADF;
        return -1;
    }
    auto& locks = d->f->locks;
    auto overlaps = [&](const range& r) { return r.offset < offset + length && offset < r.offset + r.length; };
    if (!on) {
        std::erase_if(locks, [&](const range& r) { return r.fd == fd && overlaps(r); });
        return 0;
    }
    for (const range& r : locks) {
        if (r.fd != fd && overlaps(r)) {
            errno = EAGAIN;
            return -1;
        }
    }
    locks.push_back({fd, offset, length});
    return 0;
}

void dbe_mem_io::put(const std::string& path, const std::vector<uint8_t>& bytes, bool durable) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& f = files_[path];
    if (!f) {
        f = std::make_shared<file>();
    }
    f->data = bytes;
    if (durable) {
        f->durable = bytes;
    }
}

bool dbe_mem_io::has(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_.count(path) != 0;
}

std::vector<uint8_t> dbe_mem_io::bytes(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? std::vector<uint8_t>{} : it->second->data;
}

std::vector<uint8_t> dbe_mem_io::durable_bytes(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? std::vector<uint8_t>{} : it->second->durable;
}

std::vector<std::string> dbe_mem_io::paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, f] : files_) {
        out.push_back(path);
    }
    return out;
}

void dbe_mem_io::drop_unsynced() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [path, f] : files_) {
        f->data = f->durable;
        f->locks.clear();
    }
    fds_.clear();
}

void dbe_mem_io::clear_events() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
}

int dbe_mem_io::open_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return int(fds_.size());
}

// --- Counting and faults ----------------------------------------------------------

bool dbe_fault_io::take(op o, const std::string& path, fault* out) {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_[o];
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->o != o || (!it->match.empty() && path.find(it->match) == std::string::npos)) {
            continue;
        }
        if (--it->countdown > 0) {
            continue;
        }
        *out = *it;
        faults_.erase(it);
        ++fired_;
        return true;
    }
    return false;
}

std::string dbe_fault_io::path_of(int fd) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(fd);
    return it == open_.end() ? std::string() : it->second;
}

int dbe_fault_io::open(const char* path, int flags, int mode) {
    fault f;
    if (take(OPEN, path, &f) || ((flags & O_DIRECTORY) && take(OPENDIR, path, &f))) {
        errno = f.err;
        return -1;
    }
    const int fd = base_->open(path, flags, mode);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mu_);
        open_[fd] = path;
        open_max_ = std::max(open_max_, int(open_.size()));
    }
    return fd;
}

int dbe_fault_io::close(int fd) {
    fault f;
    const std::string path = path_of(fd);
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_.erase(fd);
    }
    // A failed close still releases the descriptor, as close(2) does.
    const int rc = base_->close(fd);
    if (take(CLOSE, path, &f)) {
        errno = f.err;
        return -1;
    }
    return rc;
}

ssize_t dbe_fault_io::pread(int fd, void* buf, size_t size, int64_t offset) {
    fault f;
    if (take(PREAD, path_of(fd), &f)) {
        errno = f.err;
        return -1;
    }
    return base_->pread(fd, buf, size, offset);
}

ssize_t dbe_fault_io::pwrite(int fd, const void* buf, size_t size, int64_t offset) {
    fault f;
    if (take(PWRITE, path_of(fd), &f)) {
        if (f.keep < 0) {
            errno = f.err;
            return -1;
        }
        const size_t keep = std::min(size, size_t(f.keep));
        return keep == 0 ? 0 : base_->pwrite(fd, buf, keep, offset);
    }
    return base_->pwrite(fd, buf, size, offset);
}

ssize_t dbe_fault_io::pwritev(int fd, const struct iovec* iov, int count, int64_t offset) {
    fault f;
    const std::string path = path_of(fd);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++calls_[PWRITEV];
    }
    if (take(PWRITE, path, &f)) {
        if (f.keep < 0) {
            errno = f.err;
            return -1;
        }
        // The first keep bytes of the buffers, as a full disk leaves them.
        std::vector<struct iovec> part;
        size_t left = size_t(f.keep);
        for (int i = 0; i < count && left > 0; ++i) {
            const size_t n = std::min(left, iov[i].iov_len);
            part.push_back({iov[i].iov_base, n});
            left -= n;
        }
        return part.empty() ? 0 : base_->pwritev(fd, part.data(), int(part.size()), offset);
    }
    return base_->pwritev(fd, iov, count, offset);
}

int dbe_fault_io::fsync(int fd) {
    fault f;
    if (take(FSYNC, path_of(fd), &f)) {
        errno = f.err;
        return -1;
    }
    return base_->fsync(fd);
}

int dbe_fault_io::fsize(int fd, int64_t* size) {
    fault f;
    if (take(FSIZE, path_of(fd), &f)) {
        errno = f.err;
        return -1;
    }
    return base_->fsize(fd, size);
}

int dbe_fault_io::ftruncate(int fd, int64_t length) {
    fault f;
    if (take(FTRUNCATE, path_of(fd), &f)) {
        errno = f.err;
        return -1;
    }
    return base_->ftruncate(fd, length);
}

int dbe_fault_io::allocate(int fd, int64_t offset, int64_t length) {
    fault f;
    if (take(ALLOCATE, path_of(fd), &f)) {
        errno = f.err;
        return -1;
    }
    return base_->allocate(fd, offset, length);
}

int dbe_fault_io::unlink(const char* path) {
    fault f;
    if (take(UNLINK, path, &f)) {
        errno = f.err;
        return -1;
    }
    return base_->unlink(path);
}

int dbe_fault_io::rename(const char* from, const char* to) {
    fault f;
    if (take(RENAME, from, &f)) {
        errno = f.err;
        return -1;
    }
    return base_->rename(from, to);
}

int dbe_fault_io::exists(const char* path) {
    fault f;
    if (take(EXISTS, path, &f)) {
        errno = f.err;
        return -1;
    }
    return base_->exists(path);
}

int dbe_fault_io::lock(int fd, int64_t offset, int64_t length, bool on) {
    fault f;
    if (take(LOCK, path_of(fd), &f)) {
        errno = f.err;
        return -1;
    }
    return base_->lock(fd, offset, length, on);
}

void dbe_fault_io::fail(op o, int err, int nth, const std::string& match) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back({o, err, -1, std::max(nth, 1), match});
}

void dbe_fault_io::short_write(int keep, int nth, const std::string& match) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back({PWRITE, ENOSPC, std::max(keep, 0), std::max(nth, 1), match});
}

void dbe_fault_io::clear_faults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
}

long dbe_fault_io::calls(op o) const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_[o];
}

void dbe_fault_io::reset_counts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::fill(std::begin(calls_), std::end(calls_), 0);
    open_max_ = int(open_.size());
}

int dbe_fault_io::fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
}

int dbe_fault_io::open_now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return int(open_.size());
}

int dbe_fault_io::open_max() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_max_;
}
