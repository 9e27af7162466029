// Long-path file calls: POSIX-shaped calls that accept path names of any
// length. Each returns 0 (or a descriptor) on success, -1 with errno set on
// failure.
#pragma once

#include <sys/stat.h>

// Opens `path` with the runtime's open flags; `mode` applies when creating.
int nt_open(const char* path, int flags, int mode = 0);
// Status of `path` with 64-bit sizes and times.
int nt_stat(const char* path, struct stat* buf);
