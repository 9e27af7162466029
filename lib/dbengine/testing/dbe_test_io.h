// I/O layers for tests of the engine (installed with dbe_io_install).
//
// dbe_mem_io keeps files in memory and remembers what each file held at its
// last fsync: drop_unsynced() is a power cut that loses everything written
// since. Creating, renaming and removing a file count as durable at once
// (the directory is taken as journalled); file contents only through fsync.
// It records the ordered writes, syncs and name changes, and the syncs of
// directories (opened with O_DIRECTORY: any path is a directory), so that the
// images a power cut could leave can be built from them, also where a name
// change is durable only once its directory is synced; a vectored write is
// one write event.
//
// A sync that fails does what Linux does (fsync_fails): the error is
// reported once, and the bytes written since the file's last good sync are
// let go: they still read back, but reach the disk only once written again
// (dbe_write_back), so a later sync returns 0 without writing them. A
// directory sync that fails lets go of the name changes in it the same way.
// The record says so (sync_failed, dir_sync_failed).
//
// dbe_fault_io sits in front of another layer, counts every call, tracks the
// open descriptors, and makes chosen calls fail (an errno, or a short write).
// A vectored write is a write like any other: it counts as PWRITE (and as
// PWRITEV), and PWRITE faults and short writes apply to it. An open of a
// directory (O_DIRECTORY) counts as OPEN and as OPENDIR: OPEN faults apply to
// every open, OPENDIR faults to those of directories only. An FSYNC fault in
// front of dbe_mem_io fails the sync the Linux way (dbe_mem_io::fsync_fails).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/dbengine/dbe_io.h"

// What one file's page cache keeps across a failed fsync, as Linux keeps it:
// the ranges written since the last good sync (dirty), and those whose
// write-back failed (lost). Lost bytes stay readable but are clean: they
// reach the disk only when a later write makes them dirty again. How much a
// write makes dirty again is the unit: a whole 4 KiB page (what the kernel
// writes back), or 1, only the write's own bytes (the harshest case).
class dbe_write_back {
public:
    using range = std::pair<int64_t, int64_t>;  // [first, last)

    static constexpr int64_t kPage = 4096;

    explicit dbe_write_back(int64_t unit = kPage) : unit_(unit) {}
    int64_t unit() const { return unit_; }
    void set_unit(int64_t unit) { unit_ = unit; }

    // A write of size bytes at offset. Appends to *again (when given) the
    // ranges of lost bytes it made dirty again beside its own: their cache
    // contents can reach the disk once more.
    void written(int64_t offset, int64_t size, std::vector<range>* again = nullptr);
    // The file cut to length bytes: what lay beyond is gone from both sets.
    void truncated(int64_t length);
    // A sync that failed: what was dirty is lost.
    void sync_failed();
    // A good sync: what the disk then holds, from the file's contents now and
    // the disk's before. Lost ranges keep the disk's bytes (zeros beyond its
    // end); they stay lost.
    std::vector<uint8_t> synced(const std::vector<uint8_t>& cur, const std::vector<uint8_t>& dur);
    bool has_lost() const { return !lost_.empty(); }
    // A power cut: the page cache is gone.
    void clear();

private:
    int64_t unit_;
    std::vector<range> dirty_, lost_;
};

class dbe_mem_io : public dbe_io {
public:
    struct event {
        enum kind_t { write, sync, truncate, create, remove, rename, dir_sync, sync_failed, dir_sync_failed } kind;
        std::string path;            // dir_sync, dir_sync_failed: the directory
        int64_t offset = 0;          // write: offset; truncate: new length
        std::vector<uint8_t> bytes;  // write: the bytes
        std::string to;              // rename: the new name
    };

    int open(const char* path, int flags, int mode) override;
    int close(int fd) override;
    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override;
    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override;
    int fsync(int fd) override;
    int fsize(int fd, int64_t* size) override;
    int ftruncate(int fd, int64_t length) override;
    int unlink(const char* path) override;
    int rename(const char* from, const char* to) override;
    int exists(const char* path) override;
    int lock(int fd, int64_t offset, int64_t length, bool on) override;

    // The sync of fd fails as on Linux, with err: see above. -1.
    int fsync_fails(int fd, int err);
    // How much a write makes dirty again of what a failed sync let go
    // (dbe_write_back): kPage (the default) or 1.
    void set_redirty_unit(int64_t unit);

    // Puts a whole file (durable unless asked otherwise).
    void put(const std::string& path, const std::vector<uint8_t>& bytes, bool durable = true);
    bool has(const std::string& path) const;
    // The current (or durable) contents; empty for a missing file.
    std::vector<uint8_t> bytes(const std::string& path) const;
    std::vector<uint8_t> durable_bytes(const std::string& path) const;
    std::vector<std::string> paths() const;
    // A power cut: every file goes back to its durable contents and every
    // descriptor is gone.
    void drop_unsynced();
    const std::vector<event>& events() const { return events_; }
    void clear_events();
    int open_count() const;

    // Each event from now on is also written to fd as it happens (-1: no
    // longer), so that a process that may end at any moment leaves its record
    // to another; read_stream reads such a stream back (false when it is cut
    // inside an event).
    void stream_to(int fd);
    static bool read_stream(const std::string& data, std::vector<event>* out);
    // Does again what the event records (as the call that made it; a
    // failed sync fails the same way), so that these files become those of
    // the record.
    void apply(const event& e);

private:
    struct range {
        int fd;
        int64_t offset, length;
    };
    struct file {
        std::vector<uint8_t> data;
        std::vector<uint8_t> durable;
        std::vector<range> locks;
        dbe_write_back wb;
    };
    struct desc {
        std::shared_ptr<file> f;  // null for a directory
        std::string path;
        int flags = 0;
    };

    desc* find(int fd, bool dirs = false);
    int new_fd() const;
    void record(event e);
    // A sync of fd: a good one (err 0), or one that fails with err.
    int sync(int fd, int err);

    mutable std::mutex mu_;
    int64_t redirty_unit_ = dbe_write_back::kPage;
    int stream_fd_ = -1;
    std::map<std::string, std::shared_ptr<file>> files_;
    std::map<int, desc> fds_;
    std::vector<event> events_;
};

class dbe_fault_io : public dbe_io {
public:
    // PWRITE counts every write, PWRITEV the vectored ones among them; OPEN
    // every open, OPENDIR those of directories among them.
    enum op {
        OPEN,
        CLOSE,
        PREAD,
        PWRITE,
        PWRITEV,
        FSYNC,
        FSIZE,
        FTRUNCATE,
        UNLINK,
        RENAME,
        EXISTS,
        LOCK,
        OPENDIR,
        ALLOCATE,
        OP_COUNT
    };

    explicit dbe_fault_io(dbe_io* base) : base_(base) {}

    int open(const char* path, int flags, int mode) override;
    int close(int fd) override;
    ssize_t pread(int fd, void* buf, size_t size, int64_t offset) override;
    ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) override;
    ssize_t pwritev(int fd, const struct iovec* iov, int count, int64_t offset) override;
    int fsync(int fd) override;
    int fsize(int fd, int64_t* size) override;
    int ftruncate(int fd, int64_t length) override;
    int allocate(int fd, int64_t offset, int64_t length) override;
    int unlink(const char* path) override;
    int rename(const char* from, const char* to) override;
    int exists(const char* path) override;
    int lock(int fd, int64_t offset, int64_t length, bool on) override;

    // The nth call of o from now on (counting only calls on paths that
    // contain match) fails with err.
    void fail(op o, int err, int nth = 1, const std::string& match = "");
    // The nth write from now on (on a matching path) stores only keep bytes.
    void short_write(int keep, int nth = 1, const std::string& match = "");
    void clear_faults();
    long calls(op o) const;
    void reset_counts();
    // Faults that fired.
    int fired() const;
    // Descriptors open now, and the most open at once since the last reset.
    int open_now() const;
    int open_max() const;
    // The path an open descriptor was opened with ("" for another).
    std::string path_of(int fd) const;

private:
    struct fault {
        op o;
        int err;
        int keep;  // short write: bytes stored; -1 for a failure
        int countdown;
        std::string match;
    };

    // The fault that fires for this call, if any.
    bool take(op o, const std::string& path, fault* out);

    dbe_io* base_;
    mutable std::mutex mu_;
    std::vector<fault> faults_;
    long calls_[OP_COUNT] = {};
    int fired_ = 0;
    std::map<int, std::string> open_;
    int open_max_ = 0;
};
