// Process identity: the user, primary group and groups of the token in force
// for the calling thread (the thread's own token, else the process's), with
// domain groups replaced by the groups they map to and two overrides from the
// environment: TORVANE_PRIMARY_GROUP names the group to be primary,
// TORVANE_GROUPS (";"-separated) the groups to lead the list.
//
// Per-thread answers are computed at the thread's first request and kept
// until nt_reset_account_caches or the end of the thread, whatever happens to
// the token meanwhile. The group override list is read once per process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/token.h"

enum { NT_MAX_GROUP_OVERRIDES = 32 };

struct nt_group_overrides_t {
    int count;                          // 0..32
    PSID sids[NT_MAX_GROUP_OVERRIDES];  // heap copies, kept for the process
};

// Per-thread record slots (nt_thread_rec) of the answers.
enum {
    NT_IDENT_SLOT_USER_SID = 10,
    NT_IDENT_SLOT_TOKEN_GROUPS = 11,
    NT_IDENT_SLOT_TOKEN_PRIMARY_GROUP = 12,
    NT_IDENT_SLOT_PRIMARY_GROUP_SID = 13,
    NT_IDENT_SLOT_GROUP_LIST = 14,
    NT_IDENT_SLOT_OVERRIDE_SID = 15,
};

// One class of token information into *out, a heap block the caller frees
// with free(): 0, or the Windows error (8 when memory runs out).
DWORD nt_get_token_information(TOKEN_INFORMATION_CLASS cls, HANDLE token, void** out);
// Opens the calling thread's token, else the process's: 0, or -1. The caller
// closes *token. *was_thread_token (may be null) tells which it was.
int nt_open_token(DWORD access, int* was_thread_token, HANDLE* token);
// The token user information into buffer (100 bytes): 0, or -1.
int nt_get_token_user(void* buffer);

// 1 with *out the thread's user SID (shared; do not free), or 0.
int nt_get_process_user_sid(PSID* out);
// The thread's token groups (shared), or null.
TOKEN_GROUPS* nt_get_token_groups();
// The group TORVANE_PRIMARY_GROUP names (a per-thread buffer refreshed at
// every call), or null.
PSID nt_get_primary_group_override();
// The groups TORVANE_GROUPS names; never null.
const nt_group_overrides_t* nt_get_group_overrides();
// 1 with *out the thread's primary group SID (shared), or 0.
int nt_get_primary_group_sid(PSID* out);
// count 0: the number of groups. Otherwise copies up to count SID addresses
// (shared) in list order and returns how many. -1 on failure. The list is
// the token's groups without logon SIDs, mapped and without duplicates, the
// override groups first, and the primary group last.
int nt_get_group_list(int count, PSID* out);
// Sets another process's token primary group to the primary-group override:
// 0 when done or nothing needs doing, else the Windows error.
DWORD nt_set_process_primary_group(DWORD pid);
// The process user's home directory into buffer (size at least 261): the
// profile directory, else HOME, else HOMEDRIVE and HOMEPATH. buffer, or null.
char* nt_get_home_dir(char* buffer, size_t size);
