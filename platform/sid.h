// Security identifiers in the Windows byte layout ({revision, count,
// 6-byte authority, 32-bit sub-authorities}) and the local account lookup by
// SID. POSIX users are S-1-22-1-<uid>, groups S-1-22-2-<gid>; well-known SIDs
// keep their Windows values. Only the local host answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winerror.h"

typedef void* PSID;

struct SID_IDENTIFIER_AUTHORITY {
    uint8_t Value[6];
};

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_NULL_SID_AUTHORITY \
    {                               \
        { 0, 0, 0, 0, 0, 0 }        \
    }
#define SECURITY_WORLD_SID_AUTHORITY \
    {                                \
        { 0, 0, 0, 0, 0, 1 }         \
    }
#define SECURITY_NT_AUTHORITY \
    {                         \
        { 0, 0, 0, 0, 0, 5 }  \
    }
#define SECURITY_MANDATORY_LABEL_AUTHORITY \
    {                                      \
        { 0, 0, 0, 0, 0, 16 }              \
    }
#define SECURITY_UNIX_AUTHORITY \
    {                           \
        { 0, 0, 0, 0, 0, 22 }   \
    }

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
};

// Allocates a SID with count (0..8) sub-authorities s0..s7 (the first count
// are used); release with FreeSid. Nonzero on success.
int AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count, DWORD s0, DWORD s1, DWORD s2,
                             DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
void* FreeSid(PSID sid);   // null
int IsValidSid(PSID sid);  // revision 1 and at most 15 sub-authorities
DWORD GetSidLengthRequired(uint8_t count);
DWORD GetLengthSid(PSID sid);
int InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count);
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);
uint8_t* GetSidSubAuthorityCount(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
int CopySid(DWORD length, PSID dest, PSID src);  // ERROR_INSUFFICIENT_BUFFER when too small
int EqualSid(PSID a, PSID b);

// The account name and domain of a SID. system must be null or name the
// local host. Sizes are in characters, the terminator included; too small
// gives ERROR_INSUFFICIENT_BUFFER with the sizes needed, an unknown SID
// ERROR_NONE_MAPPED. Nonzero on success.
int LookupAccountSidA(const char* system, PSID sid, char* name, DWORD* name_size, char* domain, DWORD* domain_size,
                      SID_NAME_USE* use);

// ---------------------------------------------------------------------------
// Stand-in helpers for POSIX accounts (no Windows counterpart).
// ---------------------------------------------------------------------------

// Second field of a POSIX account SID S-1-22-<kind>-<id>.
enum { POSIX_SID_USER = 1, POSIX_SID_GROUP = 2 };
// Room for any SID of this process's making (8 sub-authorities).
enum { POSIX_SID_SIZE = 40 };

// Writes S-1-22-<kind>-<id> into buffer (size bytes, at least 16). Nonzero on
// success; 0 for another kind or a short buffer.
int posix_id_to_sid(int kind, uint32_t id, PSID buffer, DWORD size);
// Nonzero when sid is a POSIX account SID, with its kind and id; 0 otherwise
// (kind and id are then left alone; either may be null).
int posix_sid_to_id(PSID sid, int* kind, uint32_t* id);

// The standard string form S-1-<authority>-<sub>... of a valid SID into
// buffer (at most size bytes, terminated). Nonzero when it fit.
int sid_to_string(PSID sid, char* buffer, size_t size);

// The account domain of this host: the short host name in upper case.
// Nonzero when it fit size bytes with its terminator.
int sid_account_domain_name(char* buffer, size_t size);

// The SID of an account name: "name" or "<domain>\name" where the domain is
// this host's (compared without case) or "BUILTIN" / "NT AUTHORITY" for the
// well-known accounts. Account names are case-sensitive, as on Linux. A name
// that is both a user and a group resolves to the user, as a Windows name
// resolves to one account. sid_size is in bytes, domain_size in characters
// (terminator included); too small gives ERROR_INSUFFICIENT_BUFFER with the
// sizes needed; an unknown name ERROR_NONE_MAPPED. system must be null or
// name the local host. Nonzero on success.
int LookupAccountNameA(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                       DWORD* domain_size, SID_NAME_USE* use);
// As LookupAccountNameA, resolving only groups, aliases and well-known
// groups (so that a group sharing its name with a user is found).
int LookupGroupNameA(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain, DWORD* domain_size,
                     SID_NAME_USE* use);
