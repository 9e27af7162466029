// The one door through which the engine reaches its files. Every open, read,
// write, synchronisation and close of a dictionary, data, key, log, journal or
// activity file goes through the installed layer, so that tests can count the
// calls, inject faults and keep files in memory (dbe_test_io.h).
//
// The calls have the shapes the engine uses: positioned reads and writes
// (pread/pwrite/pwritev underneath: no separate seek), and results of -1 with
// errno set on failure.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "platform/filereplace.h"

class dbe_io {
public:
    virtual ~dbe_io() = default;

    // A descriptor, or -1 with errno. flags are the open(2) flags.
    virtual int open(const char* path, int flags, int mode) = 0;
    virtual int close(int fd) = 0;
    // Bytes read (0 at end of file), or -1 with errno.
    virtual ssize_t pread(int fd, void* buf, size_t size, int64_t offset) = 0;
    // Bytes written (fewer than size only when the file cannot take more), or
    // -1 with errno.
    virtual ssize_t pwrite(int fd, const void* buf, size_t size, int64_t offset) = 0;
    // Writes the count buffers one after another from offset, as one write:
    // bytes written (fewer than their total only when the file cannot take
    // more), or -1 with errno. A layer that does not override it sees one
    // pwrite of the buffers joined.
    virtual ssize_t pwritev(int fd, const struct iovec* iov, int count, int64_t offset);
    // Forces the file's data to disk.
    virtual int fsync(int fd) = 0;
    virtual int fsize(int fd, int64_t* size) = 0;
    virtual int ftruncate(int fd, int64_t length) = 0;
    // Takes length bytes of room from offset for the file without changing
    // its size, so that writing them later needs no more: 0, or -1 with errno
    // (ENOSPC, EDQUOT: no room; EIO...). A layer whose files take no room
    // from a file system, or a system that does not allocate ahead for the
    // file (file_keep_room, platform/fileroom.h), gives 0.
    virtual int allocate(int fd, int64_t offset, int64_t length);
    virtual int unlink(const char* path) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    // 0 when the path exists, else -1 with errno.
    virtual int exists(const char* path) = 0;
    // Takes (on) or releases a byte-range lock without waiting: -1 with
    // EAGAIN while another holder has it. Locks belong to the open file, so
    // two descriptors of one process conflict as two processes do.
    virtual int lock(int fd, int64_t offset, int64_t length, bool on) = 0;
};

// The layer in use: the POSIX layer unless a test installed another.
dbe_io* dbe_io_current();
// Installs io (null: the POSIX layer) and returns the one it replaces. The
// caller keeps io alive while it is installed.
dbe_io* dbe_io_install(dbe_io* io);
// The POSIX layer itself.
dbe_io* dbe_io_posix();

// The system calls of a durable file replacement (platform/filereplace.h)
// made through the layer in use, so that the engine's replacements are
// recorded and failed as its other calls are. One serves one replacement;
// a mode cannot be set exactly (fchmod gives ENOTSUP).
class dbe_replace_io final : public file_replace_io {
public:
    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    int fchmod(int fd, mode_t mode) override;
    int fsync(int fd) override;
    int close(int fd) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;

private:
    dbe_io* io_ = dbe_io_current();
    int file_ = -1;   // the temporary
    int64_t at_ = 0;  // where its next write goes
};

// Forces the directory's entries to disk through the layer in use: until
// then a power cut may undo a file's creation, renaming or removal in it. 0;
// DBE_DIR_NOT_OPENED with errno when the directory cannot be opened (EMFILE,
// EACCES...: nothing was tried, a later sync may still force them);
// DBE_DIR_SYNC_FAILED with errno when its sync or close failed (the changes
// may never reach the disk, though a later sync returns 0).
enum { DBE_DIR_NOT_OPENED = -1, DBE_DIR_SYNC_FAILED = -2 };
int dbe_sync_directory(const char* dir);
// The same for the directory that holds path (a file just created, renamed or
// removed).
int dbe_sync_directory_of(const char* path);
