// Privileged-process tests: a process is privileged when an enabled group of
// its token is the product group, or the administrators group while the
// registry lets administrators count (ntregy_admins_are_privileged).
#pragma once

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/credutl_client.h"
#include "platform/sid.h"

// Computed at the first call and kept for the process (0 for good when the
// token groups cannot be read); nt_reset_account_caches forgets it.
int nt_process_is_privileged();
// 1 when an enabled token group is the administrators group; computed once
// (again after a failure to read the token groups).
int nt_process_is_admin();
// nt_process_is_privileged.
int credutl_is_privileged();

// The SID form of the test on the primary group and the groups (the user
// plays no part): a valid SID equal to the product group SID, or to the
// administrators group while administrators count.
int nt_sids_are_privileged(PSID user, PSID primary_group, int count, PSID* groups);
// The same, counting the product group only when ntregy_tvgroup_is_privileged.
int nt_sids_are_privileged_by_settings(PSID user, PSID primary_group, int count, PSID* groups);
// nt_sids_are_privileged of credentials of the nobody, don't-care and NT
// kinds (a UNIX identity is an assertion failure).
int credutl_sid_credentials_are_privileged(const credutl_sid_credentials_t* creds);
// 1 when the primary group name or a group name is the product group's
// name (its group entry's name): domains compare without case, account
// names exactly. 0 when the product group has no SID or no name.
int credutl_string_credentials_are_privileged(const credutl_string_credentials_t* creds);
// Whether the caller of an RPC request is privileged: never when it is not on
// this host (credutl_client_is_local), else by its credentials. 0 with
// *privileged set; or the error of credutl_crack_client, printed, with
// *privileged untouched.
int credutl_client_is_privileged(const credutl_client_t* client, int* privileged);
