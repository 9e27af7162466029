// The procedure numbers of the view protocol: what the driver asks of the
// agent over a view's request channel. The agent serves the ones named here;
// any other number is an unknown procedure.
#pragma once

#include <cstdint>

enum : uint32_t {
    VIEW_PROC_NULL = 0,
    VIEW_PROC_READDIR = 10,
    VIEW_PROC_GETCLEARTEXT = 12,
    VIEW_PROC_READDIR_EXT = 14,
    VIEW_PROC_GPATH = 15,
    VIEW_PROC_INVALIDATE = 19,
    VIEW_PROC_READLINK = 29,
    VIEW_PROC_ROOT = 105,
    VIEW_PROC_REVALIDATE = 106,
    VIEW_PROC_LOOKUP = 107,
    VIEW_PROC_GETATTR = 108,
    VIEW_PROC_SETATTR = 109,
    VIEW_PROC_CREATE = 110,
    VIEW_PROC_REMOVE = 111,
    VIEW_PROC_MKDIR = 112,
    VIEW_PROC_RMDIR = 113,
    VIEW_PROC_RENAME = 114,
    VIEW_PROC_LINK = 115,
    VIEW_PROC_SYMLINK = 116,
    VIEW_PROC_CHANGE_MTYPE = 117,
    VIEW_PROC_CHANGE_OID = 118,
};

// The RPC status of a channel reply (header word 8): the accept codes of ONC RPC.
enum : uint32_t {
    VIEW_RPC_SUCCESS = 0,
    VIEW_RPC_PROC_UNAVAIL = 3,  // the procedure number is not served
    VIEW_RPC_GARBAGE_ARGS = 4,  // the request record did not decode
    VIEW_RPC_SYSTEM_ERR = 5,    // the reply did not encode, or no handler could be made
};
