// Credential lookups: the process's own identities as credutl records
// (credutl_getusid, credutl_getgsid and credutl_getgroups, declared in
// lib/ks/cred/credutl.h), and account and group entries by name, id and SID.
//
// Every entry found in the account database is remembered in six persistent
// hash tables in the shared memory area, so that later lookups, in this
// process or another process of the product on the machine, are answered
// from there. The name "nobody" (in any case) always resolves to a fixed
// entry; other names are case-sensitive, as account names are on Linux.
//
// Results live in per-thread records (lib/ks/thread/ks_tls.h), valid until the same
// thread makes the next call of the same kind; callers never free them.
#pragma once

#include "lib/ks/cred/credutl.h"

enum {
    NTCREDS_NAME_MAX = 321,  // account and group names
    NTCREDS_GECOS_MAX = 256,
    NTCREDS_HOME_MAX = 50,
    NTCREDS_KEY_NAME_MAX = 256,  // a name key
    NTCREDS_PASSWD_RECORD_SIZE = 1036,
    NTCREDS_GROUP_RECORD_SIZE = 364,
};

// An account entry by name, user id or SID; null when there is none.
credutl_passwd_sid_t* credutl_getpwnam(const char* name);
credutl_passwd_sid_t* credutl_getpwuid(credutl_uid_t uid);
credutl_passwd_sid_t* credutl_getpwsid(const credutl_sid_t* sid);
// A group entry by name, group id or SID; null when there is none.
credutl_group_sid_t* credutl_getgrnam(const char* name);
credutl_group_sid_t* credutl_getgrgid(credutl_gid_t gid);
credutl_group_sid_t* credutl_getgrsid(const credutl_sid_t* sid);

// Enters group into the "Sid->Group info" table under sid (nothing when the
// entry cannot be cached).
void ntcreds_update_getgrsid_cache(const credutl_sid_t* sid, const credutl_group_sid_t* group);
// Prints the six tables on standard output.
void ntcreds_dump_cache();
// Enters the process user and its groups under their short names; once per
// process (again after a failure). Run by credutl_getpwnam and credutl_getgrnam.
void ntcreds_prime_caches();
