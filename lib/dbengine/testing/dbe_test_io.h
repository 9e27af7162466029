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
// dbe_fault_io sits in front of another layer, counts every call, tracks the
// open descriptors, and makes chosen calls fail (an errno, or a short write).
// A vectored write is a write like any other: it counts as PWRITE (and as
// PWRITEV), and PWRITE faults and short writes apply to it. An open of a
// directory (O_DIRECTORY) counts as OPEN and as OPENDIR: OPEN faults apply to
// every open, OPENDIR faults to those of directories only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/dbengine/dbe_io.h"

class dbe_mem_io : public dbe_io {
public:
    struct event {
        enum kind_t { write, sync, truncate, create, remove, rename, dir_sync } kind;
        std::string path;            // dir_sync: the directory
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

private:
    struct range {
        int fd;
        int64_t offset, length;
    };
    struct file {
        std::vector<uint8_t> data;
        std::vector<uint8_t> durable;
        std::vector<range> locks;
    };
    struct desc {
        std::shared_ptr<file> f;  // null for a directory
        std::string path;
        int flags = 0;
    };

    desc* find(int fd, bool dirs = false);
    int new_fd() const;

    mutable std::mutex mu_;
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
