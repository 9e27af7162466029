// File-tree copy: copies a file or a directory tree to a new path, with
// options for an existing target and the attributes carried over.
#pragma once

#include "lib/ks/file/fileutl_walk.h"

// Copy flags: the walk flags (FILEUTL_WALK_*) and these.
enum : unsigned {
    FILEUTL_CP_MODE = 0x100,          // permission bits from the source
    FILEUTL_CP_TIMES = 0x200,         // access and modification times (files only)
    FILEUTL_CP_SD = 0x400,            // security descriptor (group and ACL)
    FILEUTL_CP_MERGE = 0x1000,        // existing target: overwrite a file, keep a directory,
                                      // remove an object of the other kind first
    FILEUTL_CP_REPLACE = 0x2000,      // existing target root: removed with its tree first
    FILEUTL_CP_OWNER_WRITE = 0x8000,  // the copied file is writable by its owner
    FILEUTL_CP_TEXT_IN = 0x10000,     // read the source in text mode
    FILEUTL_CP_TEXT_OUT = 0x20000,    // write the target in text mode
    FILEUTL_CP_NO_FLUSH = 0x40000,    // do not flush the target to disk before closing
};

// Copies source to target. Without FILEUTL_CP_MERGE or FILEUTL_CP_REPLACE the
// target must not exist. 0; -4 after errors (errno set; EEXIST when the two
// strings are equal; EINVAL, before anything is written or removed, when the
// target is or lies inside the source, or with FILEUTL_CP_MERGE or
// FILEUTL_CP_REPLACE the source lies inside the existing target); -8 when
// only setting attributes failed.
int fileutl_cp(const char* source, const char* target, unsigned flags);
// Copies the group and access-control list of source's security descriptor
// to target. 0, or -1 with EINVAL (reading failed) or EACCES (writing failed).
int fileutl_cp_sd(const char* source, const char* target);
