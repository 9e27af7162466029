/*
 * Simulates files in memory, with what a sync makes durable, and injects faults into file calls.
 * dbe_write_back tracks which byte ranges are dirty and which a failed sync lost; dbe_mem_io holds
 * one per file beside the current and durable bytes, and records its changes as events that can be
 * streamed out, read back and replayed. dbe_fault_io stands in front of another io object: it
 * counts calls, asks take whether a queued fault is due, and otherwise passes the call on. The
 * public calls of both io classes take mu_ for their own state, so helpers such as record and find
 * rely on the caller holding it.
 */
#include "lib/dbengine/testing/dbe_test_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

// --- What a failed sync lets go -----------------------------------------------------

namespace {

using range = dbe_write_back::range;

// Adds r to sorted, disjoint ranges, joining those it meets.
void add_range(std::vector<range>* set, range r) {
    if (r.first >= r.second) {
        return;
    }
    std::vector<range> out;
    for (const range& x : *set) {
        // Strict comparisons, so ranges that only touch are joined too: 0 to 4096 and 4096 to 8192
        // become 0 to 8192. Since the set is sorted and disjoint, one pass is enough even as r
        // grows.
        if (x.second < r.first || r.second < x.first) {
            out.push_back(x);
        } else {
            r = {std::min(r.first, x.first), std::max(r.second, x.second)};
        }
    }
    out.push_back(r);
    std::sort(out.begin(), out.end());
    *set = std::move(out);
}

// Takes r out of sorted, disjoint ranges; appends what it took to *taken.
void cut_range(std::vector<range>* set, range r, std::vector<range>* taken = nullptr) {
    std::vector<range> out;
    for (const range& x : *set) {
        if (x.second <= r.first || r.second <= x.first) {
            out.push_back(x);
            continue;
        }
        // Up to two pieces of x survive: taking 4096 to 8192 out of 0 to 12288 leaves 0 to 4096
        // and 8192 to 12288.
        if (x.first < r.first) {
            out.push_back({x.first, r.first});
        }
        if (r.second < x.second) {
            out.push_back({r.second, x.second});
        }
        if (taken != nullptr) {
            taken->push_back({std::max(x.first, r.first), std::min(x.second, r.second)});
        }
    }
    *set = std::move(out);
}

}  // namespace

void dbe_write_back::written(int64_t offset, int64_t size, std::vector<range>* again) {
    if (size <= 0) {
        return;
    }
    const range own = {offset, offset + size};
    // Rounded outwards to whole units: with a unit of 4096, 100 bytes at 5000 give 4096 to 8192.
    // With a unit of 1 this equals own.
    const range units = {offset / unit_ * unit_, (own.second + unit_ - 1) / unit_ * unit_};
    if (!lost_.empty()) {
        std::vector<range> taken;
        // Lost ranges in the touched units become dirty again, so the next good sync writes them.
        // If the whole page above was lost, again receives 4096 to 5000 and 5100 to 8192.
        cut_range(&lost_, units, &taken);
        if (again != nullptr) {
            // Beside the write's own bytes, which reach the disk as the write.
            for (const range& t : taken) {
                std::vector<range> rest = {t};
                cut_range(&rest, own);
                again->insert(again->end(), rest.begin(), rest.end());
            }
        }
    }
    add_range(&dirty_, units);
}

void dbe_write_back::truncated(int64_t length) {
    // Bytes past the new end are neither dirty nor lost any more. Should the file grow again, the
    // zeros there are new content, and a stale lost range would make synced put old durable bytes
    // in their place.
    const range beyond = {length, INT64_MAX};
    cut_range(&dirty_, beyond);
    cut_range(&lost_, beyond);
}

void dbe_write_back::sync_failed() {
    // The ranges move from dirty to lost rather than staying dirty; otherwise a second sync would
    // appear to save data the first one dropped.
    for (const range& r : dirty_) {
        add_range(&lost_, r);
    }
    dirty_.clear();
}

std::vector<uint8_t> dbe_write_back::synced(const std::vector<uint8_t>& cur, const std::vector<uint8_t>& dur) {
    dirty_.clear();
    std::vector<uint8_t> out = cur;
    // Everything current becomes durable except the lost ranges, which keep their old durable
    // bytes, or zeros where the durable file was shorter. lost_ is not cleared: a good sync does
    // not recover them, only a new write or a truncation takes them out. The size check is needed
    // because ranges are rounded up to units and can pass the end of the file.
    for (const range& r : lost_) {
        for (int64_t i = r.first; i < r.second && size_t(i) < out.size(); ++i) {
            out[size_t(i)] = size_t(i) < dur.size() ? dur[size_t(i)] : 0;
        }
    }
    return out;
}

void dbe_write_back::clear() {
    dirty_.clear();
    lost_.clear();
}

// --- In-memory files ---------------------------------------------------------------

void dbe_mem_io::record(event e) {
    // An event on the stream is the kind in one byte, then path, offset, bytes and new name, with
    // each text led by a 4-byte length, the offset in 8 bytes, and numbers lowest byte first. A
    // sync of "ab" takes 1 + 6 + 8 + 4 + 4 = 23 bytes. read_stream must be kept in step with this
    // layout.
    if (stream_fd_ >= 0) {
        std::string r(1, char(e.kind));
        auto num = [&r](uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) {
                r.push_back(char(v >> (8 * i)));
            }
        };
        auto text = [&](const void* p, size_t n) {
            num(n, 4);
            r.append(static_cast<const char*>(p), n);
        };
        text(e.path.data(), e.path.size());
        num(uint64_t(e.offset), 8);
        text(e.bytes.data(), e.bytes.size());
        text(e.to.data(), e.to.size());
        // write may take part of the data or be interrupted, so it goes on from done. Another
        // failure ends the streaming of this event, which is still kept in events_.
        for (size_t done = 0; done < r.size();) {
            const ssize_t n = ::write(stream_fd_, r.data() + done, r.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
    }
    events_.push_back(std::move(e));
}

// A file's descriptor; a directory's only where dirs is set.
dbe_mem_io::desc* dbe_mem_io::find(int fd, bool dirs) {
    // A directory's descriptor has no file behind it, so calls that leave dirs unset treat it as
    // unknown and answer EBADF, while sync accepts it.
    auto it = fds_.find(fd);
    return it == fds_.end() || (!it->second.f && !dirs) ? nullptr : &it->second;
}

int dbe_mem_io::new_fd() const {
    // The lowest free number from 3 up, leaving out the standard streams. These numbers have
    // meaning only in fds_, not to the system, and are used again after a close.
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
        // No check that the directory exists: the model knows files by full path and has no
        // directory entries.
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
        it->second->wb.set_unit(redirty_unit_);
        // Recorded before a truncation that O_TRUNC adds below, so that a replay finds the file
        // already there.
        record({event::create, path, 0, {}, {}});
    } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        it->second->data.clear();
        it->second->wb.truncated(0);
        record({event::truncate, path, 0, {}, {}});
    }
    const int fd = new_fd();
    // The descriptor shares ownership of the file, so its data outlives an unlink, or a rename
    // over its name, until the descriptor is closed.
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
        // Inside this class range is a lock record with fd, offset and length, not the pair of
        // offsets the alias above names.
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
    // At or past the end reads as 0 bytes, not as an error. Nearer the end the read is short: 4
    // bytes at offset 8 of a 10-byte file return 2.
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
    // A write past the end fills the gap with zeros, as a sparse file reads.
    if (data.size() < size_t(offset) + size) {
        data.resize(size_t(offset) + size, 0);
    }
    std::memcpy(data.data() + offset, buf, size);
    // The pages made dirty again are not asked for here, as data already holds their contents.
    // dbe_power_cut works them out from the event with a dbe_write_back of its own.
    d->f->wb.written(offset, int64_t(size));
    event e{event::write, d->path, offset, {}, {}};
    e.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size);
    record(std::move(e));
    return ssize_t(size);
}

int dbe_mem_io::fsync(int fd) { return sync(fd, 0); }

int dbe_mem_io::fsync_fails(int fd, int err) { return sync(fd, err); }

int dbe_mem_io::sync(int fd, int err) {
    std::lock_guard<std::mutex> lock(mu_);
    desc* d = find(fd, true);
    if (d == nullptr) {
        errno = EBADF;
        return -1;
    }
    // For a directory only the event is recorded. This class does not track which names are
    // durable; dbe_power_cut does that from the record.
    if (!d->f) {
        record({err != 0 ? event::dir_sync_failed : event::dir_sync, d->path, 0, {}, {}});
    } else if (err != 0) {
        d->f->wb.sync_failed();
        record({event::sync_failed, d->path, 0, {}, {}});
    } else {
        d->f->durable = d->f->wb.synced(d->f->data, d->f->durable);
        record({event::sync, d->path, 0, {}, {}});
    }
    // errno is set last because record may call write on the stream, which can change it.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

void dbe_mem_io::set_redirty_unit(int64_t unit) {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept for files created later as well as given to the present ones. It must be above 0, since
    // written divides by it.
    redirty_unit_ = unit;
    for (auto& [path, f] : files_) {
        f->wb.set_unit(unit);
    }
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
    // Also grows a file, with zeros. The event carries the new length in its offset field.
    d->f->data.resize(size_t(length), 0);
    d->f->wb.truncated(length);
    record({event::truncate, d->path, length, {}, {}});
    return 0;
}

int dbe_mem_io::unlink(const char* path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (files_.erase(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    record({event::remove, path, 0, {}, {}});
    return 0;
}

int dbe_mem_io::rename(const char* from, const char* to) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) {
        errno = ENOENT;
        return -1;
    }
    // This copy keeps the file alive while its old name is erased. Erasing first also makes a
    // rename onto the same name harmless: the entry is simply put back. A file already at the
    // target loses that name.
    auto f = it->second;
    files_.erase(it);
    files_[to] = f;
    record({event::rename, from, 0, {}, to});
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
    // Half-open ranges, so a lock of 10 bytes at 0 does not meet one that starts at 10.
    auto overlaps = [&](const range& r) { return r.offset < offset + length && offset < r.offset + r.length; };
    if (!on) {
        // Drops whole locks that meet the range and does not split them: unlocking byte 5 releases
        // a lock on 0 to 10 entirely.
        std::erase_if(locks, [&](const range& r) { return r.fd == fd && overlaps(r); });
        return 0;
    }
    for (const range& r : locks) {
        // Conflicts are between descriptors, even within one process, and a busy range fails at
        // once instead of waiting. A descriptor does not conflict with its own locks.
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
    // Replaces the contents in place, so open descriptors see the new bytes. No event is recorded:
    // a replay has to be given these files as its starting state.
    auto& f = files_[path];
    if (!f) {
        f = std::make_shared<file>();
        f->wb.set_unit(redirty_unit_);
    }
    f->data = bytes;
    if (durable) {
        f->durable = bytes;
        f->wb.clear();
    } else {
        // The durable bytes stay as they were; the new ones count as dirty until a sync.
        f->wb.written(0, int64_t(bytes.size()));
    }
}

bool dbe_mem_io::has(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_.count(path) != 0;
}

std::vector<uint8_t> dbe_mem_io::bytes(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(path);
    // A missing file and an empty one both give an empty result; has tells them apart.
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
    // The state after a cut where nothing unsynced survived. Names stay as they are, so a file
    // that was created but never synced remains, empty. Descriptors from before are gone, and
    // using one gives EBADF.
    for (auto& [path, f] : files_) {
        f->data = f->durable;
        f->locks.clear();
        f->wb.clear();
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

void dbe_mem_io::stream_to(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    // A real system descriptor, unlike those open hands out; a negative one stops the streaming.
    // It is not closed here.
    stream_fd_ = fd;
}

bool dbe_mem_io::read_stream(const std::string& data, std::vector<event>* out) {
    size_t at = 0;
    auto num = [&](uint64_t* v, int bytes) {
        if (at + size_t(bytes) > data.size()) {
            return false;
        }
        *v = 0;
        // The cast to uint8_t matters: a char of 128 or more may be negative, and widening it
        // directly would set all the higher bits.
        for (int i = 0; i < bytes; ++i) {
            *v |= uint64_t(uint8_t(data[at + size_t(i)])) << (8 * i);
        }
        at += size_t(bytes);
        return true;
    };
    auto text = [&](auto* s) {
        uint64_t n = 0;
        if (!num(&n, 4) || at + n > data.size()) {
            return false;
        }
        s->assign(data.begin() + long(at), data.begin() + long(at + n));
        at += n;
        return true;
    };
    // Events are appended to out as they are decoded. When the data ends in the middle of one, as
    // after the writer was killed, the result is false but the whole events before it are kept. A
    // kind numbered above dir_sync_failed is refused as well.
    while (at < data.size()) {
        event e{event::kind_t(uint8_t(data[at++])), {}, 0, {}, {}};
        uint64_t offset = 0;
        if (e.kind > event::dir_sync_failed || !text(&e.path) || !num(&offset, 8) || !text(&e.bytes) || !text(&e.to)) {
            return false;
        }
        e.offset = int64_t(offset);
        out->push_back(std::move(e));
    }
    return true;
}

void dbe_mem_io::apply(const event& e) {
    const char* path = e.path.c_str();
    // Replays through the public calls, which lock for themselves, so apply must not hold mu_.
    // They also record the event again in this object. An event whose file cannot be opened is
    // skipped.
    auto on_file = [&](int flags, auto call) {
        const int fd = open(path, flags, 0600);
        if (fd >= 0) {
            call(fd);
            close(fd);
        }
    };
    switch (e.kind) {
    case event::create: on_file(O_RDWR | O_CREAT, [](int) {}); break;
    case event::write: on_file(O_RDWR, [&](int fd) { pwrite(fd, e.bytes.data(), e.bytes.size(), e.offset); }); break;
    case event::truncate: on_file(O_RDWR, [&](int fd) { ftruncate(fd, e.offset); }); break;
    case event::sync: on_file(O_RDONLY, [&](int fd) { fsync(fd); }); break;
    case event::sync_failed: on_file(O_RDONLY, [&](int fd) { fsync_fails(fd, EIO); }); break;
    case event::dir_sync: on_file(O_RDONLY | O_DIRECTORY, [&](int fd) { fsync(fd); }); break;
    case event::dir_sync_failed: on_file(O_RDONLY | O_DIRECTORY, [&](int fd) { fsync_fails(fd, EIO); }); break;
    case event::remove: unlink(path); break;
    case event::rename: rename(path, e.to.c_str()); break;
    }
}

// --- Counting and faults ----------------------------------------------------------

bool dbe_fault_io::take(op o, const std::string& path, fault* out) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the faults are looked at, so calls that fail by injection are included.
    ++calls_[o];
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->o != o || (!it->match.empty() && path.find(it->match) == std::string::npos)) {
            continue;
        }
        // Every matching fault ahead of the one that fires counts down; those behind it do not see
        // this call. With faults of nth 1 and 2 queued in that order, the first fires on call 1
        // and the second on call 3.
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
    // An unknown descriptor gives an empty path, which a fault with a match text cannot hit.
    return it == open_.end() ? std::string() : it->second;
}

int dbe_fault_io::open(const char* path, int flags, int mode) {
    fault f;
    // Opening a directory counts as OPEN and then, unless an OPEN fault fired, as OPENDIR too, so
    // an nth for OPEN includes directories.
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
        // Erased before the real close: once the number is free, another thread's open may get it,
        // and a later erase would remove that new entry. The path was read earlier because the
        // CLOSE fault is matched against it.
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
        // A short write succeeds with a smaller count: keep 100 on a 4096-byte write stores and
        // returns 100. With keep 0 nothing is passed on.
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
        // Counted here as PWRITEV and by take as PWRITE, so faults set for PWRITE cover both kinds
        // of write.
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
            // With keep 5000 and two buffers of 4096 bytes, part holds 4096 and then 904.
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
        // In-memory files let go of what the failed sync did not write.
        if (auto* mem = dynamic_cast<dbe_mem_io*>(base_)) {
            // The call also sets errno and records the failure, so the event log shows it. With
            // other bases the sync is simply not made.
            return mem->fsync_fails(fd, f.err);
        }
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
    // A fault's match text is compared with the old name, not the new one.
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
    // Locking and unlocking both count as LOCK, which matters when choosing nth.
    if (take(LOCK, path_of(fd), &f)) {
        errno = f.err;
        return -1;
    }
    return base_->lock(fd, offset, length, on);
}

void dbe_fault_io::fail(op o, int err, int nth, const std::string& match) {
    std::lock_guard<std::mutex> lock(mu_);
    // A keep of -1 marks an outright failure, as opposed to a short write. An nth below 1 means
    // the next matching call.
    faults_.push_back({o, err, -1, std::max(nth, 1), match});
}

void dbe_fault_io::short_write(int keep, int nth, const std::string& match) {
    std::lock_guard<std::mutex> lock(mu_);
    // keep is held at 0 or more, since a negative value would turn this into an outright failure.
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
    // The peak starts again from what is open now, not from 0. Queued faults and the count of
    // fired ones are left alone.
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
