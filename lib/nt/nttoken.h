// Tokens and privileges: the take-ownership and restore privileges around
// work on files the process does not own, the create-global privilege, the
// logon identifier of a process, a primary token from the thread's own token,
// and the two security descriptors the system puts on objects it makes for
// its own user.
//
// All privilege calls act on the token in force for the calling thread (its
// own token, else the process's).
#pragma once

#include <cstdint>

#include "platform/security.h"
#include "platform/token.h"

// A saved privilege state: a token-privileges record with room for 32.
struct nt_token_privileges_t {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[32];
};
static_assert(sizeof(nt_token_privileges_t) == 388);

// Modes of nt_get_private_sd.
enum {
    NT_PRIVATE_SD_SHARED = 0,      // the user, the product group (or local system), administrators
    NT_PRIVATE_SD_DENY_FIRST = 1,  // network logons denied, then the user
};

// 1 when the token holds both the take-ownership and the restore privilege
// (enabled or not). Computed once per process; a failure gives 0 for good.
int nt_holds_owner_privileges();
// Enables both privileges: 1 with *saved the previous state (count 0 when
// both were already enabled), 0 when saved is null, the token lacks them or
// the adjustment fails.
int nt_enable_owner_privileges(nt_token_privileges_t* saved);
// Applies a saved state; null or a count of 0 does nothing.
void nt_restore_privileges(nt_token_privileges_t* saved);
void nt_restore_owner_privileges(nt_token_privileges_t* saved);  // forwards to nt_restore_privileges
void nt_restore_take_ownership(nt_token_privileges_t* saved);    // forwards to nt_restore_privileges
// Enables take-ownership alone (previous state into *saved): 1 when the token
// then passes a privilege check for it, else 0.
int nt_enable_take_ownership(nt_token_privileges_t* saved);
// 1 when the token holds SeCreateGlobalPrivilege (enabled or not).
int nt_has_create_global_privilege();
// The logon identifier of a process's token; 0 when it cannot be read.
uint64_t nt_get_process_logon_id(DWORD pid);
// A primary token from the calling thread's own token into *out: 0 (*out the
// invalid handle when the thread has none), or -1 (*out the invalid handle).
int nt_dup_token_as_primary(HANDLE* out);

// The descriptor owned by the process user for an access mask and a mode
// (NT_PRIVATE_SD_*), or null. The same arguments give the same descriptor for
// the life of the process: one is kept per mask and mode, so a descriptor in
// use is never rebuilt under its caller.
PSECURITY_DESCRIPTOR nt_get_private_sd(ACCESS_MASK mask, int mode);
// The descriptor with no access list (everyone has access), or null; built
// once, retried after a failure.
PSECURITY_DESCRIPTOR nt_get_open_sd();
