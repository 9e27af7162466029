// The volume query (GetVolumeInformationA): what the file system holding a
// path is and what it keeps. Any existing path names its volume (there are
// no drive roots); the label is empty and the serial number comes from the
// file system's id.
#pragma once

#include "platform/winerror.h"

// File-system flags of GetVolumeInformationA.
enum : DWORD {
    FILE_CASE_SENSITIVE_SEARCH = 0x1,
    FILE_CASE_PRESERVED_NAMES = 0x2,
    // Descriptors persist: the file system keeps the user extended attribute
    // that file security stores them in (platform/filesec).
    FILE_PERSISTENT_ACLS = 0x8,
};

// Fills what is asked for (null pointers and zero sizes are skipped): the
// label, the serial number, the longest name component, the flags, and the
// file system's name: "NTFS", "FAT", "HPFS", "CDFS" for those kinds, else a
// name of the Linux file system ("EXT4", "TMPFS"...; "UNKNOWN" when none is
// known). Nonzero on success; 0 with the last error: the path's error
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED...),
// ERROR_INVALID_PARAMETER for a null path, ERROR_INSUFFICIENT_BUFFER when a
// text does not fit its buffer.
int GetVolumeInformationA(const char* root, char* label, DWORD label_size, DWORD* serial, DWORD* max_component,
                          DWORD* flags, char* fs_name, DWORD fs_name_size);
