// Access rights, share modes, creation dispositions and the plain file
// attribute shared by the handle-based calls (files, mappings, mutexes,
// security descriptors): one home, so their headers can be used together.
#pragma once

#include "platform/winerror.h"

enum : DWORD {
    DELETE = 0x00010000,
    WRITE_DAC = 0x00040000,
    WRITE_OWNER = 0x00080000,
    SYNCHRONIZE = 0x00100000,
    GENERIC_ALL = 0x10000000,
    GENERIC_EXECUTE = 0x20000000,
    GENERIC_WRITE = 0x40000000,
    GENERIC_READ = 0x80000000,
};

enum : DWORD {
    FILE_SHARE_READ = 0x1,
    FILE_SHARE_WRITE = 0x2,
    FILE_SHARE_DELETE = 0x4,
};

enum : DWORD {
    CREATE_NEW = 1,
    CREATE_ALWAYS = 2,
    OPEN_EXISTING = 3,
    OPEN_ALWAYS = 4,
    TRUNCATE_EXISTING = 5,
};

enum : DWORD { FILE_ATTRIBUTE_NORMAL = 0x80 };
