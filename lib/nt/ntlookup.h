// Account and group lookups of the NT helper library: names to SIDs and SIDs
// to account and group entries, with names always qualified as
// "<domain>\<account>". Plain names are first tried in the process user's
// domain (the host's account domain here).
//
// Account data comes from the host's account database (NSS). There are no
// domain controllers here: the controller queries answer "none", and the
// lookups that would ask a controller ask this host only.
//
// Entries are per thread (in the library's per-thread record) and stay valid
// until the same thread makes the next lookup of the same kind. Account
// names are case-sensitive, as on Linux.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/netapi.h"
#include "platform/sid.h"

enum {
    NT_QUALIFIED_NAME_SIZE = 322,  // a qualified name with its terminator
    NT_FULL_NAME_SIZE = 257,
    NT_HOME_DIR_SIZE = 261,
    NT_DOMAIN_NAME_MAX = 64,
    NT_ACCOUNT_NAME_MAX = 256,
    NT_LOOKUP_SID_SIZE = 68,
};

// An account: qualified name, user SID, primary group SID (thread heap, or
// null), full name and home directory (empty when the database has none).
struct nt_account_t {
    char name[NT_QUALIFIED_NAME_SIZE];
    uint8_t sid[NT_LOOKUP_SID_SIZE];
    PSID primary_group;
    char full_name[NT_FULL_NAME_SIZE];
    char home[NT_HOME_DIR_SIZE];
};

// A group, alias or well-known group: qualified name and SID.
struct nt_group_t {
    char name[NT_QUALIFIED_NAME_SIZE];
    uint8_t sid[NT_LOOKUP_SID_SIZE];
};

// Per-thread record slots (nt_thread_rec) of the entries.
enum {
    NT_LOOKUP_SLOT_ACCOUNT_BY_NAME = 20,
    NT_LOOKUP_SLOT_ACCOUNT_BY_SID = 21,
    NT_LOOKUP_SLOT_GROUP_BY_NAME = 22,
    NT_LOOKUP_SLOT_GROUP_BY_SID = 23,
    NT_LOOKUP_SLOT_DC_NAME = 24,
};

// Name to SID with the domain-prefix rules (DisableDomainPrefix,
// LookupOnlyFqNames): sizes in and out as LookupAccountNameA has them. 1 on
// success with the qualified name in `qualified` (at least 322 bytes; may be
// null), else 0. The second form asks this computer.
int nt_lookup_account_name(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                           DWORD* domain_size, SID_NAME_USE* use, char* qualified);
int nt_lookup_account_name_local(const char* name, PSID sid, DWORD* sid_size, char* domain, DWORD* domain_size,
                                 SID_NAME_USE* use, char* qualified);
// The same rules resolving groups, aliases and well-known groups only, so
// that a group sharing its name with a user (a user-private group) is found.
int nt_lookup_group_name(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                         DWORD* domain_size, SID_NAME_USE* use, char* qualified);

// A name with a backslash is returned unchanged; otherwise out (at least 322
// bytes) receives the process user's domain, a backslash and the name.
const char* nt_qualify_with_user_domain(const char* name, char* out);

// The entry of a user account (use 1), or null.
nt_account_t* nt_get_account_by_name(const char* name);
nt_account_t* nt_get_account_by_sid(PSID sid);
// The entry of a group, alias or well-known group, or null. By SID, the
// local system account also gives an entry.
nt_group_t* nt_get_group_by_name(const char* name);
nt_group_t* nt_get_group_by_sid(PSID sid);

// A use that names a group: group, alias or well-known group.
inline bool nt_is_group_use(SID_NAME_USE use) {
    return use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup;
}

// The SID text of a user name, or of the domain part of its SID, into
// buffer: 0, or -1 when the name is not a user or the text does not fit.
int nt_get_user_sid_string_by_name(const char* name, char* buffer, size_t size);
int nt_get_domain_sid_string_by_name(const char* name, char* buffer, size_t size);
// 1 when the name resolves to a well-known group.
int nt_is_well_known_group_name(const char* name);

// The qualified name of the process user (shared), or null; retried while it
// cannot be had.
const char* nt_get_process_user_name();
// The process user's domain name into buffer: 0, or -1.
int nt_get_process_user_domain(char* buffer, size_t size);
// The process user SID text, its domain part (a heap copy to release with
// free) and that part's text: 0, or -1.
int nt_get_process_user_sid_string(char* buffer, size_t size);
int nt_get_process_user_domain_sid(PSID* out);
int nt_get_process_user_domain_sid_string(char* buffer, size_t size);

// The account-database record of a user of the domain (level 3; release
// with NetApiBufferFree), or null. The host answers for its own accounts.
USER_INFO_3* nt_get_user_info(PSID domain_sid, const char* name, const char* domain);

// A controller of a domain, as a name in the thread's record (*out null when
// the domain has none): 1, or 0 on failure.
int nt_get_any_dc(const char* domain, char** out);
// The primary domain controller's name (empty outside a domain): 1, or 0.
int nt_get_dc_name(char* buffer, size_t size);

// The full name of an account comment into out (257 bytes): cut at the
// first of ",;:([<{", blanks trimmed, at most 256 characters.
void nt_full_name_of_comment(const char* comment, char* out);

// 1 when DisableGecos reads as 1 (read once per process).
int nt_disable_gecos();
// Releases an account-database buffer; null does nothing.
void nt_free_net_buffer(void* buffer);

// The domain part of an account SID (release with free): a domain account's
// SID without its RID, or S-1-22-1 / S-1-22-2 for a POSIX account. 0, or -1.
int nt_account_domain_part(PSID sid, PSID* domain);
