// Role maps: who holds each role of an ACL. A map binds each role (a Role
// identity) to a list of SID-form identities; applying it to a SID ACL gives
// the effective ACL with role entries replaced by the identities bound to
// them (one level). At most one binding per role, each identity at most once
// in a binding, no binding without identities. Not locked: one thread at a
// time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/ks/cred/credutl.h"
#include "lib/tbs/tbs_acl.h"

struct tbs_rolemap_acl_role_binding_t {
    tbs_sid_acl_id_t role;
    uint32_t count;
    uint32_t capacity;
    tbs_sid_acl_id_t* ids;
};

struct tbs_rolemap_acl_t {
    uint32_t count;
    uint32_t capacity;
    tbs_rolemap_acl_role_binding_t* bindings;
};

// A plain copy of a map's bindings: the same layout.
typedef tbs_rolemap_acl_t tbs_rolemap_acl_bindings_t;

// *map null first; 0 or TBS_ST_ENOMEM.
tbs_status_t tbs_rolemap_acl_create(tbs_rolemap_acl_t** map);
void tbs_rolemap_acl_free(tbs_rolemap_acl_t** map);
// Every id of src added again through tbs_rolemap_acl_add_role_binding (so a
// circular binding fails the copy).
tbs_status_t tbs_rolemap_acl_copy(const tbs_rolemap_acl_t* src, tbs_rolemap_acl_t** dst);
// 0; TBS_ST_EINVAL when role is not a Role or the binding would be circular;
// TBS_ST_ERR for a bad role name; TBS_ST_ENOMEM.
tbs_status_t tbs_rolemap_acl_add_role_binding(tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role,
                                              const tbs_sid_acl_id_t* id);
// 0, or TBS_ST_NOT_FOUND when the role has no binding or id is not bound to it.
tbs_status_t tbs_rolemap_acl_remove_role_binding(tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role,
                                                 const tbs_sid_acl_id_t* id);
tbs_status_t tbs_rolemap_acl_replace_role_binding(tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role,
                                                  const tbs_sid_acl_id_t* old_id, const tbs_sid_acl_id_t* new_id);
tbs_rolemap_acl_role_binding_t* tbs_rolemap_acl_find_role_binding(const tbs_rolemap_acl_t* map,
                                                                  const tbs_sid_acl_id_t* role);
tbs_sid_acl_id_t* tbs_rolemap_acl_find_binding_id(const tbs_rolemap_acl_role_binding_t* binding,
                                                  const tbs_sid_acl_id_t* id);
uint32_t tbs_rolemap_acl_num_role_bindings(const tbs_rolemap_acl_t* map);
tbs_rolemap_acl_role_binding_t* tbs_rolemap_acl_next_role_binding(const tbs_rolemap_acl_t* map, uint32_t* cursor);
uint32_t tbs_rolemap_acl_num_role_binding_ids(const tbs_rolemap_acl_role_binding_t* binding);
// 1 when id is role itself or bound (through nested roles) to it. Ends on a
// map holding a cycle: each role is followed once.
int tbs_acl_id_in_role(const tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role, const tbs_sid_acl_id_t* id);
int tbs_rolemap_contains_id(const tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* id);
// 1 when both hold the same bindings in any order; two nulls give 1.
int tbs_rolemap_acl_cmp(const tbs_rolemap_acl_t* a, const tbs_rolemap_acl_t* b);
void tbs_rolemap_acl_role_binding_free(tbs_rolemap_acl_role_binding_t* binding);
// Each binding's first User id becomes ids' user, its first Group id ids'
// primary group; later ones are dropped.
tbs_status_t tbs_rolemap_acl_replace_sid_ids(const tbs_rolemap_acl_t* map, const credutl_sid_credentials_t* ids,
                                             tbs_rolemap_acl_t** dst);
// Unchanged copies (the roles' SIDs left empty); 0 or TBS_ST_ENOMEM.
tbs_status_t tbs_rolemap_acl_set_bindings(tbs_rolemap_acl_t** map, const tbs_rolemap_acl_bindings_t* bindings);
tbs_status_t tbs_rolemap_acl_get_bindings(const tbs_rolemap_acl_t* map, tbs_rolemap_acl_bindings_t** bindings);
void tbs_rolemap_acl_bindings_free(tbs_rolemap_acl_bindings_t** bindings);
tbs_status_t tbs_rolemap_acl_utl_print(const tbs_rolemap_acl_t* map);
tbs_status_t tbs_rolemap_acl_utl_output(FILE* stream, const tbs_rolemap_acl_t* map);
// "Role:name --> kind:identity" per line; *map set only on success.
tbs_status_t tbs_rolemap_acl_utl_parse(const char* path, tbs_rolemap_acl_t** map);
// 0, TBS_ST_ERR (an identity without key, a SID ACL without SID list) or
// TBS_ST_ENOMEM; *effective set only on success.
tbs_status_t tbs_rolemap_acl_generate_effective_acl(tbs_sid_acl_h_t acl, const tbs_rolemap_acl_t* map,
                                                    tbs_sid_acl_h_t* effective);
