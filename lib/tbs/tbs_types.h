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

typedef uint32_t tbs_notify_delivery_mask_t;
typedef unsigned char tbs_byte_t;

// Texts held in place; each holds at most its size - 1 bytes and a terminator.
constexpr uint32_t TBS_MAX_PNAME = 1024;
constexpr uint32_t TBS_MAX_NAME = 256;
constexpr uint32_t TBS_MAX_HOSTNAME = 64;
typedef char tbs_pname_t[TBS_MAX_PNAME];
typedef char tbs_name_t[TBS_MAX_NAME];
typedef char tbs_hostname_t[TBS_MAX_HOSTNAME];
