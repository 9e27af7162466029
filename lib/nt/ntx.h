// Domains and the mapping between SIDs and 32-bit POSIX-style ids.
//
// An id is a domain's offset combined with the account's relative id (RID):
// the built-in domain (S-1-5-32) 0x20000, the machine's account domain
// 0x30000, the primary domain 0x100000 and each trusted domain its trusted
// POSIX offset (the last two shifted left by 4 when `LargeRIDs` is set). The
// domain offsets are kept in two tables of the global shared area ("Sid->Tpo"
// and "Tpo->Sid") so that every process of the machine agrees on them.
//
// Here accounts are POSIX users S-1-22-1-<uid> and groups S-1-22-2-<gid>,
// whose ids are the uid and gid themselves (kind-aware in both directions:
// ntx_uid_to_sid, ntx_gid_to_sid). The account domain is the short host name
// in upper case and has no SID; the machine belongs to no domain, trusts none
// and has no domain controller or local security authority to ask, so those
// queries answer "none".
//
// Per-thread results (the two domain records) stay valid until the same
// thread calls a lookup of the same kind again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sid.h"

enum {
    NTX_SID_SIZE = 68,          // room for any SID a table keeps
    NTX_DOMAIN_NAME_SIZE = 68,  // a domain name with its terminator, NUL-padded
    NTX_DOMAIN_NAME_MAX = 64,   // longest domain name entered into the tables
};

// Domain offsets and masks.
enum : uint32_t {
    NTX_TPO_BUILTIN = 0x20000,
    NTX_TPO_ACCOUNT = 0x30000,
    NTX_TPO_PRIMARY = 0x100000,
    NTX_TPO_TRUSTED_FLOOR = 0x200000,  // trusted domains' ids lie from here up (shifted)
    NTX_TPO_UNKNOWN = 0xffff,          // a domain whose offset could not be read; the marker
};

// Id kinds.
enum {
    NTX_KIND_NONE = 0,
    NTX_KIND_BUILTIN = 1,
    NTX_KIND_PRIMARY = 2,
    NTX_KIND_ACCOUNT = 3,
    NTX_KIND_TRUSTED = 4,
    NTX_KIND_NO_OFFSET = 5,  // a trusted domain without an offset
};

// Value of "Sid->Tpo" and the per-thread SID-to-offset answer (72 bytes).
struct ntx_tpo_entry_t {
    char name[NTX_DOMAIN_NAME_SIZE];
    uint32_t offset;
};
static_assert(sizeof(ntx_tpo_entry_t) == 72);

// Value of "Tpo->Sid" and the per-thread offset-to-SID answer (136 bytes).
struct ntx_sid_entry_t {
    char name[NTX_DOMAIN_NAME_SIZE];
    uint8_t sid[NTX_SID_SIZE];
};
static_assert(sizeof(ntx_sid_entry_t) == 136);

// A domain as the local security authority describes it.
struct ntx_domain_info_t {
    char name[NTX_DOMAIN_NAME_SIZE];
    PSID sid;  // null when the domain has none
};

// The trusted-domain list.
struct ntx_trusted_domain_t {
    uint32_t offset;  // NTX_TPO_UNKNOWN when it could not be read
    PSID sid;
    char* name;
};
struct ntx_trusted_domains_t {
    size_t count;
    ntx_trusted_domain_t* entries;
};

// Per-thread record slots (nt_thread_rec) of the two domain answers.
enum {
    NTX_THREAD_SLOT_TPO_ENTRY = 70,
    NTX_THREAD_SLOT_SID_ENTRY = 71,
};

// ---------------------------------------------------------------------------
// Mapping.
// ---------------------------------------------------------------------------

// The id of an account SID: its domain's offset OR its RID; -1 when the SID
// is not an account SID of a known domain or the RID passes the domain's mask.
// POSIX accounts give their uid or gid.
int32_t ntx_sid_to_id(PSID sid);
int32_t ntx_rid_to_id(uint32_t rid, PSID domain_sid);
int32_t ntx_domain_rid_to_id(PSID domain_sid, uint32_t rid);
// The kind of a domain SID (NTX_KIND_*), with its offset in *offset (shifted
// for the primary and trusted domains).
int ntx_domain_sid_to_tpo(PSID domain_sid, uint32_t* offset);
// The kind of an id; *mask (may be null) receives the mask of its domain part.
int ntx_classify_id(uint32_t* mask, int32_t id);
// The SID of an id of a known domain. 0 with *sid allocated (release with
// FreeSid), or -1 when the kind or the domain is unknown. POSIX ids carry no
// kind: map them with ntx_uid_to_sid / ntx_gid_to_sid.
int ntx_id_to_sid(int32_t id, PSID* sid);
// The domain table's answer for a domain SID: the offset (shifted, the
// built-in one not), 0 when unknown; *entry (may be null) the per-thread
// record {name, offset}.
uint32_t ntx_domain_sid_to_tpo_entry(PSID domain_sid, ntx_tpo_entry_t** entry);
// The domain SID of an offset (given shifted), inside the per-thread record
// (*entry, may be null); null when unknown.
PSID ntx_tpo_to_domain_sid(uint32_t offset, ntx_sid_entry_t** entry);
// The per-thread domain record of an account SID's domain, or null.
ntx_tpo_entry_t* ntx_domain_entry_of_sid(PSID account_sid);

// POSIX accounts: S-1-22-1-<uid> and S-1-22-2-<gid>. The first two: 0 with
// *sid allocated (release with FreeSid), -1 for the ids -1 and -2 or when
// memory runs out. The last two: the id, or -1 for a SID of another kind.
int ntx_uid_to_sid(uint32_t uid, PSID* sid);
int ntx_gid_to_sid(uint32_t gid, PSID* sid);
int32_t ntx_sid_to_uid(PSID sid);
int32_t ntx_sid_to_gid(PSID sid);

// ---------------------------------------------------------------------------
// Domains.
// ---------------------------------------------------------------------------

// The cached descriptions of the primary domain (null: the machine is in
// none) and of the account domain (the host; no SID here).
const ntx_domain_info_t* ntx_primary_domain_info();
const ntx_domain_info_t* ntx_account_domain_info();
int ntx_in_domain();  // 1 when the machine has a primary domain SID
// Cached 68-byte copies of the domain SIDs, or null when unknown.
PSID ntx_primary_domain_sid();
PSID ntx_account_domain_sid();
// The domain names into buffer (size in characters): 1, or 0 when unknown or
// too long for the buffer.
int ntx_primary_domain_name_w(char16_t* buffer, size_t size);
int ntx_primary_domain_name(char* buffer, size_t size);
int ntx_account_domain_name(char* buffer, size_t size);
int ntx_is_account_domain_sid(PSID sid);  // 1 when sid is the account domain's
PSID ntx_builtin_domain_sid();            // S-1-5-32, made once; shared, do not free
// 1 for an NT-authority SID of at least n sub-authorities whose first is 21
// or 32.
int ntx_is_nt_domain_sid(PSID sid, int n);
// A copy (release with FreeSid) of a domain account SID without its last
// sub-authority: 0, or -1 for other SIDs.
int ntx_domain_part_of_sid(PSID sid, PSID* domain_sid);
// The trusted domains, or null (outside a domain).
const ntx_trusted_domains_t* ntx_trusted_domains();
// The primary domain controller's name: 1 when a non-empty name was stored;
// outside a domain 1 with an empty name; 0 on failure.
int ntx_get_dc_name(char* buffer, size_t size);
// A controller of a domain; *name (release with free) or null. A Windows
// status: outside a domain 2320.
DWORD ntx_get_any_dc_w(const char16_t* domain, char16_t** name);
// 1 when the server's primary domain SID is this machine's; *asked (may be
// null) is 1 when the server answered.
int ntx_same_primary_domain(const char* server, int* asked);
// 1 when the primary domain's controller is a directory-service controller.
int ntx_domain_is_directory();
// (Re)writes both domain tables.
void ntx_fill_domain_tables();
// Both domain tables on standard output.
void ntx_print_domain_tables();

// ---------------------------------------------------------------------------
// Other.
// ---------------------------------------------------------------------------

// "S-1-..." copied into buffer (at most size bytes, cut and terminated);
// buffer, or null with a debug trace when the SID is not valid.
char* ntx_sid_to_string(PSID sid, char* buffer, size_t size);
char* nt_sid_to_string(PSID sid, char* buffer, size_t size);
// 1 when the machine is a terminal server (ORVEL_FORCE_WTS: "Admin", "User",
// else none); *admin (may be null) is 1 in administration mode.
int ntx_terminal_server_mode(int* admin);
// 1 when the host answers one ICMP echo within a second.
int ntx_ping_host(const char* host);
// Adds "SeServiceLogonRight" to the account; a Windows status (no local
// security authority here: ERROR_NOT_SUPPORTED).
DWORD ntx_grant_service_logon_right(const char* machine, const char* account);
