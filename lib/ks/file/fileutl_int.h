// Helpers shared by the file-utility modules (walk, removal, copy); not for
// other callers.
#pragma once

#include "lib/ks/file/fileutl.h"

// A directory: a status that was taken (link count not 0) of directory type.
inline bool fileutl_is_dir_status(const fileutl_stat_t& st) {
    return st.st_nlink != 0 && (st.st_mode & 0xF000) == 0x4000;
}

// Prints "<path>: <error text>" as an error unless flags hold
// FILEUTL_WALK_QUIET; errno is left as err.
void fileutl_report_path_error(unsigned flags, const char* path, int err);
