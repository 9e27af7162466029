// Scalar and text types of the repository-type library.
#pragma once

#include <cstdint>

// Transaction number of a view-protocol request, echoed in its reply.
typedef uint32_t xid_t;

// Database id of a repository object; 0 for none.
typedef uint32_t tbs_dbid_t;
constexpr tbs_dbid_t TBS_DBID_NULL = 0;

// A 32-bit boolean.
typedef int32_t tbs_boolean_t;

// Kind of a repository or view object; every value travels unchanged.
typedef int32_t vob_mtype_t;

// The kinds the agent tells apart; other values are carried, not read.
enum : vob_mtype_t {
    VOB_MTYPE_NONE = 0,            // no object (a nil oid, an unread kind)
    VOB_MTYPE_VOB = 1,             // the VOB object
    VOB_MTYPE_DIR_ELEM = 2,        // directory element
    VOB_MTYPE_DIR_VERSION = 3,     // directory version; a VOB's root directory is one
    VOB_MTYPE_DIR_OTHER = 4,       // a directory kind no object of the view stands for
    VOB_MTYPE_FILE_ELEM = 5,       // file element
    VOB_MTYPE_FILE_VERSION = 6,    // file version: its contents are fetched as cleartext
    VOB_MTYPE_SLINK = 7,           // symbolic link
    VOB_MTYPE_FILE_VERSION_2 = 8,  // the second file-version kind, fetched like 6
    VOB_MTYPE_VOB_KIND_9 = 9,      // a further VOB kind (its own element in a handle)
    VOB_MTYPE_VOB_KIND_11 = 11,    // a further VOB kind (opened as a directory of versions)
    // Kinds of view-private objects.
    VOB_MTYPE_VIEW_PRIVATE = 19,  // a view-private object (or directory)
    VOB_MTYPE_BUILD_21 = 21,      // an oid change in a build whose flag bit 0 is set
    VOB_MTYPE_ALTERNATIVE = 22,   // created with the alternative kind
    VOB_MTYPE_BUILD_23 = 23,      // an oid change in a build otherwise
    VOB_MTYPE_UNSHAREABLE = 26,   // made unshareable
};

typedef uint32_t tbs_notify_delivery_mask_t;
typedef unsigned char tbs_byte_t;

// Texts held in place; each holds at most its size - 1 bytes and a terminator.
constexpr uint32_t TBS_MAX_PNAME = 1024;
constexpr uint32_t TBS_MAX_NAME = 256;
constexpr uint32_t TBS_MAX_HOSTNAME = 64;
typedef char tbs_pname_t[TBS_MAX_PNAME];
typedef char tbs_name_t[TBS_MAX_NAME];
typedef char tbs_hostname_t[TBS_MAX_HOSTNAME];
