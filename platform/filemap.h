// Files, file mappings and named mutexes, with the shapes of the Windows
// calls.
//
// Here a named object is a file, and its name is that file's path:
// - A named mapping is its backing file. It exists while a handle to it or a
//   view of it is open anywhere on the machine: each one holds a shared
//   open-file-description lock on a byte of the file far past any data.
// - A named mutex is a lock file: its owner holds an open-file-description
//   write lock on byte 0, so a holder that dies releases it, and the next
//   waiter is told WAIT_ABANDONED (the owner's process id is kept at offset
//   8 while it owns it). Handles hold a shared lock on byte 1, which is how
//   CreateMutexA tells a new mutex from an existing one. Ownership is per
//   thread and recursive; a thread that ends while owning a mutex abandons it.
// Within one process every handle of a name shares one object; a forked
// child that opens the name again gets its own, as another process would
// (handles it inherited still share the parent's).
//
// Security: OBJECT_SECURITY stands for the security descriptor. A file made
// here gets its mode bits exactly (the file-creation mask does not apply) and
// its group when one is given; when that group cannot be set the group bits
// are dropped. An existing file or object that everyone may write is refused
// with ERROR_ACCESS_DENIED, and a symbolic link is never followed. The share
// mode of CreateFileA is not enforced.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "platform/access_rights.h"
#include "platform/handle.h"

struct OBJECT_SECURITY {
    uint32_t mode;  // permission bits of a file made by the call
    int64_t group;  // group that gets the group bits; -1 the creator's
};

enum : DWORD {
    PAGE_READONLY = 0x02,
    PAGE_READWRITE = 0x04,
    SEC_COMMIT = 0x8000000,
    FILE_MAP_WRITE = 0x0002,
    FILE_MAP_READ = 0x0004,
    FILE_MAP_ALL_ACCESS = 0xF001F,
    MUTEX_ALL_ACCESS = 0x1F0001,
};

// Opens or creates a file. With OPEN_ALWAYS and CREATE_ALWAYS the last error
// is ERROR_ALREADY_EXISTS when the file existed, else 0. A handle, or
// INVALID_HANDLE_VALUE with the last error set (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED also for a directory or a link,
// ERROR_FILE_EXISTS).
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, const OBJECT_SECURITY* security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
// The file's size (low 32 bits; *high the rest when not null), or
// 0xFFFFFFFF with the last error set.
DWORD GetFileSize(HANDLE file, DWORD* high);

// A mapping of the whole file, grown to size_high:size_low when that is
// larger (0:0 means the file's size; an empty file cannot be mapped). name
// (may be null) must be the file's own path. When a mapping of that name
// exists already, the handle is to it and the last error is
// ERROR_ALREADY_EXISTS; else 0. Null on failure.
HANDLE CreateFileMappingA(HANDLE file, const OBJECT_SECURITY* security, DWORD protect, DWORD size_high, DWORD size_low,
                          const char* name);
// The existing mapping of that name, or null with ERROR_FILE_NOT_FOUND.
HANDLE OpenFileMappingA(DWORD access, int inherit, const char* name);
// A view of bytes bytes (0: to the end) from a page-aligned offset; it keeps
// the mapping alive until UnmapViewOfFile. Null on failure.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes);
int UnmapViewOfFile(const void* address);
// Writes the view's pages that hold [address, address + bytes) back to the
// file (bytes 0: to the view's end) and waits for it. Nonzero on success.
int FlushViewOfFile(const void* address, size_t bytes);

// Opens or creates the named mutex (name null: an unnamed one of this
// process). The last error is ERROR_ALREADY_EXISTS when it existed; then
// initial_owner is ignored. A handle, or null on failure.
HANDLE CreateMutexA(const OBJECT_SECURITY* security, int initial_owner, const char* name);
// Releases one level of the calling thread's ownership; 0 with
// ERROR_NOT_OWNER when it does not own the mutex.
int ReleaseMutex(HANDLE mutex);

// The status of the file behind a handle of CreateFileA, a mapping or a named
// mutex (its lock file), as fstat gives it: what the owner and the security
// of the object stand for. 1, or 0 with the last error set
// (ERROR_INVALID_HANDLE for another handle or an unnamed mutex).
int platform_object_stat(HANDLE object, struct stat* st);
