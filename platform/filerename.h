// Renames that never replace a file already under the new name.
#pragma once

// Renames from to to unless to exists: 0, or -1 with errno (EEXIST when it
// exists). Where the file system has no rename that refuses a taken name
// (renameat2's RENAME_NOREPLACE: EINVAL, ENOSYS), a file is linked to the
// new name, which fails when the name is taken, and its old name removed;
// what cannot be linked (a directory, a file system without hard links) is
// renamed after a check that the name is free, which never replaces a
// non-empty directory.
int file_rename_noreplace(const char* from, const char* to);
