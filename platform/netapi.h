// The account-database query of the network-management calls, answered for
// this host from NSS. Names are multibyte texts, not wide ones.
#pragma once

#include <cstdint>

#include "platform/winerror.h"

typedef DWORD NET_API_STATUS;

enum : NET_API_STATUS {
    NERR_Success = 0,
    NERR_UserNotFound = 2221,
    NERR_InvalidComputer = 2351,
    NERR_DCNotFound = 2453,
};

// The user record of level 3, reduced to the fields the system reads. The
// primary group "RID" of a POSIX account is its primary gid.
struct USER_INFO_3 {
    char* usri3_name;
    char* usri3_full_name;  // the comment (gecos) field
    char* usri3_home_dir;
    DWORD usri3_user_id;
    DWORD usri3_primary_group_id;
};

// Level 3 only (else ERROR_INVALID_LEVEL); server null or this host (else
// NERR_InvalidComputer). On success *buffer is one block to release with
// NetApiBufferFree.
NET_API_STATUS NetUserGetInfo(const char* server, const char* user, DWORD level, uint8_t** buffer);
NET_API_STATUS NetApiBufferFree(void* buffer);
