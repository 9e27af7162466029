// Statuses of the repository-type library: the shared status space
// (`tbs_status_t`), its texts, the conversions between statuses and runtime
// error numbers, and the two message tables of the library.
//
// Ranges: 0 success; below 1000 an error number used as a status; 1001-1050
// repository statuses; 1051-1089 mirrors of error numbers; 1101-1113 statuses
// of the synchronization server and transport limits; 100001-100023 statuses
// of the remote server. Anything else is unknown.
#pragma once

#include <cstdint>

#include "lib/ks/thread/imsg_table.h"

typedef int32_t tbs_status_t;

enum : tbs_status_t {
    TBS_ST_OK = 0,
    TBS_ST_ERR = 1001,  // error detected by the subsystem; undecodable input
    TBS_ST_NOT_FOUND = 1002,
    TBS_ST_NOT_TORVANE_OBJ = 1003,
    TBS_ST_TIMED_OUT = 1004,
    TBS_ST_NONEXISTENT_OBJ = 1005,
    TBS_ST_INCOMPATIBLE = 1007,
    TBS_ST_VIEW_UNKNOWN_ERR = 1008,  // "unknown error in lens_server"
    TBS_ST_VOB_UNKNOWN_ERR = 1009,
    TBS_ST_VOBDB_UNKNOWN_ERR = 1010,
    TBS_ST_TAVO_UNKNOWN_ERR = 1011,
    TBS_ST_NO_CONFIG_SPEC = 1012,
    TBS_ST_DIR_NOT_SELECTED = 1013,
    TBS_ST_NO_VERSION_SELECTED = 1014,
    TBS_ST_CLEARTEXT_FAILURE = 1015,
    TBS_ST_VOB_UNKNOWN = 1016,
    TBS_ST_VOB_RECREATED = 1017,
    TBS_ST_VIEW_RECREATED = 1018,
    TBS_ST_VOBDB_NEEDS_RECOVERY = 1019,
    TBS_ST_VOBDB_LOCKED = 1020,
    TBS_ST_VIEWDB_NEEDS_RECOVERY = 1022,
    TBS_ST_VIEWDB_NEEDS_REFORMAT = 1023,
    TBS_ST_VOBDB_NEEDS_REFORMAT = 1024,
    TBS_ST_CONFIG_SPEC_ERR = 1025,
    TBS_ST_DB_TIMED_OUT = 1031,
    TBS_ST_NEEDS_VIEW = 1032,
    TBS_ST_OK_WITH_EXCEPTION = 1033,
    TBS_ST_CANCELED = 1046,
    TBS_ST_EPERM = 1051,
    TBS_ST_ENOENT = 1052,
    TBS_ST_EIO = 1055,
    TBS_ST_ENXIO = 1056,
    TBS_ST_ENOMEM = 1062,
    TBS_ST_EACCES = 1063,
    TBS_ST_EEXIST = 1067,
    TBS_ST_EXDEV = 1068,
    TBS_ST_ENODEV = 1069,
    TBS_ST_ENOTDIR = 1070,
    TBS_ST_EISDIR = 1071,
    TBS_ST_EINVAL = 1072,
    TBS_ST_EFBIG = 1077,
    TBS_ST_ENOSPC = 1078,
    TBS_ST_EROFS = 1080,
    TBS_ST_EMLINK = 1081,
    TBS_ST_ELOOP = 1083,
    TBS_ST_ENAMETOOLONG = 1084,
    TBS_ST_ENOTEMPTY = 1085,
    TBS_ST_ESTALE = 1087,
    TBS_ST_EBUSY = 1088,
    TBS_ST_EPFNOSUPPORT = 1089,
};

// Size of the calling thread's buffer behind tbs_strerror.
constexpr int TBS_STRERROR_BUF_SIZE = 512;

// The text of any status, never null: a status-table text or the unknown-status
// text in the calling thread's 512-byte buffer, or for error-number statuses
// (below 1000, 1051-1089) the message layer's per-thread text of the mirrored
// number. Valid until the same thread calls again.
const char* tbs_strerror(tbs_status_t status);
// The status of a runtime error number; TBS_ST_ERR for any number not mirrored (0
// too).
tbs_status_t tbs_errno2status(int error_number);
// The error number of a status: 0 for 0, the number itself below 1000, EIO for
// -1 and for any status without a mapping.
int tbs_status2errno(tbs_status_t status);

// Set 1 of catalog "tbs_lib", module "tbs": 178 texts, the status texts among them.
const imsg_msg_table_t* _tbs_cmsg_tbs_msg_table_adr();
// Set 3 of catalog "tbs_lib", module "tbs": 36 texts of the library's own operations.
const imsg_msg_table_t* _tbs_tbs_msg_table_adr();

// Indices of set 1 that other modules print.
enum {
    TBS_CMSG_OPEN_FILE = 18,  // "Unable to open file \"%s\": %s.\n"
    TBS_CMSG_CLOSE_FILE = 19,
    TBS_CMSG_READ_FILE = 20,
    TBS_CMSG_WRITE_FILE = 21,
    TBS_CMSG_UNLINK_FILE = 22,
    TBS_CMSG_REMOVE = 23,
    TBS_CMSG_COPY = 24,    // "Unable to copy \"%s\" to \"%s\": %s.\n"
    TBS_CMSG_ACCESS = 25,  // "Unable to access \"%s\": %s.\n"
    TBS_CMSG_CREATE_DIR = 26,
    TBS_CMSG_STRING_TOO_SMALL = 45,  // "String buffer too small.\n"
    TBS_CMSG_OP_FAILED = 46,         // "Operation \"%s\" failed: %s.\n"
    TBS_CMSG_OP_FAILED_ARG = 47,     // "Operation \"%s\" failed (\"%s\"): %s.\n"
    TBS_CMSG_RENAME = 49,
    TBS_CMSG_CHMOD = 50,  // "Unable to change permissions of \"%s\": %s.\n"
    TBS_CMSG_LINK_FILE = 51,
    TBS_CMSG_CREATE_FILE = 93,
    TBS_CMSG_UNRECOGNIZED_STATUS = 108,
    TBS_CMSG_REPLACE = 116,
};

// Indices of set 3.
enum {
    TBS_MSG_FTYPE_BLOCK_DEVICE = 5,
    TBS_MSG_FTYPE_CHAR_DEVICE = 6,
    TBS_MSG_FTYPE_DIRECTORY = 7,
    TBS_MSG_FTYPE_PIPE = 8,
    TBS_MSG_FTYPE_SYMLINK = 9,
    TBS_MSG_FTYPE_NULL = 10,
    TBS_MSG_FTYPE_FILE = 11,
    TBS_MSG_FTYPE_OTHER = 12,  // "type %u"
    TBS_MSG_UUID_CREATE = 24,  // "Can't generate a UUID ... - UuidCreate error %d\n"
};
