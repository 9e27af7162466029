// The identity core of the NT helper library: the persistent account caches
// (tables in the shared memory area), the mapping of SIDs to numeric ids, the
// domain group map, the well-known SIDs and the product group.
//
// Process-wide answers are computed under the library lock (nt_lib_lock);
// results marked "shared" must not be freed or changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sid.h"

// Indexes of nt_get_well_known_sid.
enum {
    NT_WKSID_EVERYONE = 0,
    NT_WKSID_PRODUCT_GROUP = 1,
    NT_WKSID_CREATOR_OWNER = 2,
    NT_WKSID_CREATOR_GROUP = 3,
    NT_WKSID_ADMINISTRATORS = 4,
    NT_WKSID_LOCAL_SYSTEM = 5,
    NT_WKSID_NETWORK = 6,
    NT_WKSID_BATCH = 7,
    NT_WKSID_INTERACTIVE = 8,
    NT_WKSID_SERVICE = 9,
    NT_WKSID_AUTHENTICATED_USERS = 10,
    NT_WKSID_LOCAL = 11,
    NT_WKSID_LOCAL_ADMINISTRATOR = 12,
    NT_WKSID_DOMAIN_ADMINS = 13,
    NT_WKSID_LOGON = 14,
    NT_WKSID_ACCOUNT_DOMAIN = 15,
    NT_WKSID_BUILTIN_DOMAIN = 16,
    NT_WKSID_PRIMARY_DOMAIN = 17,
    NT_WKSID_DIALUP = 18,
    NT_WKSID_ANONYMOUS = 19,
    NT_WKSID_PROXY = 20,
    NT_WKSID_ENTERPRISE_CONTROLLERS = 21,
    NT_WKSID_PRINCIPAL_SELF = 22,
    NT_WKSID_RESTRICTED = 23,
    NT_WKSID_TERMINAL_SERVER_USER = 24,
    NT_WKSID_POWER_USERS = 25,
    NT_WKSID_NULL = 26,
    NT_WKSID_COUNT = 27,
};

enum {
    NT_ACCOUNT_NAME_SIZE = 322,  // an account name key, terminator included
    NT_SID_KEY_SIZE = 68,        // a SID key: the SID, then zeros
};

// The four account caches (persistent hash tables, phash.h).
enum {
    NT_CACHE_SHARED_NAME_SID = 0,   // "Account name->Sid", global: the product group
    NT_CACHE_SID_UID = 1,           // "Sid->Uid", global: nt_sid_to_id
    NT_CACHE_GROUP_MAP = 2,         // "Domain group SID map", private
    NT_CACHE_PRIVATE_NAME_SID = 3,  // "Account name->Sid", private: the group overrides
    NT_CACHE_COUNT = 4,
};

// Per-thread record slot (nt_thread_rec) of nt_map_domain_group_sid's result.
enum { NT_ACCT_THREAD_SLOT_MAPPED_SID = 60 };

// Creates the four account caches once per process (NT platforms only);
// later calls do nothing. A cache that cannot be created stays absent: its
// uses miss and store nothing.
void nt_init_account_caches();

struct phash_table_t;
// The table of an account cache (NT_CACHE_*), or null when it is absent (not
// created by nt_init_account_caches, or its creation failed). Name keys are
// NT_ACCOUNT_NAME_SIZE bytes, SID keys and values NT_SID_KEY_SIZE bytes, all
// zero-padded; a read-modify-write holds the library lock.
phash_table_t* nt_get_account_cache(int cache);

// The numeric id of a SID, -1 for none (also for null or invalid SIDs).
// POSIX account SIDs give their uid or gid; others are mapped by the domain
// queries and kept in the "Sid->Uid" cache.
int32_t nt_sid_to_id(PSID sid);

// The SID a domain group stands for when domain mapping is enabled: the
// argument itself, or a per-thread buffer valid until the thread's next call.
PSID nt_map_domain_group_sid(PSID sid);

// The well-known SID of an index 0..26 (shared), or null for another index
// or a row whose domain cannot be had.
PSID nt_get_well_known_sid(int index);

// The product group name (TorvaneGroupName, default "torvane"); never null.
const char* nt_get_product_group_name();
// The product group SID (shared), or null when the name does not resolve;
// a failure is retried at the next call.
PSID nt_get_product_group_sid();
// Rewrites the stored product group name scrambled (flag 1) or plain (0).
// 0 when the setting cannot be read or unscrambling fails, else 1.
int nt_set_group_name_scrambled(int flag);

// 1 for a valid SID S-1-5-5-x-y (exactly 3 sub-authorities), else 0.
int nt_is_logon_session_sid(PSID sid);
// 1 for a valid S-1-5-21-... SID whose domain is the primary domain, another
// known domain or one outside the known ones; else 0.
int nt_is_domain_account_sid(PSID sid);
// nt_is_domain_account_sid of the process user (0 when it cannot be had).
int nt_process_user_is_domain_account();
// 0 for null or invalid; 1 when the SID is not S-1-5-21-x... (2 or more
// sub-authorities); else 1 when its domain is the account domain and not the
// primary domain.
int nt_is_local_account_sid(PSID sid);

// Prints the four caches on standard output.
void nt_dump_account_caches();

// Forgets the cached identity answers (the calling thread's and the
// process-wide ones) so that the next calls compute them again.
void nt_reset_account_caches();
// Adds a procedure that nt_reset_account_caches runs (under the library
// lock): each module that keeps identity answers registers how to forget
// them. At most 16; the same procedure is kept once. 0, or -1 when full.
int nt_add_account_cache_reset(void (*reset)());

// Scrambled form of the stored group name (a text of 64 symbols, 6 bits
// each). Both return 0 on success, -1 when out is too small or the text is
// not a scrambled name; out is terminated.
int nt_scramble_group_name(const char* name, char* out, size_t size);
int nt_unscramble_group_name(const char* text, char* out, size_t size);
