// Access tokens and privileges. The process token is built once, at its first
// opening, from the process's POSIX credentials: user S-1-22-1-<euid>, primary
// group S-1-22-2-<egid>, groups the supplementary groups (getgroups order,
// then the effective group when getgroups leaves it out), then Everyone and
// Authenticated Users, and Administrators when the effective user is root.
// The take-ownership and restore privileges are held (disabled) when the
// process has CAP_CHOWN and CAP_FOWNER in its effective capabilities; the
// create-global privilege is held by root; change-notify by everyone.
// Privilege adjustments change the token's record only: the capabilities
// themselves are never changed.
//
// Tokens are shared objects: every handle to the process token sees the same
// record. A thread may carry a token of its own (SetThreadToken). Only the
// test library replaces the process token (platform/testing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"
#include "platform/sid.h"

// Pseudo handles of the calling process and thread; never closed.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// Access rights.
enum : DWORD {
    TOKEN_ASSIGN_PRIMARY = 0x0001,
    TOKEN_DUPLICATE = 0x0002,
    TOKEN_IMPERSONATE = 0x0004,
    TOKEN_QUERY = 0x0008,
    TOKEN_QUERY_SOURCE = 0x0010,
    TOKEN_ADJUST_PRIVILEGES = 0x0020,
    TOKEN_ADJUST_GROUPS = 0x0040,
    TOKEN_ADJUST_DEFAULT = 0x0080,
    TOKEN_ADJUST_SESSIONID = 0x0100,
    READ_CONTROL = 0x00020000,
    STANDARD_RIGHTS_READ = READ_CONTROL,
    STANDARD_RIGHTS_REQUIRED = 0x000F0000,
    TOKEN_READ = STANDARD_RIGHTS_READ | TOKEN_QUERY,
    TOKEN_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF,
    PROCESS_QUERY_INFORMATION = 0x0400,
    PROCESS_QUERY_LIMITED_INFORMATION = 0x1000,
    MAXIMUM_ALLOWED = 0x02000000,
};

// Group attributes.
enum : DWORD {
    SE_GROUP_MANDATORY = 0x00000001,
    SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002,
    SE_GROUP_ENABLED = 0x00000004,
    SE_GROUP_OWNER = 0x00000008,
    SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010,
    SE_GROUP_LOGON_ID = 0xC0000000,
};

// Privilege attributes.
enum : DWORD {
    SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001,
    SE_PRIVILEGE_ENABLED = 0x00000002,
    SE_PRIVILEGE_REMOVED = 0x00000004,
    SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000,
    PRIVILEGE_SET_ALL_NECESSARY = 1,
};

#define SE_TAKE_OWNERSHIP_NAME "SeTakeOwnershipPrivilege"
#define SE_RESTORE_NAME "SeRestorePrivilege"
#define SE_BACKUP_NAME "SeBackupPrivilege"
#define SE_CHANGE_NOTIFY_NAME "SeChangeNotifyPrivilege"
#define SE_CREATE_GLOBAL_NAME "SeCreateGlobalPrivilege"

// The authentication id of the local system's logon session.
enum : DWORD { SYSTEM_LUID_LOW = 0x3e7 };

struct LUID {
    DWORD LowPart;
    int32_t HighPart;
};

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];  // GroupCount entries
};

struct TOKEN_PRIMARY_GROUP {
    PSID PrimaryGroup;
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries
};

struct PRIVILEGE_SET {
    DWORD PrivilegeCount;
    DWORD Control;
    LUID_AND_ATTRIBUTES Privilege[1];
};

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

enum SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3,
};

struct TOKEN_STATISTICS {
    LUID TokenId;
    LUID AuthenticationId;
    int64_t ExpirationTime;
    TOKEN_TYPE TokenType;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    DWORD DynamicCharged;
    DWORD DynamicAvailable;
    DWORD GroupCount;
    DWORD PrivilegeCount;
    LUID ModifiedId;
};

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups = 2,
    TokenPrivileges = 3,
    TokenOwner = 4,
    TokenPrimaryGroup = 5,
    TokenDefaultDacl = 6,
    TokenSource = 7,
    TokenType = 8,
    TokenImpersonationLevel = 9,
    TokenStatistics = 10,
};

// ---------------------------------------------------------------------------
// Processes and tokens. Every call: nonzero on success, else 0 with the last
// error set.
// ---------------------------------------------------------------------------

// A handle to a process (close with CloseHandle); an unknown process gives
// ERROR_INVALID_PARAMETER.
HANDLE OpenProcess(DWORD access, int inherit, DWORD pid);
// The token of a process. The token of a process of another user is refused
// (ERROR_ACCESS_DENIED) unless the caller is root.
int OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// The calling thread's own token; ERROR_NO_TOKEN when it has none. thread
// must be GetCurrentThread().
int OpenThreadToken(HANDLE thread, DWORD access, int open_as_self, HANDLE* token);
// Gives the calling thread (thread null or GetCurrentThread()) the token
// (shared, as Windows shares it), or takes its token away (token null).
int SetThreadToken(HANDLE* thread, HANDLE token);
// A new token object copied from an existing one (TOKEN_DUPLICATE needed).
int DuplicateTokenEx(HANDLE existing, DWORD access, void* attributes, SECURITY_IMPERSONATION_LEVEL level,
                     TOKEN_TYPE type, HANDLE* token);

// One class of token information (TOKEN_QUERY needed) into buffer, the SIDs
// after the records; too small a buffer gives ERROR_INSUFFICIENT_BUFFER with
// *returned the size needed.
int GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* buffer, DWORD length, DWORD* returned);
// Only TokenPrimaryGroup (TOKEN_ADJUST_DEFAULT needed): the SID must be the
// user's or one of the token's groups (else ERROR_INVALID_PRIMARY_GROUP).
int SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, const void* buffer, DWORD length);

// The identifier of a privilege name (Windows values); ERROR_NO_SUCH_PRIVILEGE.
int LookupPrivilegeValueA(const char* system, const char* name, LUID* luid);
// Enables, disables or removes the token's privileges named in new_state
// (TOKEN_ADJUST_PRIVILEGES, and TOKEN_QUERY when previous is asked). previous
// receives the prior state of the privileges that changed. Success leaves
// ERROR_NOT_ALL_ASSIGNED as the last error when the token lacks one of them,
// else ERROR_SUCCESS.
int AdjustTokenPrivileges(HANDLE token, int disable_all, const TOKEN_PRIVILEGES* new_state, DWORD length,
                          TOKEN_PRIVILEGES* previous, DWORD* returned);
// *result nonzero when the token has the required privileges enabled (all of
// them with PRIVILEGE_SET_ALL_NECESSARY, else any).
int PrivilegeCheck(HANDLE token, PRIVILEGE_SET* required, int* result);

// The home directory of the token's user (size in characters, terminator
// included; too small: ERROR_INSUFFICIENT_BUFFER with the size needed).
int GetUserProfileDirectoryA(HANDLE token, char* directory, DWORD* size);
