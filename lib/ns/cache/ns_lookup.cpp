/*
 * Answers which object a name in a directory selects in the view, and keeps each answer as a
 * hashed entry that is also linked from its directory and from its target. A miss goes from
 * lookup_cm_name through the directory's listing, the view database and the metadata layer, and
 * cm_name merges what they say into one entry. The upward walk, lookup_parent_int, recurses to the
 * root and writes the path on its way back. Entries are handed out held and must be given back
 * with lookup_nep_free, while returned objects carry a reference for the caller. A name that
 * selects nothing is cached too, with the VOB object as its target. The functions here reach
 * locate_dbid, so they need ns_lock held.
 */
#include "lib/ns/cache/ns_lookup.h"

#include <cstring>
#include <string>

#include "lib/agentcore/kxagent_status.h"
#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/imsg_seam.h"
#include "lib/ks/thread/pfm.h"
#include "lib/kxadb/kxa_db_dirent.h"
#include "lib/kxadb/kxa_db_hijack.h"
#include "lib/kxadb/kxa_db_lookup.h"
#include "lib/kxadb/kxa_db_vpriv.h"
#include "lib/kxadb/kxa_view_db.h"
#include "lib/ns/metadata/ns_metadata.h"
#include "lib/ns/cache/ns_locate.h"
#include "lib/ns/cache/ns_msg.h"
#include "lib/ns/cache/ns_readdir.h"
#include "lib/ns/cache/ns_vob.h"
#include "lib/tavo/tbs_product.h"

// size is the byte total of entry_size over the cached entries and decides when evict works; count
// is the number of those entries.
lookup_cache_stats_t lookup_cache_stats;
// Limit in bytes, compared with lookup_cache_stats.size before each new entry. With 0 the limit is
// always exceeded, so every new entry runs evict's full passes.
uint32_t name_max;

namespace {

// Bucket heads, chained through hash_next. Current and history-mode entries of one name share a
// bucket, because the hash takes just the directory's dbid and the name.
name_entry* name_hash[NAME_HASH_SIZE];
// Where the eviction pass goes on from.
uint32_t evict_pos;

// Fills both session slots of a new entry and is the session value traced with it.
constexpr uint32_t kNoSession = 0xFFFFFFFFu;

// The arguments are evaluated by the caller before the level is tested, so an obj_2str in a call
// runs even when nothing is printed.
template <typename... A>
void trace_msg(int level, int kind, int index, A... args) {
    if (imsg_should_trace(NS_TRACE_VIEW, level) != 0) {
        imsg_print(kind, _ns_ns_msg_table_adr(), index, args...);
    }
}

void log_lookup_unexpected_mtype(obj_entry* obj) {
    tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_UNEXPECTED_MTYPE, __FILE__, __LINE__, nullptr,
                      long(obj->mtype), obj_2str(obj));
}

// What an entry is charged in the statistics. lookup_add adds the same sum and free_entry
// subtracts it, so the two must change together or size drifts.
uint32_t entry_size(const name_entry* nep) { return NAME_ENTRY_SIZE + uint32_t(std::strlen(nep->name)); }

// The kinds from which lookup_dot_dot starts a parent walk; elements are left out, since names
// belong to their versions.
bool dir_kind_has_names(vob_mtype_t mtype) {
    return mtype == VOB_MTYPE_DIR_VERSION || mtype == VOB_MTYPE_FILE_VERSION || mtype == VOB_MTYPE_FILE_VERSION_2 ||
           obj_mtype_view_private(mtype);
}

// Unlinks an unheld entry from its bucket, its directory and its target,
// and frees it.
void free_entry(name_entry* nep) {
    PFM_ASSERT(nep->ref_cnt == 0);
    // The bucket comes from nep->dir and nep->name, so all unlinking is done before the
    // directory's reference is given back. Each walk keeps the address of the link, which lets the
    // head of a list be removed like any other element.
    for (name_entry** p = &name_hash[lookup_hash_name(nep->dir->dbid, nep->name)]; *p != nullptr;
         p = &(*p)->hash_next) {
        if (*p == nep) {
            *p = nep->hash_next;
            break;
        }
    }
    for (name_entry** p = &nep->dir->name_list; *p != nullptr; p = &(*p)->dir_next) {
        if (*p == nep) {
            *p = nep->dir_next;
            break;
        }
    }
    for (name_entry** p = &nep->ver->parent_list; *p != nullptr; p = &(*p)->ver_next) {
        if (*p == nep) {
            *p = nep->ver_next;
            break;
        }
    }
    // Returns the reference lookup_add took on the directory. The target gets none back: it is
    // referenced once per hold, and with ref_cnt 0 those are already returned.
    obj_free(nep->dir);
    lookup_cache_stats.size -= entry_size(nep);
    --lookup_cache_stats.count;
    stg_free(nep);
}

// The second-chance pass: an entry held or used since the previous pass
// survives (losing its mark); any other goes.
void evict() {
    int wraps = 0;
    // Starting at bucket 5, say, the three rounds are 5 to the end and then two whole tables: the
    // first whole one clears any marks left, the second frees what is still unmarked and unheld.
    // The size is tested between buckets, so a bucket is finished even once enough is freed. Held
    // entries can keep the size above the limit; the loop then gives up and the caller adds its
    // entry anyway.
    while (lookup_cache_stats.size >= name_max && wraps < 3) {
        name_entry** p = &name_hash[evict_pos];
        while (*p != nullptr) {
            name_entry* nep = *p;
            if ((nep->flags & NAME_FLAG_USED) != 0 || nep->ref_cnt != 0) {
                nep->flags &= ~NAME_FLAG_USED;
                p = &nep->hash_next;
                continue;
            }
            free_entry(nep);  // unlinks *p
            ++lookup_cache_stats.ejects;
        }
        // The position outlives the call, so successive evictions spread over the table instead of
        // emptying the low buckets first.
        if (++evict_pos == NAME_HASH_SIZE) {
            evict_pos = 0;
            ++wraps;
        }
    }
}

// Pins the entry and its target together. Each hold is paired with one lookup_nep_free, which
// undoes both.
void hold(name_entry* nep) {
    ++nep->ref_cnt;
    obj_inc_ref(nep->ver);
}

// Returns the matching entry held, or null on a miss.
name_entry* lookup_find(obj_entry* dir, const char* name, int hm) {
    ++lookup_cache_stats.requests;
    // The history-mode bit has to be equal on both sides, so a history-mode entry does not answer
    // a current lookup of the same name, nor the reverse.
    const uint32_t want = hm != 0 ? uint32_t{VIEW_NAME_STATE_HM} : 0;
    for (name_entry* nep = name_hash[lookup_hash_name(dir->dbid, name)]; nep != nullptr; nep = nep->hash_next) {
        if (nep->dir == dir && (nep->state & VIEW_NAME_STATE_HM) == want && std::strcmp(nep->name, name) == 0) {
            ++lookup_cache_stats.hits;
            hold(nep);
            return nep;
        }
    }
    return nullptr;
}

// Finds a cached name under which obj is reached, and returns it held. With no_cache the request
// is counted but treated as a miss, which sends lookup_parent_int to the databases.
name_entry* lookup_find_parent(obj_entry* obj, int no_cache) {
    ++lookup_cache_stats.requests;
    if (no_cache != 0) {
        return nullptr;
    }
    for (name_entry* nep = obj->parent_list; nep != nullptr; nep = nep->ver_next) {
        // An entry whose directory is obj itself would lead the parent walk back to its start.
        // History-mode entries are passed over because the walk describes the current view.
        if (nep->dir != obj && (nep->state & VIEW_NAME_STATE_FROM_VIEW) != 0 &&
            (nep->state & (VIEW_NAME_STATE_HM | VIEW_NAME_STATE_HM_SKIP)) == 0) {
            ++lookup_cache_stats.hits;
            hold(nep);
            return nep;
        }
    }
    return nullptr;
}

// The VOB object, made on demand: the target of not-found names.
obj_entry* vob_object(view_vob* vob, tbs_status_t* status) {
    // Made once and then kept in vob->vob_obj; the caller gets a borrowed pointer, not a
    // reference. The same object serves as the directory of the empty name in root_entry.
    if (vob->vob_obj == nullptr) {
        tbs_oid_t oid{};
        std::memcpy(&oid, &vob->uuid, sizeof oid);
        vob->vob_obj = obj_alloc(vob, 1, &oid, 1, vob->build_session);
        if (vob->vob_obj == nullptr) {
            *status = TBS_ST_VOB_UNKNOWN_ERR;
            return nullptr;
        }
    }
    return vob->vob_obj;
}

// Adds an entry, or finds an identical one, and returns it held. A null target means the name
// selects nothing.
name_entry* lookup_add(obj_entry* dir, const char* name, obj_entry* target, uint32_t state, uint32_t rule,
                       tbs_status_t* status) {
    *status = 0;
    if (target == nullptr) {
        target = vob_object(dir->vob, status);
        if (target == nullptr) {
            return nullptr;
        }
        // Readers judge an entry by its state, not by its target, so an entry without a real
        // target must carry a negative state. One that is already negative keeps its more exact
        // reason.
        if (!lookup_state_negative(state)) {
            state |= VIEW_NAME_STATE_NOT_FOUND;
        }
    }
    const uint32_t bucket = lookup_hash_name(dir->dbid, name);
    for (name_entry* nep = name_hash[bucket]; nep != nullptr; nep = nep->hash_next) {
        // Target, state and rule must all agree. An entry that differs in any of them is left in
        // place, and the new one goes to the head of the bucket, where lookup_find meets it first.
        if (nep->dir == dir && nep->ver == target && nep->state == state && nep->rule == rule &&
            std::strcmp(nep->name, name) == 0) {
            if ((state & VIEW_NAME_STATE_FROM_VIEW) == 0) {
                nep->flags |= NAME_FLAG_FOUND;
            }
            hold(nep);
            return nep;
        }
    }
    // Runs before the new entry is linked, so the pass cannot choose the entry being made.
    evict();
    const size_t len = std::strlen(name);
    // The name is stored in the same block behind the fixed fields, with one byte for its
    // terminator; a single stg_free releases both.
    auto* nep = static_cast<name_entry*>(stg_malloc(offsetof(name_entry, name) + len + 1));
    if (nep == nullptr) {
        tbs_log_int_error(NS_TRACE_VIEW, _ns_ns_msg_table_adr(), NS_MSG_MALLOC, __FILE__, __LINE__, nullptr);
        *status = TBS_ST_VIEW_UNKNOWN_ERR;
        return nullptr;
    }
    // Clears the fixed fields only. This sets ref_cnt to 0, which the hold below raises to 1 for
    // the caller.
    std::memset(nep, 0, offsetof(name_entry, name));
    std::memcpy(nep->name, name, len + 1);
    nep->dir = dir;
    obj_inc_ref(dir);
    nep->dir_next = dir->name_list;
    dir->name_list = nep;
    nep->ver = target;
    nep->ver_next = target->parent_list;
    target->parent_list = nep;
    nep->sessions[0] = kNoSession;
    nep->sessions[1] = kNoSession;
    nep->state = state;
    nep->rule = rule;
    // Starting out marked as used lets a new entry survive the first eviction pass that reaches it
    // after it is given back.
    nep->flags = NAME_FLAG_USED | NAME_FLAG_FOUND;
    hold(nep);
    nep->hash_next = name_hash[bucket];
    name_hash[bucket] = nep;
    lookup_cache_stats.size += NAME_ENTRY_SIZE + uint32_t(len);
    ++lookup_cache_stats.count;
    if (target == dir->vob->vob_obj) {
        trace_msg(3, IMSG_KIND_INFO, NS_MSG_CACHED_NOT_FOUND, obj_2str(dir), name, long(state), long(rule),
                  long(kNoSession));
    } else {
        trace_msg(3, IMSG_KIND_INFO, NS_MSG_CACHED, obj_2str(dir), name, long(state), long(rule), long(kNoSession),
                  long(target->dbid));
    }
    return nep;
}

// Drops the entries of name in dir, current and history-mode. A held entry
// cannot be freed under its holder; it stays and goes by eviction once given
// back.
void drop_names(obj_entry* dir, const char* name) {
    name_entry** p = &name_hash[lookup_hash_name(dir->dbid, name)];
    while (*p != nullptr) {
        name_entry* nep = *p;
        // After a free the loop continues without advancing, because *p already points to the
        // following entry.
        if (nep->dir == dir && std::strcmp(nep->name, name) == 0 && nep->ref_cnt == 0) {
            free_entry(nep);
            ++lookup_cache_stats.flushes;
            continue;
        }
        p = &nep->hash_next;
    }
}

// Appends name to path (len bytes): 1084 when it does not fit.
tbs_status_t append_path(char* path, size_t len, const char* name) {
    const size_t used = std::strlen(path);
    const size_t add = std::strlen(name) + (used != 0 ? 1 : 0);
    // The extra 1 is the terminator. For path "a/b" and name "c", used is 3 and add is 2, so 6
    // bytes are needed: len 6 gives "a/b/c", len 5 fails and leaves path as it was.
    if (used + add + 1 > len) {
        return TBS_ST_ENAMETOOLONG;
    }
    if (used != 0) {
        path[used] = '/';
        std::memcpy(path + used + 1, name, std::strlen(name) + 1);
    } else {
        std::memcpy(path, name, std::strlen(name) + 1);
    }
    return 0;
}

// The VOB's root element, found through the metadata layer when not cached
// (not referenced for the caller).
obj_entry* root_element(view_vob* vob, tbs_status_t* status) {
    // A cached root returns without writing status, so callers must not read it after success
    // unless they set it themselves.
    if (vob->root_elem != nullptr) {
        return vob->root_elem;
    }
    uint32_t elem_dbid = 0;
    uint32_t root_dbid = 0;
    kesto_vstat_t attrs{};
    if (KXAgent_Metadata::bindroot(&vob->uuid, &elem_dbid, &root_dbid, &attrs) != 0 || elem_dbid == 0) {
        *status = TBS_ST_ERR;
        return nullptr;
    }
    obj_entry* elem = locate_dbid(vob, elem_dbid, 0, status);
    if (elem == nullptr) {
        return nullptr;
    }
    // Tested again after locate_dbid: if root_elem has been filled meanwhile, the reference just
    // obtained is surplus and goes back.
    if (vob->root_elem == nullptr) {
        vob->root_elem = elem;  // keeps the reference
    } else {
        obj_free(elem);
    }
    return vob->root_elem;
}

// The VOB object's entry for the empty name: the root directory as the view
// selects it.
name_entry* root_entry(view_vob* vob, tbs_status_t* status) {
    obj_entry* vob_obj = vob_object(vob, status);
    if (vob_obj == nullptr) {
        return nullptr;
    }
    // Held like any other entry, so callers release it with lookup_nep_free.
    if (name_entry* nep = lookup_find(vob_obj, "", 0); nep != nullptr) {
        *status = 0;
        return nep;
    }
    obj_entry* elem = root_element(vob, status);
    if (elem == nullptr) {
        return nullptr;
    }
    // The view dbid is 0 and IN_VOB is the only state bit, so cm_name asks the metadata layer
    // which version of the root element is selected.
    return cm_name(vob_obj, "", "", elem->dbid, 0, VIEW_NAME_STATE_IN_VOB, status);
}

tbs_status_t lookup_parent_int(obj_entry* obj, char* path, size_t len, int no_cache, name_entry** out);

// The parent directory of an element and the element's name in it.
obj_entry* lookup_parent_dir(obj_entry* obj, char* path, size_t len, char* name, size_t name_len, int no_cache,
                             tbs_status_t* status) {
    // A cached name of one of its directory versions whose directory has a
    // parent entry.
    for (obj_entry* ver = obj->child; ver != nullptr; ver = ver->sibling) {
        if (ver->mtype != VOB_MTYPE_DIR_VERSION && ver->mtype != VOB_MTYPE_FILE_VERSION_2) {
            continue;
        }
        for (name_entry* nep = ver->parent_list; nep != nullptr; nep = nep->ver_next) {
            if (lookup_state_negative(nep->state) ||
                (nep->state & (VIEW_NAME_STATE_HM | VIEW_NAME_STATE_HM_SKIP)) != 0) {
                continue;
            }
            name_entry* p_nep = nullptr;
            // Every attempt starts with an empty path, because a walk that failed may have written
            // part of one.
            path[0] = '\0';
            if (lookup_parent_int(nep->dir, path, len, no_cache, &p_nep) != 0) {
                continue;
            }
            lookup_nep_free(p_nep);
            // A length equal to name_len is refused too, since the terminator needs a byte: a
            // buffer of 256 takes names of up to 255.
            if (std::strlen(nep->name) >= name_len) {
                *status = TBS_ST_ENAMETOOLONG;
                return nullptr;
            }
            std::memcpy(name, nep->name, std::strlen(nep->name) + 1);
            obj_inc_ref(nep->dir);
            *status = 0;
            return nep->dir;
        }
    }
    uint32_t parent_dbid = 0;
    if (tbs_status_t st = kesto_db_get_parent_elem(obj->vob->dbid, obj->dbid, &parent_dbid);
        st != 0 || parent_dbid == 0) {
        *status = vob_print_error_dbid(obj->vob, "kesto_db_get_parent_dir", obj->dbid, st != 0 ? st : TBS_ST_NOT_FOUND);
        return nullptr;
    }
    obj_entry* parent_elem = locate_dbid(obj->vob, parent_dbid, 0, status);
    if (parent_elem == nullptr) {
        return nullptr;
    }
    // The directory version the view selects for the parent element.
    name_entry* p_nep = nullptr;
    path[0] = '\0';
    *status = lookup_parent_int(parent_elem, path, len, no_cache, &p_nep);
    obj_free(parent_elem);
    // Without the parent's own entry there is no directory to answer with:
    // the walk's status is returned rather than a guess.
    if (*status != 0) {
        return nullptr;
    }
    obj_entry* parent = p_nep->ver;
    // The reference is taken before the entry is given back, because lookup_nep_free drops the one
    // the hold kept on this object.
    obj_inc_ref(parent);
    lookup_nep_free(p_nep);
    *status = ns_readdir_get_parent_name(parent, obj, name_len, name);
    if (*status != 0) {
        obj_free(parent);
        return nullptr;
    }
    return parent;
}

// The entry of name in parent, which must select something (else 1013),
// with the name appended to path.
tbs_status_t name_in_parent(obj_entry* parent, const char* name, char* path, size_t len, name_entry** nep) {
    tbs_status_t st = 0;
    *nep = lookup_cm_name(parent, nullptr, name, &st);
    if (*nep == nullptr) {
        return st;
    }
    // When the name selects nothing or the path is too long, *nep stays set and held although an
    // error is returned. The caller has to release it; lookup_parent_int does so in its common
    // failure branch.
    return lookup_state_negative((*nep)->state) ? TBS_ST_DIR_NOT_SELECTED : append_path(path, len, name);
}

// Finds the entry through which the view reaches obj and writes the path from the root into path.
// On success *out is held; on failure it is null and path may hold a partial result.
tbs_status_t lookup_parent_int(obj_entry* obj, char* path, size_t len, int no_cache, name_entry** out) {
    *out = nullptr;
    // Guards the recursion: meeting an object whose walk is still running means the parents form a
    // loop, and the walk ends instead of recursing forever.
    if ((obj->flags & OBJ_FLAG_PARENT_WALK) != 0) {
        return TBS_ST_DIR_NOT_SELECTED;
    }
    // Set until the switch is done. A return added between here and the clearing below would leave
    // the mark behind and make later walks of this object fail.
    obj->flags |= OBJ_FLAG_PARENT_WALK;
    tbs_status_t st = 0;
    name_entry* nep = lookup_find_parent(obj, no_cache);
    if (nep != nullptr) {
        PFM_ASSERT(!(nep->state & VIEW_NAME_STATE_NOT_VISIBLE));
        // An entry in the VOB object is the root's empty name, so it adds nothing to the path.
        // Otherwise the directory's path is written first and the name appended on the way back:
        // for c in b under the root, path grows from "" to "b" to "b/c".
        if (nep->dir != obj->vob->vob_obj) {
            name_entry* p_nep = nullptr;
            st = lookup_parent_int(nep->dir, path, len, no_cache, &p_nep);
            if (st == 0) {
                PFM_ASSERT(p_nep->ver == nep->dir);
                lookup_nep_free(p_nep);
                st = append_path(path, len, nep->name);
            }
        }
    } else {
        switch (obj->mtype) {
        case VOB_MTYPE_DIR_ELEM:
        case VOB_MTYPE_FILE_ELEM:
            // The root element has no name in a parent, so its entry comes from root_entry. If the
            // root cannot be determined, the comparison fails and the general search below sets
            // its own status.
            if (root_element(obj->vob, &st) == obj) {
                nep = root_entry(obj->vob, &st);
                if (nep != nullptr && lookup_state_negative(nep->state)) {
                    st = TBS_ST_DIR_NOT_SELECTED;
                }
                break;
            }
            [[fallthrough]];
        case VOB_MTYPE_SLINK: {
            char name[256];
            obj_entry* parent = lookup_parent_dir(obj, path, len, name, sizeof name, no_cache, &st);
            if (parent != nullptr) {
                st = name_in_parent(parent, name, path, len, &nep);
                obj_free(parent);
            }
            break;
        }
        case VOB_MTYPE_DIR_VERSION:
        case VOB_MTYPE_FILE_VERSION:
        case VOB_MTYPE_FILE_VERSION_2: {
            // A version is reached through its element. The walk gives the version the view
            // selects now; if that is another one, obj has no place in the view and the entry is
            // released below.
            obj_entry* elem = obj_2elem(obj);
            st = lookup_parent_int(elem, path, len, no_cache, &nep);
            if (st == 0 && nep->ver != obj) {
                st = TBS_ST_DIR_NOT_SELECTED;
            }
            break;
        }
        case VOB_MTYPE_VIEW_PRIVATE:
        case VOB_MTYPE_BUILD_21:
        case VOB_MTYPE_ALTERNATIVE:
        case VOB_MTYPE_BUILD_23:
        case VOB_MTYPE_UNSHAREABLE: {
            uint32_t parent_dbid = 0;
            // One byte longer than the stored name and zeroed, so a name of full length is still
            // terminated.
            char name[KXA_DB_PARENT_NAME_SIZE + 1] = {};
            st = kesto_db_find_parent(obj, &parent_dbid, name);
            obj_entry* parent = st == 0 ? locate_dbid(obj->vob, parent_dbid, 0, &st) : nullptr;
            if (parent != nullptr) {
                name_entry* p_nep = nullptr;
                st = lookup_parent_int(parent, path, len, no_cache, &p_nep);
                obj_free(parent);
                if (st == 0) {
                    // Looks in the object the walk arrived at rather than in parent: when parent
                    // is an element, that object is its selected directory version, and names are
                    // kept per version.
                    st = name_in_parent(p_nep->ver, name, path, len, &nep);
                    lookup_nep_free(p_nep);
                }
            }
            break;
        }
        default:
            log_lookup_unexpected_mtype(obj);
            st = TBS_ST_VIEW_UNKNOWN_ERR;
            break;
        }
    }
    // Every path through the branches above meets here, failed ones included.
    obj->flags &= ~OBJ_FLAG_PARENT_WALK;
    if (st != 0) {
        if (nep != nullptr) {
            lookup_nep_free(nep);
        }
        // Three reasons for having no visible parent become one status for the callers. Other
        // errors, such as a failed database read or a path that is too long, pass through
        // unchanged.
        if (st == TBS_ST_NOT_FOUND || st == TBS_ST_DIR_NOT_SELECTED || st == TBS_ST_EACCES) {
            trace_msg(1, IMSG_KIND_WARNING, NS_MSG_NO_PARENTS, obj_2str(obj));
            st = TBS_ST_DIR_NOT_SELECTED;
        }
        return st;
    }
    if (nep == nullptr) {
        return TBS_ST_DIR_NOT_SELECTED;
    }
    PFM_ASSERT(nep->ver != NULL);
    *out = nep;
    return 0;
}

// Marks the listing's halves incomplete for the name and drops its entries.
void invalidate_dir_name(obj_entry* dir, const char* name) {
    drop_names(dir, name);
    readdir_invalidate_name(dir, name, 0x3);
}

}  // namespace

tbs_status_t lookup_state_status(uint32_t state) {
    // Meant for negative states. A state with neither of these bits, even a positive one, comes
    // out as no version selected.
    return (state & (VIEW_NAME_STATE_NONE | VIEW_NAME_STATE_NOT_FOUND)) != 0 ? TBS_ST_ENOENT
                                                                             : TBS_ST_NO_VERSION_SELECTED;
}

// The dbid goes into the hash, so a name that occurs in many directories is spread over the
// buckets. The result is below NAME_HASH_SIZE.
uint32_t lookup_hash_name(uint32_t dbid, const char* name) { return strutl_str_to_hash32(dbid, name) % NAME_HASH_SIZE; }

// Gives back a hold, not the entry, which stays cached. Marking it used here makes the next
// eviction pass spare it.
void lookup_nep_free(name_entry* nep) {
    PFM_ASSERT(nep->ref_cnt > 0);
    nep->flags |= NAME_FLAG_USED;
    --nep->ref_cnt;
    obj_free(nep->ver);
}

// Returns the entry of name in dir, held, or null with a status. A name that exists nowhere is not
// a failure: it gives an entry with a negative state.
name_entry* lookup_cm_name(obj_entry* dir, const char* hm_name, const char* name, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_cm_name");
    if (name_entry* nep = lookup_find(dir, name, 0); nep != nullptr) {
        *status = 0;
        return nep;
    }
    uint32_t elem_dbid = 0;
    uint32_t view_dbid = 0;
    uint32_t state = 0;
    // The bits returned say which halves of the listing are complete. A complete half is believed
    // even when it lacks the name, which saves a query; an incomplete one is asked for below.
    const uint32_t known = readdir_lookup_name(dir, name, &elem_dbid, &view_dbid, &state);
    if (known != 0) {
        ++lookup_cache_stats.missbh;
    }
    if ((known & READDIR_VIEW_COMPLETE) == 0) {
        uint32_t db_state = 0;
        const tbs_status_t st = kesto_db_lookup(dir, name, &view_dbid, &db_state);
        // Not found is an answer and the lookup goes on. Any other error stops it, so that a
        // failed read is not cached as a missing name.
        if (st == TBS_ST_NOT_FOUND) {
            view_dbid = 0;
        } else if (st != 0) {
            *status = st;
            return nullptr;
        } else {
            // Of the view database's state only these bits are taken over; IN_VOB is left to the
            // metadata query.
            state |= db_state & VIEW_NAME_STATE_DB_BITS;
        }
    }
    // View-private directories are unknown to the metadata layer, so only the view database is
    // asked about them.
    if ((known & READDIR_VOB_COMPLETE) == 0 && dir->vob != nullptr && !obj_dbid_is_view(dir->dbid)) {
        uint32_t dir_dbid = dir->dbid;
        obj_entry* dir_elem = obj_2elem(dir);
        // 0 when obj_2elem gives back the directory itself, meaning that there is no separate
        // element to name.
        uint32_t dir_elem_dbid = dir_elem != dir ? dir_elem->dbid : 0;
        uint32_t obj_dbid = 0;
        kesto_vstat_t attrs{};
        const tbs_status_t st = KXAgent_Metadata::lookup_obj(&dir->vob->uuid, &dir_dbid, &dir_elem_dbid, name,
                                                             &elem_dbid, &obj_dbid, &attrs);
        if (st == KXA_ST_NOT_FOUND) {
            elem_dbid = 0;
        } else if (st != 0) {
            *status = st;
            return nullptr;
        } else {
            state |= VIEW_NAME_STATE_IN_VOB;
        }
    }
    return cm_name(dir, hm_name, name, elem_dbid, view_dbid, state, status);
}

// Merges what the VOB and the view database know of a name into one cached entry, returned held.
// It first brings the view database's record in line with the element's checkout, then takes the
// view's object, a not-found answer or the version the view selects, in that order.
name_entry* cm_name(obj_entry* dir, const char* hm_name, const char* name, uint32_t elem_dbid, uint32_t view_dbid,
                    uint32_t state, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "cm_name");
    PFM_ASSERT(dir->otype == CACHE_VER_OBJ);
    (void)hm_name;
    view_vob* vob = dir->vob;
    obj_entry* elem = nullptr;
    obj_entry* target = nullptr;
    bool co = false;
    bool have_target = false;  // step 7 with target (none: a not-found entry)
    uint32_t target_dbid = 0;
    *status = 0;

    // Failures before lookup_add leave through here, which releases whatever elem and target hold
    // by then. An object kept in another variable, such as vobj, must be released before the call.
    auto finish = [&](tbs_status_t st) -> name_entry* {
        obj_free(elem);
        obj_free(target);
        *status = st;
        return nullptr;
    };

    if ((state & VIEW_NAME_STATE_IN_VOB) != 0 && elem_dbid != 0) {
        elem = locate_dbid(vob, elem_dbid, 0, status);
        if (elem == nullptr) {
            trace.print(5, "cm_name1");
            return finish(*status);
        }
        co = (elem->flags & OBJ_FLAG_CHECKEDOUT) != 0;
    }
    // The view database's checkout link follows the element's checkout.
    if (elem != nullptr && co != ((state & VIEW_NAME_STATE_CHECKEDOUT) != 0) && elem->mtype != VOB_MTYPE_DIR_ELEM) {
        tbs_status_t st = 0;
        if (co) {
            trace_msg(1, IMSG_KIND_INFO, NS_MSG_CHECKOUT, obj_2str(dir), name);
            // An existing record just gains the checkout bit. Without one, a record marked
            // NO_OBJECT is created: it notes the checkout while naming no view object.
            if ((state & VIEW_NAME_STATE_IN_VIEW_DB) != 0) {
                state |= VIEW_NAME_STATE_CHECKEDOUT;
                st = kesto_db_state_set(dir, name, state);
            } else {
                state |= VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_NO_OBJECT | VIEW_NAME_STATE_CHECKEDOUT;
                st = kesto_db_link(nullptr, dir, name, nullptr, state);
            }
        } else if ((state & VIEW_NAME_STATE_NO_OBJECT) != 0) {
            state &= ~(VIEW_NAME_STATE_HIJACKED | 0x1C00u | VIEW_NAME_STATE_CHECKEDOUT);
            st = kesto_db_unlink(nullptr, dir, name, state);
        } else {
            state &= ~(VIEW_NAME_STATE_WHITE_OUT | VIEW_NAME_STATE_CHECKEDOUT);
            st = kesto_db_state_set(dir, name, state);
        }
        // Stops before anything is cached, so the cache does not show a state the view database
        // failed to store.
        if (st != 0) {
            return finish(st);
        }
    }
    bool selected = false;  // step 5 reached
    // Needs a record that names an object; one marked NO_OBJECT or with dbid 0 is handled further
    // down.
    if ((state & (VIEW_NAME_STATE_IN_VIEW_DB | VIEW_NAME_STATE_NO_OBJECT)) == VIEW_NAME_STATE_IN_VIEW_DB &&
        view_dbid != 0) {
        tbs_status_t st = 0;
        obj_entry* vobj = locate_dbid(vob, view_dbid, 0, &st);
        if (vobj != nullptr) {
            const vob_mtype_t m = vobj->mtype;
            if (co && (state & VIEW_NAME_STATE_IN_VOB) != 0) {
                // locate_dbid answers a cover's dbid with the VOB object it covers, so the dbid
                // can differ from the one looked up. The version selection below then uses this
                // one as the target.
                view_dbid = vobj->dbid;
                obj_free(vobj);
                selected = true;
            } else if (m == VOB_MTYPE_DIR_ELEM || m == VOB_MTYPE_FILE_ELEM) {
                // Takes the dbid before vobj is released. An element cannot itself be a target, so
                // one of its versions is asked for and located near the end.
                KXAgent_View_db_element velem(vob->uuid, vobj->dbid);
                uint32_t ver_dbid = 0;
                kesto_vstat_t attrs{};
                obj_free(vobj);
                if (velem.get_any_version(&ver_dbid, &attrs) != 0 || ver_dbid == 0) {
                    return finish(TBS_ST_ERR);
                }
                // Rebuilds the state: the mask keeps these bits of the old one and drops the rest,
                // so 0x201021 becomes 0x201020 before the new bits are added.
                state = (attrs.checked_out != 0 ? uint32_t{VIEW_NAME_STATE_CHECKEDOUT} : 0) | (state & 0x203C20u) |
                        VIEW_NAME_STATE_FROM_VIEW;
                trace_msg(2, IMSG_KIND_INFO, NS_MSG_LOOKUP_FOUND, obj_2str(dir), name, 0L, long(ver_dbid));
                target_dbid = ver_dbid;
                have_target = true;
            } else if (m == VOB_MTYPE_DIR_VERSION || m == VOB_MTYPE_FILE_VERSION || m == VOB_MTYPE_SLINK ||
                       m == VOB_MTYPE_FILE_VERSION_2 || m == VOB_MTYPE_VOB_KIND_9 || obj_mtype_view_private(m)) {
                state |= VIEW_NAME_STATE_FROM_VIEW;
                trace_msg(2, IMSG_KIND_INFO, NS_MSG_LOOKUP_FOUND, obj_2str(dir), name, 0L, long(vobj->dbid));
                // The reference from locate_dbid passes to target and is released at the end.
                target = vobj;
                have_target = true;
            } else {
                log_lookup_unexpected_mtype(vobj);
                obj_free(vobj);
                return finish(TBS_ST_VIEW_UNKNOWN_ERR);
            }
        } else if (st == TBS_ST_ESTALE) {
            trace.print(5, "cm_name5");
            imsg_print(IMSG_KIND_WARNING, _ns_ns_msg_table_adr(), NS_MSG_STALE_PURGING, long(view_dbid), name,
                       obj_2str(dir));
            state &= ~(VIEW_NAME_STATE_HIJACKED | 0x1C00u | VIEW_NAME_STATE_CHECKEDOUT);
            if (tbs_status_t s2 = kesto_db_unlink(nullptr, dir, name, state); s2 != 0) {
                return finish(s2);
            }
            view_dbid = 0;
        } else {
            return finish(st);
        }
    }
    // Without a view object the name is absent if the VOB lacks it, or if the state still shows a
    // view record while the element is not checked out. With state 0, for example, IN_VOB is
    // clear, target stays null, and lookup_add stores a not-found entry.
    if (!have_target && !selected &&
        ((!co && (state & VIEW_NAME_STATE_IN_VIEW_DB) != 0) || (state & VIEW_NAME_STATE_IN_VOB) == 0)) {
        state |= VIEW_NAME_STATE_FROM_VIEW;
        trace_msg(2, IMSG_KIND_INFO, NS_MSG_LOOKUP_NOT_FOUND, obj_2str(dir), name, 0L);
        have_target = true;  // none: not found
    }
    if (!have_target) {
        // The version of the element the view selects.
        uint32_t dir_dbid = dir->dbid;
        obj_entry* dir_elem = obj_2elem(dir);
        uint32_t dir_elem_dbid = dir_elem != dir ? dir_elem->dbid : 0;
        uint32_t e_dbid = 0;
        uint32_t ver_dbid = 0;
        kesto_vstat_t attrs{};
        // Unlike in lookup_cm_name, not found counts as an error here, because the VOB is already
        // known to hold the name.
        if (KXAgent_Metadata::lookup_obj(&vob->uuid, &dir_dbid, &dir_elem_dbid, name, &e_dbid, &ver_dbid, &attrs) !=
            0) {
            return finish(TBS_ST_ERR);
        }
        uint32_t add = 0;
        // A checked-out version is normally taken from the view. A directory version without a
        // view record is the exception: it lacks FROM_VIEW and keeps the version dbid just
        // returned.
        if (attrs.checked_out != 0) {
            add = (attrs.vstat.mtype == VOB_MTYPE_DIR_VERSION && (state & VIEW_NAME_STATE_IN_VIEW_DB) == 0)
                      ? VIEW_NAME_STATE_CHECKEDOUT
                      : VIEW_NAME_STATE_CHECKEDOUT | VIEW_NAME_STATE_FROM_VIEW;
        } else if (co || (state & VIEW_NAME_STATE_IN_VIEW_DB) != 0) {
            add = VIEW_NAME_STATE_FROM_VIEW;
        }
        state = (state & 0x203C20u) | add;
        target_dbid = ver_dbid;
        if ((state & VIEW_NAME_STATE_FROM_VIEW) != 0) {
            // With FROM_VIEW the view's dbid replaces the version's, even when it is 0. A
            // checked-out file whose record has no object thus ends as a not-found entry rather
            // than showing the VOB's version.
            target_dbid = view_dbid;
            if (view_dbid != 0) {
                trace_msg(2, IMSG_KIND_INFO, NS_MSG_LOOKUP_FOUND, obj_2str(dir), name, 0L, long(view_dbid));
            } else {
                trace_msg(2, IMSG_KIND_INFO, NS_MSG_LOOKUP_NOT_FOUND, obj_2str(dir), name, 0L);
            }
        }
        have_target = true;
    }
    if (target == nullptr && target_dbid != 0) {
        target = locate_dbid(vob, target_dbid, 0, status);
        if (target == nullptr) {
            return finish(*status);
        }
    }
    tbs_status_t st = 0;
    name_entry* nep = lookup_add(dir, name, target, state, 0, &st);
    // lookup_add has taken its own references on the directory and the target, so those gathered
    // here go back whether it succeeded or not.
    obj_free(elem);
    obj_free(target);
    if (nep == nullptr) {
        *status = st != 0 ? st : TBS_ST_VIEW_UNKNOWN_ERR;
        return nullptr;
    }
    *status = 0;
    return nep;
}

// Returns the object with a reference, or null with a status that tells a missing name from one
// without a selected version. The empty name and the dot names are refused: lookup_root_ext and
// lookup_dot_dot answer those.
obj_entry* lookup_name(obj_entry* dir, const char* name, uint32_t* state, int* flag, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_name");
    *state = 0;
    *flag = 0;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        *status = TBS_ST_EINVAL;
        return nullptr;
    }
    const vob_mtype_t m = dir->mtype;
    if (!(m == VOB_MTYPE_DIR_VERSION || m == VOB_MTYPE_FILE_VERSION || m == VOB_MTYPE_FILE_VERSION_2 ||
          obj_mtype_view_private(m))) {
        log_lookup_unexpected_mtype(dir);
        *status = TBS_ST_VIEW_UNKNOWN_ERR;
        return nullptr;
    }
    name_entry* nep = lookup_cm_name(dir, nullptr, name, status);
    if (nep == nullptr) {
        return nullptr;
    }
    *state = nep->state;
    *flag = (nep->flags & NAME_FLAG_FOUND) != 0 ? 1 : 0;
    obj_entry* obj = nullptr;
    if (lookup_state_negative(nep->state)) {
        *status = lookup_state_status(nep->state);
        // A failed lookup reports state 0, except when the state is exactly NO_VERSION3, which the
        // caller gets to see.
        if (*state != VIEW_NAME_STATE_NO_VERSION3) {
            *state = 0;
        }
    } else {
        obj = nep->ver;
        obj_inc_ref(obj);
        *status = 0;
    }
    lookup_nep_free(nep);
    return obj;
}

// Answers from the cache alone. A history-mode name that was evicted or dropped gives an error
// here, not a new search.
obj_entry* lookup_hm_name(obj_entry* dir, const char* name, tbs_status_t* status) {
    name_entry* nep = lookup_find(dir, name, 1);
    if (nep == nullptr) {
        *status = TBS_ST_VIEW_UNKNOWN_ERR;
        return nullptr;
    }
    obj_entry* obj = nep->ver;
    obj_inc_ref(obj);
    lookup_nep_free(nep);
    *status = 0;
    return obj;
}

// Returns the parent directory with a reference. The root is its own parent.
obj_entry* lookup_dot_dot(obj_entry* obj, int hm, int* flag, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_dot_dot");
    *flag = 0;
    obj_entry* root = root_element(obj->vob, status);
    // A view-private object can be walked up without the root being known, so the failure matters
    // only for the others.
    if (root == nullptr && !obj_dbid_is_view(obj->dbid)) {
        return nullptr;
    }
    // Outside history mode the elements are compared, so any version of the root directory counts
    // as the root.
    obj_entry* elem = hm != 0 ? obj : obj_2elem(obj);
    if (elem == root) {
        obj_inc_ref(obj);
        *status = 0;
        return obj;
    }
    name_entry* nep = nullptr;
    if (hm != 0) {
        // History mode takes the first suitable cached entry that leads to obj; without one it
        // fails, since the parent walk below covers the current view only.
        for (name_entry* p = obj->parent_list; p != nullptr; p = p->ver_next) {
            if ((p->state & (VIEW_NAME_STATE_HM | VIEW_NAME_STATE_FROM_VIEW)) ==
                    (VIEW_NAME_STATE_HM | VIEW_NAME_STATE_FROM_VIEW) &&
                (p->state & VIEW_NAME_STATE_HM_SKIP) == 0) {
                nep = p;
                hold(nep);
                break;
            }
        }
        if (nep == nullptr) {
            *status = TBS_ST_VIEW_UNKNOWN_ERR;
            return nullptr;
        }
    } else if (dir_kind_has_names(obj->mtype)) {
        // The path is discarded, but the walk needs room to build it: a parent path that does not
        // fit in 1024 bytes makes this call fail too.
        char path[1024] = {};
        *status = lookup_parent_int(obj, path, sizeof path, 0, &nep);
        if (nep == nullptr) {
            return nullptr;
        }
    } else {
        log_lookup_unexpected_mtype(obj);
        *status = TBS_ST_VIEW_UNKNOWN_ERR;
        return nullptr;
    }
    obj_entry* dir = nep->dir;
    obj_inc_ref(dir);
    *flag = (nep->flags & NAME_FLAG_FOUND) != 0 ? 1 : 0;
    lookup_nep_free(nep);
    *status = 0;
    return dir;
}

name_entry* lookup_parent(obj_entry* obj, char* path, size_t path_len, int no_cache, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_parent");
    if (path_len != 0) {
        // The walk appends to what path contains, so it has to start empty.
        path[0] = '\0';
    }
    name_entry* nep = nullptr;
    *status = lookup_parent_int(obj, path, path_len, no_cache, &nep);
    return nep;
}

// Gives the object that now stands in obj's place. For a directory this may be another version
// than the one passed in; other kinds come back unchanged, each with a reference.
obj_entry* lookup_revalidate(obj_entry* obj, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_revalidate");
    char path[1024];
    if (obj->mtype == VOB_MTYPE_DIR_ELEM || obj->mtype == VOB_MTYPE_DIR_VERSION) {
        if (obj->mtype == VOB_MTYPE_DIR_VERSION) {
            // A cached current entry that leads to this version shows that it is still selected,
            // which saves the walk.
            if (name_entry* nep = lookup_find_parent(obj, 0); nep != nullptr) {
                PFM_ASSERT(nep->ver == obj);
                lookup_nep_free(nep);
                obj_inc_ref(obj);
                *status = 0;
                return obj;
            }
        }
        name_entry* nep = lookup_parent(obj_2elem(obj), path, sizeof path, 0, status);
        if (nep == nullptr) {
            return nullptr;
        }
        obj_entry* now = nep->ver;
        obj_inc_ref(now);
        lookup_nep_free(nep);
        return now;
    }
    obj_inc_ref(obj);
    *status = 0;
    return obj;
}

// For warp 1 gives the root element itself and leaves *state unwritten; for 0 and 2 gives the root
// directory the view selects, or null with the reason.
obj_entry* lookup_root_ext(view_vob* vob, int warp, int* flag, uint32_t* state, tbs_status_t* status) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_root_ext");
    *flag = 0;
    if (warp == 1) {
        obj_entry* elem = root_element(vob, status);
        if (elem == nullptr) {
            return nullptr;
        }
        obj_inc_ref(elem);
        *flag = 1;
        *status = 0;
        return elem;
    }
    if (warp != 0 && warp != 2) {
        *status = TBS_ST_EINVAL;
        return nullptr;
    }
    name_entry* nep = root_entry(vob, status);
    if (nep == nullptr) {
        return nullptr;
    }
    *state = nep->state;
    *flag = (nep->flags & NAME_FLAG_FOUND) != 0 ? 1 : 0;
    obj_entry* obj = nullptr;
    if (lookup_state_negative(nep->state)) {
        *status = lookup_state_status(nep->state);
    } else {
        obj = nep->ver;
        obj_inc_ref(obj);
        *status = 0;
    }
    lookup_nep_free(nep);
    return obj;
}

// Tells the caches of a name the view database has gained. Where the old entry proves the name was
// plainly absent, the new one is built from it; otherwise the name is just forgotten and the next
// lookup asks again.
void lookup_view_add(obj_entry* dir, const char* name, obj_entry* obj, uint32_t state, uint32_t cookie, uint32_t dbid) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_view_add");
    // A plain not-found entry keeps its rule and state for the new name.
    bool kept = false;
    uint32_t old_state = 0;
    uint32_t rule = 0;
    // State and rule are copied because drop_names may free this entry.
    for (name_entry* nep = name_hash[lookup_hash_name(dir->dbid, name)]; nep != nullptr; nep = nep->hash_next) {
        if (nep->dir == dir && std::strcmp(nep->name, name) == 0 &&
            (nep->state & 0x10210Eu) == VIEW_NAME_STATE_NOT_FOUND) {
            kept = true;
            old_state = nep->state;
            rule = nep->rule;
            break;
        }
    }
    drop_names(dir, name);
    if (!kept) {
        // Marks one half of the listing incomplete for this name, while a full invalidation marks
        // both.
        readdir_invalidate_name(dir, name, 0x1);
        return;
    }
    // A listing read from the view database shows a cover as the VOB object
    // it covers; a name added to it does the same.
    obj_entry* target =
        obj != nullptr && obj->otype == CACHE_COVER_OBJ && obj->cover_obj != nullptr ? obj->cover_obj : obj;
    // FROM_VIEW is set when 0x1000 is present without 0x400: 0x1000 qualifies, 0x1400 does not.
    // The last mask clears the bits 0x301D2E of the old state, so what described the missing name
    // does not carry over.
    const uint32_t new_state = (state & VIEW_NAME_STATE_DB_BITS) |
                               ((state & 0x1400u) == 0x1000u ? uint32_t{VIEW_NAME_STATE_FROM_VIEW} : 0) |
                               (old_state & 0xFFCFE2D1u);
    if (obj != nullptr) {
        const vob_mtype_t m = obj->mtype;
        // These kinds can be a target directly and are cached at once. Versions go into the
        // listing alone, and the next lookup has cm_name work out their state.
        if (m == VOB_MTYPE_SLINK || m == VOB_MTYPE_VOB_KIND_9 || obj_mtype_view_private(m)) {
            tbs_status_t st = 0;
            if (name_entry* nep = lookup_add(dir, name, target, new_state, rule, &st); nep != nullptr) {
                lookup_nep_free(nep);
            }
        } else if (!(m == VOB_MTYPE_DIR_VERSION || m == VOB_MTYPE_FILE_VERSION || m == VOB_MTYPE_FILE_VERSION_2)) {
            log_lookup_unexpected_mtype(obj);
        }
    }
    // Without an object the caller's dbid is listed instead.
    readdir_view_add(dir, target != nullptr ? target->dbid : dbid, name, cookie, state);
}

// Counterpart of lookup_view_add for a name the view database has lost. A matching old entry is
// replaced by a not-found one; any other is dropped, to be worked out anew.
void lookup_view_rm(obj_entry* dir, const char* name, uint32_t state) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_view_rm");
    bool kept = false;
    uint32_t old_state = 0;
    uint32_t rule = 0;
    for (name_entry* nep = name_hash[lookup_hash_name(dir->dbid, name)]; nep != nullptr; nep = nep->hash_next) {
        // Matches entries with 0x1000 and 0x1 set and the other bits of the mask clear.
        if (nep->dir == dir && std::strcmp(nep->name, name) == 0 && (nep->state & 0x10310Fu) == 0x1001u) {
            kept = true;
            old_state = nep->state;
            rule = nep->rule;
            break;
        }
    }
    drop_names(dir, name);
    readdir_view_rm(dir, name, state);
    if (kept) {
        tbs_status_t st = 0;
        // An old state of 0x1001 leaves 0 after the mask, so the new state is just the caller's
        // database bits. The null target then makes lookup_add mark it as not found.
        const uint32_t new_state = (state & VIEW_NAME_STATE_DB_BITS) | (old_state & ~0x201C21u);
        if (name_entry* nep = lookup_add(dir, name, nullptr, new_state, rule, &st); nep != nullptr) {
            lookup_nep_free(nep);
        }
    }
}

void lookup_invalidate(obj_entry* dir, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_invalidate");
    invalidate_dir_name(dir, name);
}

void lookup_invalidate_oid(view_vob* vob, const tbs_oid_t* oid, const char* name) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_invalidate_oid");
    obj_entry* obj = obj_get_by_oid(vob, oid, 0);
    if (obj == nullptr) {
        return;
    }
    // Names hang on directory versions, not on the element, so an element's oid means forgetting
    // the name in each of its cached versions.
    if (obj->otype == CACHE_ELEM_OBJ) {
        for (obj_entry* ver = obj->child; ver != nullptr; ver = ver->sibling) {
            invalidate_dir_name(ver, name);
        }
    } else {
        invalidate_dir_name(obj, name);
    }
    obj_free(obj);
}

void lookup_invalidate_not_found(view_vob* vob) {
    KXAgent_Trace trace(KXA_TRACE_AGENT, "ns_lookup", "lookup_invalidate_not_found");
    obj_entry* vob_obj = vob->vob_obj;
    if (vob_obj == nullptr) {
        return;
    }
    // Names added without a target all have the VOB object as theirs, so its parent_list finds
    // them without scanning the hash table. Held ones stay.
    name_entry** p = &vob_obj->parent_list;
    while (*p != nullptr) {
        name_entry* nep = *p;
        if (nep->ref_cnt != 0) {
            p = &nep->ver_next;
            continue;
        }
        free_entry(nep);  // unlinks *p
        ++lookup_cache_stats.flushes;
    }
}

// Drops the entries that lead to obj and those inside it, or just the history-mode ones with
// hm_only. Unlike drop_names it does not skip held entries, and free_entry asserts that there are
// none, so the caller must ensure it.
void lookup_flush_names2obj(obj_entry* obj, int hm_only) {
    auto drop = [&](name_entry* nep) {
        free_entry(nep);
        ++lookup_cache_stats.flushes;
    };
    name_entry** p = &obj->parent_list;
    while (*p != nullptr) {
        if (hm_only != 0 && ((*p)->state & VIEW_NAME_STATE_HM) == 0) {
            p = &(*p)->ver_next;
            continue;
        }
        drop(*p);
    }
    // Each entry dropped from this list also gives back the reference it kept on obj as its
    // directory.
    p = &obj->name_list;
    while (*p != nullptr) {
        if (hm_only != 0 && ((*p)->state & VIEW_NAME_STATE_HM) == 0) {
            p = &(*p)->dir_next;
            continue;
        }
        drop(*p);
    }
    // The listing goes in either mode, even when only history-mode names were asked for.
    if (obj->readdir_list != nullptr) {
        readdir_dispose(obj->readdir_list);
    }
}

// capacity is in bytes. Nothing is reserved or freed here; a lower limit takes effect when the
// next entry is added.
tbs_status_t lookup_cache_init(uint32_t capacity) {
    name_max = capacity;
    return 0;
}

void lookup_cache_flush() {
    // Frees nothing itself: the entries must already be gone, for instance through
    // lookup_flush_names2obj on their objects, and this checks it before the eviction position is
    // rewound.
    PFM_ASSERT(lookup_cache_stats.size == 0 && lookup_cache_stats.count == 0);
    evict_pos = 0;
}
