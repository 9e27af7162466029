// The credential module: one portable notion of identity. A user or group is
// a credutl_sid_t (nobody, don't-care, a POSIX-style numeric id or a Windows
// SID); a user's credentials are the user, the primary group and up to 32
// further groups. Conversions between these records, numeric ids, Windows
// SIDs and a fixed text form; comparison, hashing and membership tests.
//
// Every function is reentrant and keeps no state of its own; the caller owns
// every buffer. Contract violations end the process through PFM_ASSERT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ks/thread/imsg_table.h"
#include "platform/sid.h"

// ---------------------------------------------------------------------------
// Identity records.
// ---------------------------------------------------------------------------

enum {
    CREDUTL_SID_TYPE_NOBODY = 0,    // no identity; length 2
    CREDUTL_SID_TYPE_DONTCARE = 1,  // any identity; length 2
    CREDUTL_SID_TYPE_UNIX = 2,      // a numeric id; length 7
    CREDUTL_SID_TYPE_NT = 3,        // a Windows SID; length = SID length + 2
};

// Id kinds of the UNIX record (its data byte 4).
enum {
    CREDUTL_SID_UNIX_UID = 1,
    CREDUTL_SID_UNIX_GID = 2,
};

enum {
    CREDUTL_SID_DATA_SIZE = 32,     // data bytes of a record
    CREDUTL_SID_SIZE = 34,          // the whole record
    CREDUTL_MAX_GROUPS = 32,        // groups of a credential record
    CREDUTL_NT_SID_BUF_SIZE = 68,   // what callers give credutl_sid_to_nt_sid
    CREDUTL_SID_STR_SIZE = 128,     // room for any text form of one identity
    CREDUTL_CREDS_STR_SIZE = 1026,  // room for credutl_sid_credentials_to_str
};

// 34 bytes, byte-addressed. Length counts the two header bytes; bytes past
// the length are zero in every record the conversions build, and comparisons
// look only at the first length bytes.
// UNIX data: bytes 0-3 the id (most significant first), byte 4 the id kind.
// NT data: revision, sub-authority count, 6-byte authority, then each
// sub-authority most significant byte first (at most 6 of them).
struct credutl_sid_t {
    uint8_t length;
    uint8_t type;
    uint8_t data[CREDUTL_SID_DATA_SIZE];
};
static_assert(sizeof(credutl_sid_t) == CREDUTL_SID_SIZE);

extern const credutl_sid_t CREDUTL_SID_NOBODY;    // length 2, kind 0
extern const credutl_sid_t CREDUTL_SID_DONTCARE;  // length 2, kind 1

// Numeric ids: -2 is nobody, -1 don't-care.
typedef int32_t credutl_uid_t;
typedef int32_t credutl_gid_t;
enum { CREDUTL_ID_NOBODY = -2, CREDUTL_ID_DONTCARE = -1 };

// A user's identities: user, primary group and ngroups (0..32) further groups.
struct credutl_sid_credentials_t {
    credutl_sid_t user;
    credutl_sid_t group;
    int32_t ngroups;
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
};

// Numeric credentials.
struct credutl_credentials_t {
    credutl_uid_t uid;
    credutl_gid_t gid;
    int32_t ngroups;
    credutl_gid_t groups[CREDUTL_MAX_GROUPS];
};

// Credentials with an unbounded group list; groups is a stg_malloc array of
// ngroups records owned by the record (credutl_free_whole_credentials).
struct credutl_whole_credentials_t {
    credutl_sid_t user;
    credutl_sid_t group;
    uint32_t ngroups;
    credutl_sid_t* groups;
};

// ---------------------------------------------------------------------------
// Records of the client credentials and the credential lookups (their wire
// form is in lib/rpc/xdr_ks.h).
// ---------------------------------------------------------------------------

// Credentials as names; the record owns its heap texts.
struct credutl_string_credentials_t {
    char* user;
    char* group;
    int32_t ngroups;
    char* groups[CREDUTL_MAX_GROUPS];
};

enum {
    CREDUTL_AUTH_FAMILY_TORVANE = 1,  // the system's own caller description
    CREDUTL_AUTH_FAMILY_ONC = 2,      // standard ONC RPC authentication
};

// Kinds of the system's own caller description.
enum {
    CREDUTL_AUTH_TORVANE_NAMES = 0,  // domain and host only
    CREDUTL_AUTH_TORVANE_CREDS = 1,  // with string credentials
};

struct credutl_auth_torvane_t {
    uint32_t kind;
    char domain[256];
    char host[256];
    credutl_string_credentials_t credentials;  // meaningful when kind is 1
};

// The caller of an RPC request. auth_data: a credutl_auth_torvane_t for
// family 1, the RPC runtime's server-side request record for family 2.
// request: for family 1, the request the record came on, set by the server
// that decoded it; without it the caller counts as remote. Not on the wire.
struct credutl_client_t {
    uint32_t auth_family;
    void* auth_data;
    void* request = nullptr;
};

// One account or group: name, numeric id (-2 when the SID has none), SID.
struct credutl_user_sid_t {
    char* name;
    int32_t id;
    credutl_sid_t sid;
};
typedef credutl_user_sid_t credutl_group_sid_t;

// An account entry: the account, its primary group, comment and home.
struct credutl_passwd_sid_t {
    credutl_user_sid_t user;
    credutl_group_sid_t group;
    char* gecos;
    char* home;
};

// ---------------------------------------------------------------------------
// Messages.
// ---------------------------------------------------------------------------

// The module's table: catalog "ks_lib", module "credutl", set 18.
const imsg_msg_table_t* _credutl_ks_msg_table_adr();

// ---------------------------------------------------------------------------
// Identity records.
// ---------------------------------------------------------------------------

// A zero-filled UNIX record of length 7 with id kind 1 (user) or 2 (group).
void credutl_unix_uid_to_sid(credutl_uid_t uid, credutl_sid_t* out);
void credutl_unix_gid_to_sid(credutl_gid_t gid, credutl_sid_t* out);
// The kind must be UNIX (else assertion). The id when the length is 7 and
// the id kind matches, else -2.
credutl_uid_t credutl_sid_to_unix_uid(const credutl_sid_t* sid);
credutl_gid_t credutl_sid_to_unix_gid(const credutl_sid_t* sid);

// The NT record of a valid Windows SID (else assertion). A SID of more than
// 6 sub-authorities does not fit the record: the result is then
// CREDUTL_SID_NOBODY.
void credutl_nt_sid_to_sid(PSID nt_sid, credutl_sid_t* out);
// Writes the Windows SID of sid into out (size bytes; callers give 68).
// Nobody and don't-care give the null SID S-1-0-0, as does an NT record
// whose data is no well-formed SID (records come from the wire and from dump
// files). The UNIX kind is an assertion failure, as is a SID that does not
// fit size.
void credutl_sid_to_nt_sid(const credutl_sid_t* sid, size_t size, PSID out);

// 1 when a and b are the same address, or have the same length and the same
// first length bytes; else 0.
int credutl_sid_eq(const credutl_sid_t* a, const credutl_sid_t* b);
// Hash and key comparison (1 for equal keys) of tables keyed by credutl_sid_t.
uint32_t credutl_sid_hash_fn(const void* sid);
int credutl_sid_keycmp_fn(const void* a, const void* b);

// ---------------------------------------------------------------------------
// Numeric ids. POSIX ids map to the POSIX account SIDs (users S-1-22-1-<uid>,
// groups S-1-22-2-<gid>), so a uid and a gid of the same value stay distinct.
// ---------------------------------------------------------------------------

// -2 gives nobody, -1 don't-care, any other id the NT record of its account
// SID. Never a UNIX-kind record. Result: out.
credutl_sid_t* credutl_uid_to_sid(credutl_sid_t* out, credutl_uid_t uid);
credutl_sid_t* credutl_gid_to_sid(credutl_sid_t* out, credutl_gid_t gid);
// Don't-care gives -1; UNIX the id of its kind; NT the id of the SID
// (nt_sid_to_id), -2 when it has none or names the other kind of account
// (a group SID has no uid, a user SID no gid); anything else -2.
credutl_uid_t credutl_sid_to_uid(const credutl_sid_t* sid);
credutl_gid_t credutl_sid_to_gid(const credutl_sid_t* sid);

// ---------------------------------------------------------------------------
// Credential records.
// ---------------------------------------------------------------------------

// The credentials of the running process (credential lookups). 0; 1 after
// printing message 3 when the group query fails (out not written).
int credutl_get_sid_credentials(credutl_sid_credentials_t* out);
// Fills out from the arguments: groups that equal the primary group, nobody
// and don't-care groups are skipped, at most 32 kept, a group equal to the
// one kept just before it dropped. The arguments may lie inside out.
// Returns out.
credutl_sid_credentials_t* credutl_init_sid_credentials(const credutl_sid_t* user, const credutl_sid_t* primary_group,
                                                        int count, const credutl_sid_t* groups,
                                                        credutl_sid_credentials_t* out);
// Appends a copy of sid; 1 (unchanged) when 32 groups are held, else 0.
int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t* creds, const credutl_sid_t* sid);
// Removes the first group equal to sid (the last group takes its slot). 0.
int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t* creds, const credutl_sid_t* sid);
// 1 when sid is the primary group or one of the groups.
int credutl_has_group_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* creds);
// 0 for nobody and don't-care; 1 when sid is the user, or an NT sid that is
// one of the groups.
int credutl_has_user_sid(const credutl_sid_t* sid, const credutl_sid_credentials_t* creds);

// The process credentials with all groups (the primary group left out of the
// list). 0, or 1 after printing an error. Free with
// credutl_free_whole_credentials.
int credutl_get_whole_credentials(credutl_whole_credentials_t* out);
void credutl_free_whole_credentials(credutl_whole_credentials_t* creds);
int credutl_has_group_whole(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole);
int credutl_has_user(const credutl_sid_t* sid, const credutl_whole_credentials_t* whole);

// Maps each id as credutl_uid_to_sid / credutl_gid_to_sid does. 0.
int credutl_credentials_to_sid_credentials(const credutl_credentials_t* creds, credutl_sid_credentials_t* out);
// Maps back; groups that come out as nobody are left out. 0.
int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t* sidcreds, credutl_credentials_t* out);
// Fills out with uid, gid and the group ids that differ from gid. The first
// takes at most 32 ids (more is an assertion failure); the plov variant takes
// any number but at most 32 may differ from gid. When memory runs out errno
// is ENOMEM and out is unchanged.
void credutl_init_credentials(credutl_uid_t uid, credutl_gid_t gid, int ngroups, const credutl_gid_t* gids,
                              credutl_credentials_t* out);
void credutl_init_credentials_plov(credutl_uid_t uid, credutl_gid_t gid, int ngroups, const credutl_gid_t* gids,
                                   credutl_credentials_t* out);
// 1 when gid is the primary group id or one of the group ids.
int credutl_has_group(credutl_gid_t gid, const credutl_credentials_t* creds);

// ---------------------------------------------------------------------------
// Text forms: NOBODY, DONTCARE, UNIX:UID-<n>, UNIX:GID-<n>, NT:S-1-...,
// and the raw SID:<type>.<hex>.
// ---------------------------------------------------------------------------

// Both return buf (at least CREDUTL_SID_STR_SIZE bytes).
char* credutl_sid_to_str(const credutl_sid_t* sid, char* buf);
char* credutl_sid_to_str_raw(const credutl_sid_t* sid, char* buf);
// 0 on success, 1 when the text is not one of the forms (out unchanged, but
// a failed raw form may have written part of it). A raw form whose data does
// not fit 32 bytes fails.
int credutl_str_to_sid(const char* text, credutl_sid_t* out);
// One-line descriptions; both return buf. credutl_credentials_to_str has no
// length limit (room for 35 numbers); the other needs CREDUTL_CREDS_STR_SIZE.
char* credutl_credentials_to_str(const credutl_credentials_t* creds, char* buf);
char* credutl_sid_credentials_to_str(const credutl_sid_credentials_t* sidcreds, char* buf);

// ---------------------------------------------------------------------------
// The credential lookups this module rests on (defined with them).
// ---------------------------------------------------------------------------

// The process user and primary group SIDs (per-thread; never null).
credutl_sid_t* credutl_getusid();
credutl_sid_t* credutl_getgsid();
// POSIX getgroups over the process group list: count 0 gives the number of
// groups; else writes up to count records and returns how many; -1 on failure.
int credutl_getgroups(int count, credutl_sid_t* groups);
