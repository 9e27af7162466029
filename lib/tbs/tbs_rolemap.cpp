// Role maps: bindings of roles to identities, membership, text forms, and the
// effective ACL of a SID ACL under a map.
#include "lib/tbs/tbs_rolemap.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/pfm.h"
#include "lib/ks/thread/stg.h"
#include "lib/tbs/tbs_acl_int.h"

using namespace tbs_acl_int;

namespace {

// Allocates an empty map with room for capacity bindings. Null on failure, without a message: the
// callers turn it into no_memory().
tbs_rolemap_acl_t* new_map(uint32_t capacity) {
    auto* map = static_cast<tbs_rolemap_acl_t*>(stg_malloc(sizeof(tbs_rolemap_acl_t)));
    if (map == nullptr) return nullptr;
    *map = tbs_rolemap_acl_t{};
    // plain_copy passes the count of its source, which may be 0; one slot at least keeps the
    // request from being for zero bytes, so a null below means only that storage ran out.
    if (capacity == 0) capacity = 1;
    map->bindings = static_cast<tbs_rolemap_acl_role_binding_t*>(
        stg_malloc(static_cast<size_t>(capacity) * sizeof(tbs_rolemap_acl_role_binding_t)));
    if (map->bindings == nullptr) {
        stg_free(map);
        return nullptr;
    }
    // Zeroed slots let a half-built map be freed: plain_copy counts a slot before its ids exist,
    // and the free must then find a null ids and a count of 0.
    std::memset(map->bindings, 0, static_cast<size_t>(capacity) * sizeof(tbs_rolemap_acl_role_binding_t));
    map->capacity = capacity;
    return map;
}

// Appends a deep copy of id to the binding: 0 or 1062.
tbs_status_t append_id(tbs_rolemap_acl_role_binding_t* b, const tbs_sid_acl_id_t* id) {
    // Storage grows only when every slot is taken; capacity is updated through its address
    // together with the array.
    if (b->count == b->capacity &&
        !grow(reinterpret_cast<void**>(&b->ids), &b->capacity, b->count, sizeof(tbs_sid_acl_id_t)))
        return no_memory();
    // The count goes up only after the copy succeeded, so a slot whose copy failed stays outside
    // the binding and is neither matched nor freed.
    if (copy_sid_id(id, &b->ids[b->count]) != TBS_ST_OK) return TBS_ST_ENOMEM;
    ++b->count;
    return TBS_ST_OK;
}

// Checks role as add and replace do: a Role (message 13) with a valid name.
tbs_status_t check_role(const tbs_sid_acl_id_t* role) {
    // The kind is tested before the name, so a user or group given as a role gets the message
    // about its kind and not one about its name.
    if (role->kind != TBS_ACL_ID_KIND_ROLE) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_NOT_ROLE,
                   role->name != nullptr ? role->name : "");
        return TBS_ST_EINVAL;
    }
    tbs_sid_acl_id_t v;
    return validate_sid_id(role, &v);
}

// Binding id to role would make role a member of itself.
bool circular(const tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role, const tbs_sid_acl_id_t* id) {
    // The arguments are swapped on purpose: the question is whether role is already a member of
    // id, directly or through other roles. With B listed under A, adding A to the binding of B
    // asks whether B is in A, finds that it is, and refuses. Binding a role to itself is refused
    // too, as the walk matches at its first step. Users and groups have no members and pass at
    // once.
    if (id->kind != TBS_ACL_ID_KIND_ROLE || !tbs_acl_id_in_role(map, id, role)) return false;
    imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_CIRCULAR,
               role->name != nullptr ? role->name : "");
    return true;
}

// Drops binding i by moving the last one into its place, so the order of bindings is not kept:
// removing index 0 of A, B, C leaves C, B. The map must hold at least one binding, and pointers to
// bindings got earlier may afterwards show another binding or an empty slot.
void free_binding_at(tbs_rolemap_acl_t* map, uint32_t i) {
    tbs_rolemap_acl_role_binding_free(&map->bindings[i]);
    if (map->count > 1 && i != map->count - 1) map->bindings[i] = map->bindings[map->count - 1];
    // The move above copied only the struct, so the old last slot still points at the same role
    // texts and ids; clearing it leaves them one owner.
    map->bindings[map->count - 1] = tbs_rolemap_acl_role_binding_t{};
    --map->count;
}

// The membership walk; visited holds the identities already followed, so
// that a cycle made by first bindings ends.
bool in_role(const tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role, const tbs_sid_acl_id_t* id,
             std::vector<const tbs_sid_acl_id_t*>& visited) {
    // An identity counts as being in itself; this match is also where a successful climb ends.
    if (sid_id_match(id, role)) return true;
    // The list is shared by the whole walk, not only by the current path: an identity that was
    // followed once without success need not be followed again from another branch.
    for (const tbs_sid_acl_id_t* seen : visited) {
        if (sid_id_match(seen, id)) return false;
    }
    // The entries point at the caller's identity and into the map's own arrays, so the map must
    // not change during the walk.
    visited.push_back(id);
    // The walk climbs from member to role: for each binding that lists id it goes on with that
    // binding's role. With u under A and A under B, asking for u in B finds u in A, then A in B,
    // and then B matches itself.
    for (uint32_t i = 0; i < map->count; ++i) {
        const tbs_rolemap_acl_role_binding_t& b = map->bindings[i];
        for (uint32_t j = 0; j < b.count; ++j) {
            if (sid_id_match(&b.ids[j], id) && in_role(map, role, &b.role, visited)) return true;
        }
    }
    return false;
}

// Plain copy of a map: roles by kind and texts, ids whole.
tbs_status_t plain_copy(const tbs_rolemap_acl_t* src, tbs_rolemap_acl_t** dst) {
    // Fills the slots directly and not through tbs_rolemap_acl_add_role_binding, so order,
    // repeated ids and empty bindings come over as they are and no role is checked.
    tbs_rolemap_acl_t* map = new_map(src->count);
    if (map == nullptr) return no_memory();
    for (uint32_t i = 0; i < src->count; ++i) {
        const tbs_rolemap_acl_role_binding_t& from = src->bindings[i];
        tbs_rolemap_acl_role_binding_t& to = map->bindings[i];
        // The SID is cleared in a local shallow copy, as the source is const; the texts still
        // belong to the source until copy_sid_id copies them.
        tbs_sid_acl_id_t role = from.role;
        role.sid = credutl_sid_t{};
        bool ok = copy_sid_id(&role, &to.role) == TBS_ST_OK;
        // Counted even before its ids are filled, so that the free on failure also reaches this
        // slot.
        map->count = i + 1;
        // A binding without ids keeps a null ids array and a capacity of 0, which append_id takes
        // as full and grows.
        if (ok && from.count != 0) {
            to.ids = static_cast<tbs_sid_acl_id_t*>(stg_malloc(from.count * sizeof(tbs_sid_acl_id_t)));
            ok = to.ids != nullptr;
            if (ok) {
                to.capacity = from.count;
                for (uint32_t j = 0; j < from.count && ok; ++j) {
                    ok = copy_sid_id(&from.ids[j], &to.ids[j]) == TBS_ST_OK;
                    // The count follows each finished copy, so after a failure at the third id
                    // only the first two are freed.
                    if (ok) to.count = j + 1;
                }
            } else {
                no_memory();
            }
        }
        // The partial map is released here, and *dst is not written on failure.
        if (!ok) {
            tbs_rolemap_acl_free(&map);
            return TBS_ST_ENOMEM;
        }
    }
    *dst = map;
    return TBS_ST_OK;
}

// Key of an identity in the effective ACL: the SID text of a user or group,
// else the identity's SID-form text; false when it has none.
bool id_key(const tbs_sid_acl_id_t* id, std::string* key) {
    char buf[256];
    // Users and groups are keyed by SID alone, so two entries that spell the name differently but
    // carry the same SID fall together in the effective ACL.
    if (id->kind == TBS_ACL_ID_KIND_USER || id->kind == TBS_ACL_ID_KIND_GROUP) {
        char sid_text[CREDUTL_SID_STR_SIZE];
        if (credutl_sid_to_str(&id->sid, sid_text) == nullptr) return false;
        *key = sid_text;
        return true;
    }
    if (tbs_sid_acl_utl_id_to_str(id, sizeof buf, buf) != TBS_ST_OK) return false;
    *key = buf;
    return true;
}

// The key of a role, brought to one case, so that an ACL entry and a binding meet even when they
// write the role's name in different case.
bool lower_key(const tbs_sid_acl_id_t* id, std::string* key) {
    if (!id_key(id, key)) return false;
    // Case conversion can lengthen a text in bytes, hence four bytes for each one of the key and 8
    // more: a key of 10 bytes gets 48.
    std::string lower(key->size() * 4 + 8, '\0');
    if (!strutl_cvt_case_string(key->c_str(), 0, lower.size(), lower.data())) return false;
    // Cuts the string at its terminator; the unused zero bytes would otherwise count as part of
    // the key and its length would depend on the spelling it came from.
    lower.resize(std::strlen(lower.c_str()));
    *key = lower;
    return true;
}

// Builds the result in two passes: first the user, group and other non-role entries of acl, then,
// for each binding whose role has an entry in acl, the ids of that binding with the role's
// permissions. Permissions of one identity are joined. With u having read, role D having write,
// and D bound to u and g, the result is u with read and write and g with write. An id that is
// itself a role becomes an entry of its own; its members are not looked up through it.
tbs_status_t effective(tbs_sid_acl_h_t acl, const tbs_rolemap_acl_t* map, tbs_sid_acl_h_t* out) {
    // An upper bound: each non-role entry and each bound id adds at most one entry to the result,
    // and fewer when identities repeat.
    uint32_t capacity = 0;
    for (uint32_t i = 0; i < acl->cooked->count; ++i) {
        if (acl->cooked->entries[i].id.kind != TBS_ACL_ID_KIND_ROLE) ++capacity;
    }
    for (uint32_t i = 0; i < map->count; ++i) capacity += map->bindings[i].count;
    tbs_sid_acl_h_t result;
    tbs_status_t st = tbs_sid_acl_create(&result);
    if (st != TBS_ST_OK) return st;
    // The list that tbs_sid_acl_create made is exchanged for an empty one of the computed size;
    // anything it held must not show in the result.
    free_cooked(&result->cooked);
    result->cooked = new_cooked(capacity);
    if (result->cooked == nullptr) {
        tbs_sid_acl_free(&result);
        return TBS_ST_ENOMEM;
    }
    // Both maps hold indexes and not pointers: roles into the entries of acl, ids into those of
    // result, where an index stays right even if appending moves the array.
    std::unordered_map<std::string, uint32_t> roles, ids;
    std::string key;
    for (uint32_t i = 0; i < acl->cooked->count && st == TBS_ST_OK; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        if (e.id.kind == TBS_ACL_ID_KIND_ROLE) {
            if (!lower_key(&e.id, &key)) {
                st = TBS_ST_ERR;
                break;
            }
            // Role entries are only noted here and do not reach the result themselves. If a role
            // occurs twice in acl, the later entry replaces the earlier, unlike the other
            // identities, whose permissions are joined.
            roles[key] = i;
            continue;
        }
        if (!id_key(&e.id, &key)) {
            st = TBS_ST_ERR;
            break;
        }
        auto it = ids.find(key);
        if (it != ids.end()) {
            result->cooked->entries[it->second].perms |= e.perms;
        } else if ((st = append_cooked(result->cooked, &e)) == TBS_ST_OK) {
            // Recorded only after the append succeeded, when the new entry is the last one and its
            // index is count - 1.
            ids.emplace(key, result->cooked->count - 1);
        }
    }
    for (uint32_t i = 0; i < map->count && st == TBS_ST_OK; ++i) {
        const tbs_rolemap_acl_role_binding_t& b = map->bindings[i];
        if (!lower_key(&b.role, &key)) {
            st = TBS_ST_ERR;
            break;
        }
        auto role = roles.find(key);
        // A role that is bound but has no entry in acl gives its members nothing. That is not an
        // error, and the warning is printed only at verbosity 4 or more with tracing on.
        if (role == roles.end()) {
            if (imsg_get_desired_verbosity() >= 4 && imsg_should_trace(kSubsys, 4))
                imsg_print(IMSG_KIND_WARNING, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ROLE_UNDEFINED,
                           b.role.name != nullptr ? b.role.name : "");
            continue;
        }
        const tbs_acl_permission_set_t perms = acl->cooked->entries[role->second].perms;
        for (uint32_t j = 0; j < b.count && st == TBS_ST_OK; ++j) {
            if (!id_key(&b.ids[j], &key)) {
                st = TBS_ST_ERR;
                break;
            }
            // The id may have come from acl itself or from an earlier binding; in both cases the
            // role's permissions are added to those it has, so a member of two roles gets the
            // rights of both.
            auto it = ids.find(key);
            if (it != ids.end()) {
                result->cooked->entries[it->second].perms |= perms;
                continue;
            }
            const tbs_acl_cooked_ent_t entry{b.ids[j], perms};
            if ((st = append_cooked(result->cooked, &entry)) == TBS_ST_OK) ids.emplace(key, result->cooked->count - 1);
        }
    }
    // No partial ACL is handed out: *out is written only when every entry went in.
    if (st != TBS_ST_OK) {
        tbs_sid_acl_free(&result);
        return st;
    }
    *out = result;
    return TBS_ST_OK;
}

// Removes one trailing newline. The length test keeps an empty text from being read before its
// start.
void rolemap_chop_newline(char* s) {
    const size_t n = std::strlen(s);
    if (n > 0 && s[n - 1] == '\n') s[n - 1] = '\0';
}

// What a raise passing through the parse must release.
struct rolemap_parse_state {
    FILE* file;
    // The map being filled; it belongs to the parse until that succeeds.
    tbs_rolemap_acl_t* map;
    // This and id hold what parse_line read from the current line. They live here and not in
    // parse_line so that a raise in the middle of a line can still release them.
    tbs_sid_acl_id_t role;
    tbs_sid_acl_id_t id;
};

// One stripped line: 0 or the failing status after its messages.
tbs_status_t parse_line(char* text, int line_no, tbs_rolemap_acl_t* map, tbs_sid_acl_id_t* role, tbs_sid_acl_id_t* id) {
    // The first arrow divides the line; a second one would stay in the right-hand text. For "a -->
    // b" the cut leaves "a " and " b", which are stripped before they are parsed.
    char* arrow = std::strstr(text, "-->");
    if (arrow == nullptr) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_SET_BINDING, line_no);
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ROLEMAP_FORM);
        return TBS_ST_ERR;
    }
    *arrow = '\0';
    char* left = strutl_strip_whitespace(text, 0, 1);
    char* right = strutl_strip_whitespace(arrow + 3, 0, 1);
    // Neither role nor id is released here on any path; tbs_rolemap_acl_utl_parse frees both after
    // each call, whatever the status.
    tbs_status_t st = tbs_sid_acl_utl_id_from_str(left, role);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_PARSE_ID, left, line_no);
        return st;
    }
    st = tbs_sid_acl_utl_id_from_str(right, id);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_PARSE_ID, right, line_no);
        return st;
    }
    // The map takes copies of role and id, so the caller can release its own afterwards. A
    // repeated line is accepted without effect.
    st = tbs_rolemap_acl_add_role_binding(map, role, id);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_SET_BINDING, line_no);
        imsg_print(IMSG_KIND_ERROR, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ROLEMAP_FORM);
    }
    return st;
}

}  // namespace

// The caller owns the new map and releases it with tbs_rolemap_acl_free. On failure *map is null.
tbs_status_t tbs_rolemap_acl_create(tbs_rolemap_acl_t** map) {
    *map = new_map(1);
    return *map != nullptr ? TBS_ST_OK : no_memory();
}

// Takes a null pointer or a null map without effect. The caller's pointer is cleared first, so a
// second call does nothing.
void tbs_rolemap_acl_free(tbs_rolemap_acl_t** map) {
    if (map == nullptr || *map == nullptr) return;
    tbs_rolemap_acl_t* m = *map;
    *map = nullptr;
    for (uint32_t i = 0; i < m->count; ++i) tbs_rolemap_acl_role_binding_free(&m->bindings[i]);
    stg_free(m->bindings);
    stg_free(m);
}

// Rebuilds the map binding by binding through tbs_rolemap_acl_add_role_binding. Unlike plain_copy
// this checks each role again, merges repeated ids and drops bindings without ids. On failure *dst
// is null, as the free clears it.
tbs_status_t tbs_rolemap_acl_copy(const tbs_rolemap_acl_t* src, tbs_rolemap_acl_t** dst) {
    tbs_status_t st = tbs_rolemap_acl_create(dst);
    if (st != TBS_ST_OK) return st;
    for (uint32_t i = 0; i < src->count; ++i) {
        const tbs_rolemap_acl_role_binding_t& b = src->bindings[i];
        for (uint32_t j = 0; j < b.count; ++j) {
            if ((st = tbs_rolemap_acl_add_role_binding(*dst, &b.role, &b.ids[j])) != TBS_ST_OK) {
                tbs_rolemap_acl_free(dst);
                return st;
            }
        }
    }
    return TBS_ST_OK;
}

// Adds id to the role's binding, making the binding if there is none. An id that is already listed
// is success without a change. The map keeps its own copies of role and id.
tbs_status_t tbs_rolemap_acl_add_role_binding(tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role,
                                              const tbs_sid_acl_id_t* id) {
    tbs_status_t st = check_role(role);
    if (st != TBS_ST_OK) return st;
    tbs_rolemap_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(map, role);
    if (b == nullptr) {
        if (map->count == map->capacity && !grow(reinterpret_cast<void**>(&map->bindings), &map->capacity, map->count,
                                                 sizeof(tbs_rolemap_acl_role_binding_t)))
            return no_memory();
        // The new binding is put together outside the map and enters it as the last step, so a
        // failure on the way leaves the existing bindings as they were.
        tbs_rolemap_acl_role_binding_t made{};
        if (copy_sid_id(role, &made.role) != TBS_ST_OK) return TBS_ST_ENOMEM;
        made.ids = static_cast<tbs_sid_acl_id_t*>(stg_malloc(sizeof(tbs_sid_acl_id_t)));
        if (made.ids == nullptr) {
            tbs_rolemap_acl_role_binding_free(&made);
            return no_memory();
        }
        // The capacity is set now but count stays 0 until the copy succeeds, so the free on
        // failure releases the array without touching the unfilled id.
        made.capacity = 1;
        if (copy_sid_id(id, &made.ids[0]) != TBS_ST_OK) {
            tbs_rolemap_acl_role_binding_free(&made);
            return TBS_ST_ENOMEM;
        }
        made.count = 1;
        // The assignment copies only the struct; its texts and ids now belong to the map, and made
        // must not be freed any more.
        map->bindings[map->count++] = made;
        return TBS_ST_OK;
    }
    if (tbs_rolemap_acl_find_binding_id(b, id) != nullptr) return TBS_ST_OK;
    // Tested before anything is appended, so a refused id leaves the binding unchanged.
    if (circular(map, role, id)) return TBS_ST_EINVAL;
    return append_id(b, id);
}

// Removes one id and, with the last id, the whole binding. A role without a binding and an id that
// is not listed both give TBS_ST_NOT_FOUND.
tbs_status_t tbs_rolemap_acl_remove_role_binding(tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role,
                                                 const tbs_sid_acl_id_t* id) {
    tbs_rolemap_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(map, role);
    if (b == nullptr) return TBS_ST_NOT_FOUND;
    tbs_sid_acl_id_t* found = tbs_rolemap_acl_find_binding_id(b, id);
    if (found == nullptr) return TBS_ST_NOT_FOUND;
    tbs_sid_acl_free_id(found);
    *found = tbs_sid_acl_id_t{};
    // The last id fills the gap, so order is not kept: removing x from x, y, z leaves z, y. The
    // old last slot is cleared because its texts now belong to the slot they moved to.
    tbs_sid_acl_id_t* last = &b->ids[b->count - 1];
    if (found != last) {
        *found = *last;
        *last = tbs_sid_acl_id_t{};
    }
    // A binding with no ids left is dropped, so its role no longer counts as bound; the pointer
    // difference gives its index. Neither b nor found may be used after this.
    if (--b->count == 0) free_binding_at(map, static_cast<uint32_t>(b - map->bindings));
    return TBS_ST_OK;
}

tbs_status_t tbs_rolemap_acl_replace_role_binding(tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role,
                                                  const tbs_sid_acl_id_t* old_id, const tbs_sid_acl_id_t* new_id) {
    tbs_status_t st = check_role(role);
    if (st != TBS_ST_OK) return st;
    // Comes before the lookup, so replacing an id by an equal one succeeds even when the role has
    // no binding or does not list the id.
    if (sid_id_match(old_id, new_id)) return TBS_ST_OK;
    tbs_rolemap_acl_role_binding_t* b = tbs_rolemap_acl_find_role_binding(map, role);
    if (b == nullptr) return TBS_ST_NOT_FOUND;
    tbs_sid_acl_id_t* old_slot = tbs_rolemap_acl_find_binding_id(b, old_id);
    if (old_slot == nullptr) return TBS_ST_NOT_FOUND;
    // If new_id is already listed, overwriting the old slot would list it twice, so the old one is
    // only taken out. The ids behind it move up and keep their order: replacing x by z in x, y, z
    // gives y, z. As new_id remains, the binding cannot become empty here.
    if (tbs_rolemap_acl_find_binding_id(b, new_id) != nullptr) {
        tbs_sid_acl_free_id(old_slot);
        const uint32_t at = static_cast<uint32_t>(old_slot - b->ids);
        std::memmove(&b->ids[at], &b->ids[at + 1], (b->count - at - 1) * sizeof(tbs_sid_acl_id_t));
        // After the move the last slot repeats the texts of the one before it; clearing it leaves
        // them one owner.
        b->ids[--b->count] = tbs_sid_acl_id_t{};
        return TBS_ST_OK;
    }
    if (circular(map, role, new_id)) return TBS_ST_EINVAL;
    // The copy is made before the old id is released, so running out of memory leaves the old
    // binding intact.
    tbs_sid_acl_id_t copy;
    if (copy_sid_id(new_id, &copy) != TBS_ST_OK) return TBS_ST_ENOMEM;
    tbs_sid_acl_free_id(old_slot);
    *old_slot = copy;
    return TBS_ST_OK;
}

// Linear search; null when the role has no binding. The result points into the map's array, so
// adding a new role, which may move the array, or removing a binding can make it stale.
tbs_rolemap_acl_role_binding_t* tbs_rolemap_acl_find_role_binding(const tbs_rolemap_acl_t* map,
                                                                  const tbs_sid_acl_id_t* role) {
    for (uint32_t i = 0; i < map->count; ++i) {
        if (sid_id_match(&map->bindings[i].role, role)) return &map->bindings[i];
    }
    return nullptr;
}

// The result points into the binding's ids and holds only until that binding is next changed.
// Callers also use it to compute the id's position.
tbs_sid_acl_id_t* tbs_rolemap_acl_find_binding_id(const tbs_rolemap_acl_role_binding_t* binding,
                                                  const tbs_sid_acl_id_t* id) {
    for (uint32_t i = 0; i < binding->count; ++i) {
        if (sid_id_match(&binding->ids[i], id)) return &binding->ids[i];
    }
    return nullptr;
}

uint32_t tbs_rolemap_acl_num_role_bindings(const tbs_rolemap_acl_t* map) { return map->count; }

// Set *cursor to 0 before the first call; each call returns one binding and steps on, and null
// marks the end. Do not remove bindings in between: the last one moves into the freed place, which
// the cursor may already have passed.
tbs_rolemap_acl_role_binding_t* tbs_rolemap_acl_next_role_binding(const tbs_rolemap_acl_t* map, uint32_t* cursor) {
    if (*cursor >= map->count) return nullptr;
    return &map->bindings[(*cursor)++];
}

uint32_t tbs_rolemap_acl_num_role_binding_ids(const tbs_rolemap_acl_role_binding_t* binding) { return binding->count; }

// 1 when id is role itself or reaches it through any chain of bindings, else 0. Each call starts
// with an empty visited list.
int tbs_acl_id_in_role(const tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* role, const tbs_sid_acl_id_t* id) {
    std::vector<const tbs_sid_acl_id_t*> visited;
    return in_role(map, role, id, visited) ? 1 : 0;
}

// Looks only at the ids listed in the bindings: a role that merely has a binding of its own does
// not count, and chains of roles are not followed.
int tbs_rolemap_contains_id(const tbs_rolemap_acl_t* map, const tbs_sid_acl_id_t* id) {
    for (uint32_t i = 0; i < map->count; ++i) {
        if (tbs_rolemap_acl_find_binding_id(&map->bindings[i], id) != nullptr) return 1;
    }
    return 0;
}

// Returns 1 for equal and 0 for different, not an ordering as strcmp does. The order of bindings
// and ids does not matter, and two null maps are equal.
int tbs_rolemap_acl_cmp(const tbs_rolemap_acl_t* a, const tbs_rolemap_acl_t* b) {
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->count != b->count) return 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        const tbs_rolemap_acl_role_binding_t& ab = a->bindings[i];
        const tbs_rolemap_acl_role_binding_t* bb = tbs_rolemap_acl_find_role_binding(b, &ab.role);
        // With equal counts it is enough to look up the ids of one side in the other, as long as
        // no binding lists an id twice, which tbs_rolemap_acl_add_role_binding sees to.
        if (bb == nullptr || bb->count != ab.count) return 0;
        for (uint32_t j = 0; j < ab.count; ++j) {
            if (tbs_rolemap_acl_find_binding_id(bb, &ab.ids[j]) == nullptr) return 0;
        }
    }
    return 1;
}

// Releases what the binding holds but not the struct, which is a slot of the map's array or a
// local of the caller.
void tbs_rolemap_acl_role_binding_free(tbs_rolemap_acl_role_binding_t* binding) {
    tbs_sid_acl_free_id(&binding->role);
    for (uint32_t i = 0; i < binding->count; ++i) tbs_sid_acl_free_id(&binding->ids[i]);
    stg_free(binding->ids);
    binding->ids = nullptr;
    binding->count = binding->capacity = 0;
}

// Builds a new map in which the caller's credentials stand in for the users and groups. In each
// binding the first user becomes ids->user and the first group ids->group; further ones are left
// out, and other kinds pass unchanged. A binding of u1, u2, g1 and role R becomes user, group, R.
// The source map is not changed, and *dst is null on failure.
tbs_status_t tbs_rolemap_acl_replace_sid_ids(const tbs_rolemap_acl_t* map, const credutl_sid_credentials_t* ids,
                                             tbs_rolemap_acl_t** dst) {
    *dst = nullptr;
    tbs_rolemap_acl_t* made;
    tbs_status_t st = tbs_rolemap_acl_create(&made);
    if (st != TBS_ST_OK) return st;
    for (uint32_t i = 0; i < map->count && st == TBS_ST_OK; ++i) {
        const tbs_rolemap_acl_role_binding_t& b = map->bindings[i];
        bool user_done = false, group_done = false;
        for (uint32_t j = 0; j < b.count && st == TBS_ST_OK; ++j) {
            // A shallow copy: its texts still belong to the source map, so it may be altered here
            // but must not be freed.
            tbs_sid_acl_id_t id = b.ids[j];
            if (id.kind == TBS_ACL_ID_KIND_USER || id.kind == TBS_ACL_ID_KIND_GROUP) {
                bool& done = id.kind == TBS_ACL_ID_KIND_USER ? user_done : group_done;
                if (done) continue;
                done = true;
                // The old domain and name describe the identity that is being replaced and must
                // not go along with the new SID.
                id.domain = kEmpty;
                id.name = kEmpty;
                id.sid = id.kind == TBS_ACL_ID_KIND_USER ? ids->user : ids->group;
            }
            st = tbs_rolemap_acl_add_role_binding(made, &b.role, &id);
        }
    }
    if (st != TBS_ST_OK) {
        tbs_rolemap_acl_free(&made);
        return st;
    }
    *dst = made;
    return TBS_ST_OK;
}

// Makes a whole new map from bindings and writes it to *map on success. A map that *map already
// refers to is not released here; that is up to the caller.
tbs_status_t tbs_rolemap_acl_set_bindings(tbs_rolemap_acl_t** map, const tbs_rolemap_acl_bindings_t* bindings) {
    return plain_copy(bindings, map);
}

// The result is a separate copy, so later changes to the map do not show in it; release it with
// tbs_rolemap_acl_bindings_free.
tbs_status_t tbs_rolemap_acl_get_bindings(const tbs_rolemap_acl_t* map, tbs_rolemap_acl_bindings_t** bindings) {
    return plain_copy(map, bindings);
}

void tbs_rolemap_acl_bindings_free(tbs_rolemap_acl_bindings_t** bindings) { tbs_rolemap_acl_free(bindings); }

// Prints each role followed by its ids as messages. It stops at the first identity that has no
// text form, and what was printed before that stays printed.
tbs_status_t tbs_rolemap_acl_utl_print(const tbs_rolemap_acl_t* map) {
    if (map->count == 0) {
        imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_EMPTY_ROLEMAP);
        return TBS_ST_OK;
    }
    char text[kMaxText + 1];
    for (uint32_t i = 0; i < map->count; ++i) {
        const tbs_rolemap_acl_role_binding_t& b = map->bindings[i];
        tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b.role, sizeof text, text);
        if (st != TBS_ST_OK) return st;
        imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ROLE_LINE, text);
        for (uint32_t j = 0; j < b.count; ++j) {
            if ((st = tbs_sid_acl_utl_id_to_str(&b.ids[j], sizeof text, text)) != TBS_ST_OK) return st;
            imsg_print(IMSG_KIND_INFO, _tbs_acl_tbs_msg_table_adr(), TBS_ACL_MSG_ROLE_ID_LINE, text);
        }
    }
    return TBS_ST_OK;
}

// Writes one line for each pair of role and id, in the form tbs_rolemap_acl_utl_parse reads: A
// with ids x and y gives "A --> x" and "A --> y". A binding without ids leaves no line.
tbs_status_t tbs_rolemap_acl_utl_output(FILE* stream, const tbs_rolemap_acl_t* map) {
    char role[kMaxText + 1], id[kMaxText + 1];
    for (uint32_t i = 0; i < map->count; ++i) {
        const tbs_rolemap_acl_role_binding_t& b = map->bindings[i];
        tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b.role, sizeof role, role);
        if (st != TBS_ST_OK) return st;
        for (uint32_t j = 0; j < b.count; ++j) {
            if ((st = tbs_sid_acl_utl_id_to_str(&b.ids[j], sizeof id, id)) != TBS_ST_OK) return st;
            std::fprintf(stream, "%s --> %s\n", role, id);
        }
    }
    return TBS_ST_OK;
}

// Reads a file of "role --> id" lines into a new map. It stops at the first line that fails and
// then returns its status without writing *map, so the caller never gets half a map.
tbs_status_t tbs_rolemap_acl_utl_parse(const char* path, tbs_rolemap_acl_t** map) {
    // A raise comes back to the cleanup block below by a jump, after which ordinary locals changed
    // since may have lost their values; volatile makes the block read them from memory.
    volatile rolemap_parse_state s{};
    tbs_rolemap_acl_t* made;
    tbs_status_t st = tbs_rolemap_acl_create(&made);
    if (st != TBS_ST_OK) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OP_FAILED, "tbs_rolemap_acl_create",
                   tbs_strerror(st));
        return st;
    }
    s.map = made;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        // Saved at once, because printing the message may change errno before it is turned into
        // the status.
        const int err = errno;
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_CMSG_OPEN_FILE, path, std::strerror(err));
        tbs_rolemap_acl_free(&made);
        return tbs_errno2status(err);
    }
    s.file = f;
    // Pointers into s and not separate locals, so the cleanup block sees whatever parse_line has
    // stored so far.
    auto* role = const_cast<tbs_sid_acl_id_t*>(&s.role);
    auto* id = const_cast<tbs_sid_acl_id_t*>(&s.id);
    cl_rec rec{};
    // Zero on the first pass, which goes on to the reading loop. When something below raises,
    // control returns here with the raised status; the block releases the file, the partial map
    // and the current identities, and then passes the raise on.
    if (const int raised = PFM_CLEANUP_START(&rec, 0)) {
        std::fclose(s.file);
        tbs_rolemap_acl_t* partial = s.map;
        tbs_rolemap_acl_free(&partial);
        tbs_sid_acl_free_id(const_cast<tbs_sid_acl_id_t*>(&s.role));
        tbs_sid_acl_free_id(const_cast<tbs_sid_acl_id_t*>(&s.id));
        pfm_cleanup_reset(&rec);
        pfm_cleanup_rls(&rec);
        pfm_raise(raised);
    }
    char line[kMaxText + 1];
    int line_no = 0;
    while (st == TBS_ST_OK && std::fgets(line, sizeof line, f) != nullptr) {
        // Counts comment and blank lines as well, so the number in a message is the line's place
        // in the file.
        ++line_no;
        char* text = strutl_strip_whitespace(line, 0, 1);
        if (text[0] == '#') continue;
        rolemap_chop_newline(text);
        // With the newline gone, blanks that stood before it may now end the text, so it is
        // stripped once more before the test for an empty line.
        text = strutl_strip_whitespace(text, 0, 1);
        if (text[0] == '\0') continue;
        st = parse_line(text, line_no, made, role, id);
        // Runs for failed lines too, since parse_line may have filled role before it failed on id.
        // The map has its own copies by now.
        tbs_sid_acl_free_id(role);
        tbs_sid_acl_free_id(id);
    }
    // Needs the stream still open: fgets returns null both at the end of the file and on a read
    // error, and only the stream can tell which it was.
    st = read_end_status(f, path, st);
    // Ends the cleanup before the file is closed; a raise after fclose would otherwise enter the
    // block and close it a second time.
    pfm_cleanup_rls(&rec);
    std::fclose(f);
    if (st != TBS_ST_OK) {
        tbs_rolemap_acl_free(&made);
        return st;
    }
    *map = made;
    return TBS_ST_OK;
}

// The effective ACL is a new object owned by the caller and written only on success; acl and map
// stay as they are. An acl without its cooked list gives TBS_ST_ERR.
tbs_status_t tbs_rolemap_acl_generate_effective_acl(tbs_sid_acl_h_t acl, const tbs_rolemap_acl_t* map,
                                                    tbs_sid_acl_h_t* effective) {
    if (acl->cooked == nullptr) return TBS_ST_ERR;
    try {
        // The qualifier is needed because the parameter effective hides the function of that name.
        // The strings and hash maps used there report a lack of memory by std::bad_alloc, which
        // must become a status here.
        return ::effective(acl, map, effective);
    } catch (const std::bad_alloc&) {
        // Said below, once the handler is over: a raise delivered by the
        // message would leave the exception behind.
    }
    return no_memory();
}
