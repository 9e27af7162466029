// The one way a file is replaced durably: the new contents go into a
// temporary file of the writer's own beside the target ("<name>.<process
// id>.<number>.tmp", made exclusively, so two writers never share one),
// written whole, synced and closed; the temporary is renamed over the target
// and the directory synced, so that the new name outlives a power cut.
//
// Every failure is returned as an errno value. One before the rename leaves
// the old file as it was and removes the temporary; one after it (the
// directory's sync or close) leaves the new file in place, which a power cut
// may yet take back to the old one. A crash at any point leaves the old file
// or the new one whole, never a mix and never none, and at most a temporary.
//
// The system calls go to libc, or to a caller's own layer (file_replace_io)
// whose files are recorded and failed by its tests. With libc's, the
// functions allocate nothing and call only async-signal-safe system calls, so
// a fault handler may write through them. One replacement is used by one
// thread at a time.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>

// The steps of a replacement, in the order it makes them; a write may come
// several times.
enum class file_replace_step {
    open_dir,
    open_temp,
    chmod_temp,
    write,
    fsync_temp,
    close_temp,
    rename,
    fsync_dir,
    close_dir,
};
// "the directory's open", "the temporary's sync"...
const char* file_replace_step_name(file_replace_step step);

// The system calls of a replacement, for a caller whose files go through a
// layer of its own. Each does what the system call of its name does and
// returns what it returns (-1 with errno set on failure); write writes at the
// descriptor's position. Directories are opened with O_DIRECTORY.
class file_replace_io {
public:
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;

protected:
    ~file_replace_io() = default;
};

// The system calls themselves, for a caller that changes some of them.
class file_replace_libc_io : public file_replace_io {
public:
    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    int fchmod(int fd, mode_t mode) override;
    int fsync(int fd) override;
    int close(int fd) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;

protected:
    ~file_replace_libc_io() = default;
};

enum : unsigned {
    // The temporary (so the new file) gets exactly the mode given; without
    // it the file-creation mask applies, as it does to open(2).
    FILE_REPLACE_EXACT_MODE = 0x1,
};

// One replacement under way, from file_replace_begin to file_replace_commit
// or file_replace_abandon.
struct file_replace_t {
    int dir = -1;  // the target's directory
    int fd = -1;   // the temporary, open for writing
    char path[PATH_MAX] = {};
    char temp[PATH_MAX] = {};  // empty when no temporary of this replacement exists
    file_replace_io* io = nullptr;
    // After a call that returned an errno value: the step that failed (kept
    // by file_replace_abandon). From fsync_dir on, the new file is in place.
    file_replace_step failed = file_replace_step::open_dir;
};

// Opens the directory of path and makes the temporary in it with mode,
// through io (null: libc): 0, or an errno value with nothing left open or
// made (ENAMETOOLONG when the temporary's name would not fit).
int file_replace_begin(file_replace_t* r, const char* path, mode_t mode, unsigned flags, file_replace_io* io = nullptr);
// Appends size bytes to the temporary, all of them (short writes and
// interruptions go on; a write that takes nothing gives ENOSPC): 0 or an
// errno value. A writer may also write to r->fd itself (through r->io).
int file_replace_write(file_replace_t* r, const void* data, size_t size);
// Syncs and closes the temporary, renames it over the target and syncs the
// directory: 0, or the first errno value (the replacement is over either way).
int file_replace_commit(file_replace_t* r);
// Closes and removes the temporary; the old file stays. Nothing happens for
// a replacement that is over.
void file_replace_abandon(file_replace_t* r);

// The three in one: path replaced by the size bytes of data.
int file_replace(const char* path, const void* data, size_t size, mode_t mode, unsigned flags,
                 file_replace_io* io = nullptr);

// Whether name is the name a replacement gives a temporary of leaf (null:
// of any file): "<leaf>.<digits>.<digits>.tmp".
bool file_replace_is_temporary(const char* name, const char* leaf);
// Removes the temporaries of leaf (null: of any file) in dir, through libc.
// For a caller that knows no replacement of those files is under way (it
// holds the lock every writer takes, or no other writer runs): each one
// found was left by a writer that ended before its rename. Unlike the
// calls above it allocates, and is not for a fault handler.
void file_replace_sweep(const char* dir, const char* leaf);
