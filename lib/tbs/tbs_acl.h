// Access-control lists of repository objects: entries that give identities
// (users, groups, domains, everyone, the object's owner and group, roles)
// permission sets. One ACL record holds a name list (identities by name, as an
// administrator writes them) and, once resolved, a SID list (users and groups
// by SID). A SID ACL has only a SID list.
//
// Every status-returning operation gives a tbs_status_t. Texts of stored
// entries are heap strings owned by the entry. An ACL, SID ACL or identity
// belongs to one thread at a time; the library takes no locks.
//
// A SID ACL can come without a SID list (a copy, filter or decode of such a
// record): only copying, filtering and freeing accept one; every other
// operation refuses it with TBS_ST_ERR (or answers 0 / null where it gives no
// status).
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/ks/cred/credutl.h"
#include "lib/ks/cred/credutl_client.h"
#include "lib/ks/msg/imsg_list.h"
#include "lib/ks/thread/imsg_table.h"
#include "lib/tbs/tbs_status.h"

typedef int32_t tbs_acl_id_kind_t;
enum : tbs_acl_id_kind_t {
    TBS_ACL_ID_KIND_NONE = 0,  // a name that did not resolve; matches nothing
    TBS_ACL_ID_KIND_USER = 1,
    TBS_ACL_ID_KIND_GROUP = 2,
    TBS_ACL_ID_KIND_DOMAIN = 3,
    TBS_ACL_ID_KIND_EVERYONE = 4,
    TBS_ACL_ID_KIND_OWNER_USER = 5,
    TBS_ACL_ID_KIND_OWNER_GROUP = 6,
    TBS_ACL_ID_KIND_ROLE = 7,
};

typedef uint32_t tbs_acl_permission_set_t;
// The bits an entry stores; the generic bits above never are.
constexpr tbs_acl_permission_set_t TBS_ACL_PERMS_STORED = 0x07FFFFFF;

// An identity in name form.
struct tbs_acl_id_t {
    tbs_acl_id_kind_t kind;
    char* domain;
    char* name;
};

struct tbs_acl_ent_t {
    tbs_acl_id_t id;
    tbs_acl_permission_set_t perms;
};

// An identity in SID form: users and groups by SID, domains by domain, roles
// by name.
struct tbs_sid_acl_id_t {
    tbs_acl_id_kind_t kind;
    char* domain;
    char* name;
    credutl_sid_t sid;
};

struct tbs_acl_cooked_ent_t {
    tbs_sid_acl_id_t id;
    tbs_acl_permission_set_t perms;
};

// The SID list: a growable array (capacity entries at entries).
struct tbs_acl_cooked_info_t {
    uint32_t count;
    uint32_t capacity;
    tbs_acl_cooked_ent_t* entries;
};

struct tbs_acl_t {
    uint32_t count;
    uint32_t capacity;
    tbs_acl_ent_t* entries;
    tbs_acl_cooked_info_t* cooked;  // null while the name list is not resolved
};

typedef tbs_acl_t* tbs_acl_h_t;
typedef tbs_acl_t* tbs_sid_acl_h_t;

// A SID ACL travelling in fragments: cursor is the next entry to send.
struct tbs_sid_acl_fragment_t {
    tbs_sid_acl_h_t acl;
    uint32_t cursor;
};

// The ACL table: catalog "tbs_lib", module "tbs_acl", set 4, 30 texts.
const imsg_msg_table_t* _tbs_acl_tbs_msg_table_adr();
enum {
    TBS_ACL_MSG_UNRECOGNIZED_KIND = 0,
    TBS_ACL_MSG_UNRECOGNIZED_KIND_STR = 1,
    TBS_ACL_MSG_UNRECOGNIZED_PERM = 2,
    TBS_ACL_MSG_EMPTY_DOMAIN = 3,
    TBS_ACL_MSG_EMPTY_NAME = 4,
    TBS_ACL_MSG_DECODE = 5,
    TBS_ACL_MSG_EXCLUDED_PERM = 6,
    TBS_ACL_MSG_SYNTAX = 7,
    TBS_ACL_MSG_PARSE_ID = 8,
    TBS_ACL_MSG_PARSE_PERMS = 9,
    TBS_ACL_MSG_SET_ENTRY = 10,
    TBS_ACL_MSG_EMPTY_PERMS = 11,
    TBS_ACL_MSG_ENTRY_FORM = 12,
    TBS_ACL_MSG_NOT_ROLE = 13,
    TBS_ACL_MSG_CIRCULAR = 14,
    TBS_ACL_MSG_SET_BINDING = 15,
    TBS_ACL_MSG_ROLE_UNDEFINED = 16,
    TBS_ACL_MSG_EMPTY_ACL = 17,
    TBS_ACL_MSG_EMPTY_ROLEMAP = 18,
    TBS_ACL_MSG_ENTRY_LINE = 19,
    TBS_ACL_MSG_ROLE_LINE = 20,
    TBS_ACL_MSG_ROLE_ID_LINE = 21,
    TBS_ACL_MSG_EMPTY_ROLE = 22,
    TBS_ACL_MSG_UNKNOWN_ID = 23,
    TBS_ACL_MSG_NO_ACCOUNT = 24,
    TBS_ACL_MSG_ROLEMAP_FORM = 25,
    TBS_ACL_MSG_SID_ENTRY_LINE = 26,
    TBS_ACL_MSG_INDENT = 27,
    TBS_ACL_MSG_EMPTY_SID_ACL = 28,
    TBS_ACL_MSG_BAD_ROLE = 29,
};

// ---- Name list ----
// Output handles receive a new object only on success; create, copy, filter
// and replace_sid_ids set them to null first.

tbs_status_t tbs_acl_create(tbs_acl_h_t* acl);
// Null pointer or null acl: nothing. Frees both lists; *acl becomes null.
void tbs_acl_free(tbs_acl_h_t* acl);
// Entries re-validated and merged through tbs_acl_set_entry; the SID list copied.
tbs_status_t tbs_acl_copy(tbs_acl_h_t src, tbs_acl_h_t* dst);
// Gives id exactly perms & TBS_ACL_PERMS_STORED (replacing what it had) and
// discards the SID list. 0; TBS_ST_ERR or TBS_ST_EINVAL for a bad identity,
// TBS_ST_EINVAL for an empty set; TBS_ST_ENOMEM.
tbs_status_t tbs_acl_set_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id, tbs_acl_permission_set_t perms);
tbs_acl_ent_t* tbs_acl_find_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id);
// 0, or TBS_ST_NOT_FOUND when no entry matches. The last entry takes the removed
// one's place.
tbs_status_t tbs_acl_remove_entry(tbs_acl_h_t acl, const tbs_acl_id_t* id);
uint32_t tbs_acl_num_entries(tbs_acl_h_t acl);
// The entry at *cursor (advanced), null past the end.
tbs_acl_ent_t* tbs_acl_next_entry(tbs_acl_h_t acl, uint32_t* cursor);
// 1 when every entry of a has a match in b holding at least its bits (not
// symmetric), else 0; two null handles give 1.
int tbs_acl_cmp_acl(tbs_acl_h_t a, tbs_acl_h_t b);
void tbs_acl_free_id(tbs_acl_id_t* id);
// Unchanged copies of the name list (nothing validated or merged, no SID list).
tbs_status_t tbs_acl_set_acl(tbs_acl_h_t* dst, tbs_acl_h_t src);
tbs_status_t tbs_acl_get_acl(tbs_acl_h_t src, tbs_acl_h_t* dst);
// Frees the name list and the record, not a SID list.
void tbs_acl_free_acl(tbs_acl_h_t* acl);
// The SID of account domain\name; 0, or TBS_ST_ERR with the NOBODY SID (also
// for a joined name longer than 1023 characters, which is never cut).
tbs_status_t tbs_acl_user_to_usid(const char* domain, const char* name, credutl_sid_t* sid);
tbs_status_t tbs_acl_group_to_gsid(const char* domain, const char* name, credutl_sid_t* sid);
// Builds acl's SID list from its name list (names that do not resolve become
// kind 0). 0 or TBS_ST_ENOMEM.
tbs_status_t tbs_acl_cook(tbs_acl_h_t acl);

// ---- SID list ----

tbs_status_t tbs_sid_acl_create(tbs_sid_acl_h_t* acl);
void tbs_sid_acl_free(tbs_sid_acl_h_t* acl);
// Entries copied as they are; a source without SID list gives a copy without one.
tbs_status_t tbs_sid_acl_copy(tbs_sid_acl_h_t src, tbs_sid_acl_h_t* dst);
tbs_status_t tbs_sid_acl_set_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id, tbs_acl_permission_set_t perms);
tbs_acl_cooked_ent_t* tbs_sid_acl_find_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id);
tbs_status_t tbs_sid_acl_remove_entry(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* id);
// 0, TBS_ST_ERR, TBS_ST_EINVAL, TBS_ST_NOT_FOUND (old has no entry) or
// TBS_ST_ENOMEM.
tbs_status_t tbs_sid_acl_replace_id(tbs_sid_acl_h_t acl, const tbs_sid_acl_id_t* old_id,
                                    const tbs_sid_acl_id_t* new_id);
uint32_t tbs_sid_acl_num_entries(tbs_sid_acl_h_t acl);
tbs_acl_cooked_ent_t* tbs_sid_acl_next_entry(tbs_sid_acl_h_t acl, uint32_t* cursor);
int tbs_sid_acl_cmp_acl(tbs_sid_acl_h_t a, tbs_sid_acl_h_t b);
// Frees the texts; the SID stays.
void tbs_sid_acl_free_id(tbs_sid_acl_id_t* id);
// The entries that apply to creds (null: all), owner giving the object's user
// and group. 0, TBS_ST_ERR (an entry of an unknown kind) or TBS_ST_ENOMEM.
tbs_status_t tbs_sid_acl_filter(tbs_sid_acl_h_t acl, const credutl_sid_credentials_t* creds,
                                const credutl_sid_credentials_t* owner, tbs_sid_acl_h_t* dst);
// All User entries folded into one for ids' user, all Group entries into one
// for ids' primary group.
tbs_status_t tbs_sid_acl_replace_sid_ids(tbs_sid_acl_h_t acl, const credutl_sid_credentials_t* ids,
                                         tbs_sid_acl_h_t* dst);
// Byte estimate of both lists; 0 without a SID list.
uint32_t tbs_sid_acl_size(tbs_acl_h_t acl);
tbs_status_t tbs_sid_acl_set_acl(tbs_sid_acl_h_t* dst, tbs_sid_acl_h_t src);
tbs_status_t tbs_sid_acl_get_acl(tbs_sid_acl_h_t src, tbs_sid_acl_h_t* dst);
void tbs_sid_acl_free_acl(tbs_sid_acl_h_t* acl);

// ---- Text forms ----

struct tbs_acl_perm_name_t {
    const char* name;
    uint32_t bits;
};
// The sets behind the generic rights Read, Change, Execute and Full.
struct tbs_acl_generic_map_t {
    tbs_acl_permission_set_t read;
    tbs_acl_permission_set_t change;
    tbs_acl_permission_set_t execute;
    tbs_acl_permission_set_t full;
};
struct tbs_acl_generic_child_t {
    char* name;
    uint32_t count;
    char** names;
};
struct tbs_acl_generic_child_map_t {
    tbs_acl_generic_child_t read;
    tbs_acl_generic_child_t change;
    tbs_acl_generic_child_t execute;
    tbs_acl_generic_child_t full;
};
// A caller's table holds at most this many names (the 11 standard ones follow).
constexpr int TBS_ACL_MAX_CALLER_PERM_NAMES = 53;

// Kinds 0-7 give constants; another value the text of message 0 in one
// process-wide buffer (not thread-safe).
const char* tbs_acl_utl_id_kind_to_str(tbs_acl_id_kind_t kind);
// Texts into buf of size bytes: 0, TBS_ST_EINVAL (bad kind),
// TBS_ST_ENAMETOOLONG (cut to fit, with set-1 message 45); the SID forms also
// TBS_ST_ERR when an account has no text.
tbs_status_t tbs_acl_utl_id_qual_to_str(const tbs_acl_id_t* id, uint32_t size, char* buf);
tbs_status_t tbs_acl_utl_id_to_str(const tbs_acl_id_t* id, uint32_t size, char* buf);
tbs_status_t tbs_sid_acl_utl_id_qual_to_str(const tbs_sid_acl_id_t* id, uint32_t size, char* buf);
tbs_status_t tbs_sid_acl_utl_id_to_str(const tbs_sid_acl_id_t* id, uint32_t size, char* buf);
// "Kind:qualifier" into *id (heap texts; free with tbs_acl_free_id). 0,
// TBS_ST_EINVAL, TBS_ST_ENOMEM, or TBS_ST_ERR for a text longer than 1023
// characters (never cut).
tbs_status_t tbs_acl_utl_id_from_str(const char* text, tbs_acl_id_t* id);
// As above with names resolved to SIDs ("Domain" refused); free with
// tbs_sid_acl_free_id. TBS_ST_ERR when a user or group does not resolve.
tbs_status_t tbs_sid_acl_utl_id_from_str(const char* text, tbs_sid_acl_id_t* id);
// The set's text in the calling thread's 1024-byte buffer.
const char* tbs_acl_utl_perm_set_to_str(tbs_acl_permission_set_t perms, const tbs_acl_perm_name_t* names, int count,
                                        const tbs_acl_generic_map_t* map);
// 0 or TBS_ST_EINVAL (unknown name); *perms set only on success.
tbs_status_t tbs_acl_utl_perm_set_from_str(const char* text, const tbs_acl_perm_name_t* names, int count,
                                           const tbs_acl_generic_map_t* map, tbs_acl_permission_set_t* perms);
tbs_status_t tbs_acl_utl_perm_set_from_combined_strings(const char* added, const char* removed,
                                                        const tbs_acl_perm_name_t* names, int count,
                                                        const tbs_acl_generic_map_t* map,
                                                        tbs_acl_permission_set_t* perms);
// Always 0; free the result with tbs_acl_free_generic_child_map.
tbs_status_t tbs_acl_utl_get_generic_child_map(const tbs_acl_perm_name_t* names, int count,
                                               const tbs_acl_generic_map_t* map, tbs_acl_generic_child_map_t* out);
void tbs_acl_free_generic_child_map(tbs_acl_generic_child_map_t* map);
tbs_status_t tbs_acl_utl_print(tbs_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                               const tbs_acl_generic_map_t* map);
tbs_status_t tbs_acl_to_imsg_list(tbs_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                  const tbs_acl_generic_map_t* map, imsg_list_t* list);
tbs_status_t tbs_sid_acl_utl_print(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                   const tbs_acl_generic_map_t* map);
tbs_status_t tbs_sid_acl_utl_print_genl(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                        const tbs_acl_generic_map_t* map, int indent);
tbs_status_t tbs_sid_acl_utl_print_indent(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                          const tbs_acl_generic_map_t* map, int indent);
tbs_status_t tbs_sid_acl_to_imsg_list(tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                      const tbs_acl_generic_map_t* map, imsg_list_t* list);
tbs_status_t tbs_sid_acl_utl_output(FILE* stream, tbs_sid_acl_h_t acl, const tbs_acl_perm_name_t* names, int count,
                                    const tbs_acl_generic_map_t* map);
// Read ACL files, one "identity permissions" per line; *acl set only on success.
tbs_status_t tbs_acl_utl_parse(const char* path, const tbs_acl_perm_name_t* names, int count,
                               const tbs_acl_generic_map_t* map, tbs_acl_h_t* acl);
tbs_status_t tbs_sid_acl_utl_parse(const char* path, const tbs_acl_perm_name_t* names, int count,
                                   const tbs_acl_generic_map_t* map, tbs_sid_acl_h_t* acl);
// Adds one line's entry to the existing acl.
tbs_status_t tbs_sid_acl_utl_parse_str(const char* line, int line_number, const tbs_acl_perm_name_t* names, int count,
                                       const tbs_acl_generic_map_t* map, tbs_sid_acl_h_t acl);

// ---- Encoded forms ----
// *buffer is a stg_malloc block the caller frees with stg_free.

tbs_status_t tbs_acl_encode(tbs_acl_h_t acl, uint32_t* length, char** buffer);
// 0, TBS_ST_ERR after message 5 (corrupt input), or the status of tbs_acl_copy.
tbs_status_t tbs_acl_decode(const char* data, uint32_t length, tbs_acl_h_t* acl);
tbs_status_t tbs_sid_acl_encode(tbs_sid_acl_h_t acl, uint32_t* length, char** buffer);
tbs_status_t tbs_sid_acl_decode(const char* data, uint32_t length, tbs_sid_acl_h_t* acl);

// ---- Permission checks ----
// Decisions rest on the names and groups the client states in its request; a
// request without authentication is checked as nobody.

// 1 when accumulated | perms holds every requested bit.
int tbs_acl_add_and_check_perms(tbs_acl_permission_set_t requested, tbs_acl_permission_set_t perms,
                                tbs_acl_permission_set_t* accumulated);
// Status of the credential extraction or of building the SID list, else 0;
// *granted 1 or 0 (set only with status 0).
tbs_status_t tbs_acl_check_permission(tbs_acl_h_t acl, tbs_acl_permission_set_t requested,
                                      const credutl_client_t* request, int32_t is_owner, int32_t in_owner_group,
                                      int32_t* granted);
tbs_status_t tbs_sid_acl_check_permission(tbs_sid_acl_h_t acl, tbs_acl_permission_set_t requested,
                                          const credutl_client_t* request, const credutl_sid_t* owner_user,
                                          const credutl_sid_t* owner_group, int32_t* granted);
// 0 (TBS_ST_ERR for a SID ACL without SID list).
tbs_status_t tbs_sid_acl_check_permission_creds(tbs_sid_acl_h_t acl, tbs_acl_permission_set_t requested,
                                                const credutl_sid_credentials_t* creds, const credutl_sid_t* owner_user,
                                                const credutl_sid_t* owner_group, int32_t* granted);
