// Long-path file calls: POSIX-shaped file and time calls that accept path
// names of any length the kernel takes. Paths reach the kernel as they are
// ("/" paths); results and errno values are the POSIX ones. Unless a line
// says otherwise each call returns 0 (or a descriptor, or a stream) on
// success and -1 (or null) with errno set on failure.
//
// Long paths can be switched off (product parameter DisableUnicodeLongPath,
// or nt_disable_long_path): then a path of 260 bytes or more, or whose
// absolute form is longer than 259, fails with ENAMETOOLONG before any file
// system call is made.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------------------
// Long-path state and path conversion.
// ---------------------------------------------------------------------------

// 1 while long paths are enabled. Read once from DisableUnicodeLongPath (a
// value that cannot be read, or 0, enables them).
int nt_long_path_enabled();
// Switches long paths off for the rest of the process.
void nt_disable_long_path();

// The absolute form of path (relative paths are taken from the current
// directory; "." and ".." are resolved as text; at most 2047 characters)
// in buffer of size bytes.
// Does not fit, or long paths are off and the result is longer than 259 or
// path is 260 bytes or longer: ENAMETOOLONG, with the last error
// ERROR_BUFFER_OVERFLOW.
int nt_get_full_path(const char* path, char* buffer, size_t size);
// The wide forms, for callers that carry wide paths: the absolute path as
// wide characters (size in bytes). Here the long-path form is the absolute
// path itself: the kernel has no length prefix.
int nt_get_full_wide_path(const char* path, wchar_t* buffer, size_t size);
int nt_get_wide_path(const char* path, wchar_t* buffer, size_t size);
// The reverse: a wide path to a multibyte one in buffer of size bytes.
int nt_get_thin_path(const wchar_t* path, char* buffer, size_t size);

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------

// Opens path with the runtime's open flags; mode applies when creating.
int nt_open(const char* path, int flags, int mode = 0);
int nt_close(int fd);
int nt_fclose(FILE* stream);
int nt_fstat(int fd, struct stat* buf);
// fopen, except that a "w" mode keeps an existing file (same inode) and cuts
// it to length 0, and creates a new one with permission 0600. Modes longer
// than 9 characters: EINVAL.
FILE* nt_fopen(const char* path, const char* mode);
// Truncates an existing file to length 0.
int nt_empty_file(const char* path);
// Sets the end of file at length and positions the descriptor there.
int nt_ftruncate(int fd, int64_t length);
int nt_access(const char* path, int mode);
int nt_chmod(const char* path, int mode);
int nt_rmdir(const char* path);
// mode -1 means 0777; the creation mask applies.
int nt_mkdir(const char* path, int mode);
// errno is ENOENT (no such file), EACCES (refused: permissions, a directory,
// a busy file), ENAMETOOLONG, or EINVAL for anything else. A read-only file
// is removed.
int nt_unlink(const char* path);
// Replaces an existing target; a read-only source stays read-only.
int nt_rename(const char* from, const char* to);
// times: {access, modification} as {seconds, microseconds}; null means now.
// A directory whose times may not be changed gives 0, unchanged.
int nt_utimes(const char* path, const struct timeval times[2]);
// times: {access seconds, modification seconds}; null means now.
int nt_utime(const char* path, const struct utimbuf* times);
// Status of path (links followed), 64-bit sizes and times.
int nt_stat(const char* path, struct stat* buf);

// ---------------------------------------------------------------------------
// Directory streams. Entries come in the file system's order, "." and ".."
// included.
// ---------------------------------------------------------------------------

struct nt_dirent {
    uint16_t d_reclen;  // name length + 5
    uint16_t d_namlen;
    char d_name[260];
};

struct NT_DIR;

NT_DIR* nt_opendir(const char* dir);
// The next entry, valid until the next call on the stream; null at the end
// (errno unchanged) or on a failure (errno set). One thread per stream.
struct nt_dirent* nt_readdir(NT_DIR* stream);
// The next entry copied into *entry with *result = entry, or *result = null
// at the end; returns 0, or the errno value of a failure.
int nt_readdir_r(NT_DIR* stream, struct nt_dirent* entry, struct nt_dirent** result);
int nt_closedir(NT_DIR* stream);

// ---------------------------------------------------------------------------
// Stream positions (64-bit).
// ---------------------------------------------------------------------------

int nt_fgetpos(FILE* stream, int64_t* pos);
int nt_fsetpos(FILE* stream, const int64_t* pos);
// The position, or -1.
int64_t nt_ftell64(FILE* stream);
// whence 0 from the start, 1 from the current position, 2 from the end;
// anything else EINVAL.
int nt_fseek64(FILE* stream, int64_t offset, int whence);

// ---------------------------------------------------------------------------
// Time and process.
// ---------------------------------------------------------------------------

// Seconds since 1970, also stored through out when non-null. Never fails.
int64_t nt_time(int64_t* out);
// The time of day, strictly later than the previous answer of any thread
// (one microsecond later when the clock has not moved); tz (may be null) gets
// the standard offset in minutes west and whether daylight time is in force.
// Always 0.
int nt_gettimeofday(struct timeval* tv, struct timezone* tz);
int nt_sleep(unsigned seconds);
// User and system time of the process in milliseconds (also in the children's
// fields); returns a millisecond tick count, or -1.
clock_t nt_times(struct tms* buf);
// 2 (clock ticks per second): 1000; 4 (open files): 2147483647; else 0.
long nt_sysconf(int name);
// 3 (longest name): 255; else 0. path is not used.
long nt_pathconf(const char* path, int name);
int64_t nt_mktime(struct tm* tm);
// ctime of a 64-bit time, in a buffer of the calling thread; null when the
// time cannot be shown.
char* nt_ctime(const int64_t* time);

struct nt_utsname {
    char sysname[15];
    char nodename[16];
    char release[15];
    char version[15];
    char machine[15];
};
// "NT", the computer name, "<major>.<minor>", "X" and the processor name.
int nt_uname(struct nt_utsname* buf);
// Prints prompt (when not empty) to standard output, reads a line from the
// terminal without echo (backspace removes the last character) and returns
// at most its first 8 characters in a process-wide buffer; null when memory
// runs out or there is nothing to read from. One caller at a time.
char* nt_getpass(const char* prompt);
