/*
 * Creates, confirms and removes the names, versions and symbolic links that a view's database
 * holds for a VOB's directory tree. A create call first runs kxa_db_obj_creation_check, whose
 * flags choose between confirming a name, adding a name to a known object, moving a name from an
 * older object, and making the object anew. Removal descends a directory version depth first and
 * deletes an object's records once its last name is gone. The functions share the database's
 * current record, so the position has to be set again after a helper has moved it. Confirmed names
 * carry a valid flag, and kxa_db_remove_not_validated_sub_vers sweeps out those whose flag is 0.
 */
#include "lib/kxadb/kxa_db_named.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_dir_ver.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vns_int.h"
#include "lib/ks/msg/imsg.h"
#include "lib/tavo/kesto_names.h"

using namespace kxa_vns;

// The server's names are checked against the longest name stored here.
static_assert(KXA_VNS_NAME_MAX == KESTO_NAME_MAX + 1);

namespace {

// True for a given scope that is not the default one. A null pointer and TBS_OID_NULL both yield
// false before kxa_db_is_def_scope is asked.
bool outside_default(const tbs_oid_t* scope) {
    return scope != nullptr && !tbs_oid_eq(scope, &TBS_OID_NULL) && !kxa_db_is_def_scope(scope);
}

// What the existing name X enters, against the object to be made.
tbs_status_t check_name(const tbs_oid_t* elem_oid, DB_ADDR vob, const tbs_oid_t* obj_oid, vob_mtype_t kind, DB_ADDR x,
                        kxa_creation_check* out) {
    // The comparison goes from coarse to fine: kind, then element, then object. A mismatch in kind
    // or element makes an evil twin and ends the check; a mismatch in the object alone does not.
    dir_ver_ent rec{};
    if (tbs_status_t st = read_at(x, &rec, "EVIL_TWINS_CHECK"); st != 0) {
        return st;
    }
    // Set before the first verdict, because check_without_twins hands this address on for removal,
    // and the create functions use it as the name to confirm or move.
    out->addr = x;
    if (vob_mtype_t(rec.dir_ver_ent_mtype) != kind) {
        out->evil_twin = 1;
        return 0;
    }
    const uint32_t vob_dbid = kxa_dbid_of(vob);
    if (kxa_vns_is_ver(kind)) {
        uint32_t elem_node = 0;
        tbs_oid_t entered_elem{};
        if (tbs_status_t st = kxa_db_ver_get_elem(vob_dbid, rec.dir_ver_ent_node_id, &elem_node); st != 0) {
            return st;
        }
        if (tbs_status_t st = kxa_db_get_obj_info(vob, elem_node, nullptr, &entered_elem, nullptr); st != 0) {
            return st;
        }
        // A null elem_oid is compared as TBS_OID_NULL, so the name then counts as a twin unless
        // the element it enters has the null oid too.
        if (!tbs_oid_eq(&entered_elem, elem_oid != nullptr ? elem_oid : &TBS_OID_NULL)) {
            out->evil_twin = 1;
            return 0;
        }
    }
    tbs_oid_t entered{};
    if (tbs_status_t st = kxa_db_get_obj_info(vob, rec.dir_ver_ent_node_id, nullptr, &entered, nullptr); st != 0) {
        return st;
    }
    // A version of the same element (checked above), or the same link.
    const bool same = tbs_oid_eq(&entered, obj_oid);
    // For a version the element has matched by now: version B under a name that enters version A
    // of the same element gives same_object 0, other_version 1, same_element 1. A different link
    // gives 0, 1 and 0. In both cases the caller moves the name to the new object.
    out->same_object = same;
    out->other_version = !same;
    out->same_element = kxa_vns_is_ver(kind) || same;
    return 0;
}

// The address of the first name of object node; 0 when it has none.
tbs_status_t first_name_of(DB_ADDR vob, uint32_t node, DB_ADDR* addr) {
    int found = 0;
    return kxa_db_dir_ver_ent_lookup(vob, node, &found, addr);
}

// Repeats the creation check until no evil twin is left, removing each.
tbs_status_t check_without_twins(const tbs_oid_t* elem_oid, DB_ADDR vob, const tbs_oid_t* obj_oid, uint32_t parent,
                                 vob_mtype_t kind, const char* name, kxa_creation_check* out) {
    // Each removal frees the name, so the next check can give a different answer, such as
    // object_exists for an object known under another name. With a null name no twin is ever
    // reported and one pass is enough.
    for (;;) {
        if (tbs_status_t st = kxa_db_obj_creation_check(elem_oid, vob, obj_oid, parent, kind, name, out); st != 0) {
            return st;
        }
        if (!out->evil_twin) {
            return 0;
        }
        if (tbs_status_t st = kxa_db_handle_evil_twins(parent, out->addr); st != 0) {
            return st;
        }
    }
}

// Marks the name at x valid, and no longer marked gone: an update that
// marked it and broke before its scope's end was older than this store.
// *node is the object it enters.
tbs_status_t set_name_valid(DB_ADDR x, bool root, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "set_name_valid");
    dir_ver_ent rec{};
    if (tbs_status_t st = read_at(x, &rec, "DIR_VER_ENT_VALID"); st != 0) {
        return st;
    }
    *node = rec.dir_ver_ent_node_id;
    if (root) {
        trace.print(4, "setting root dir_ver_ent dbid %d valid=%d", int(rec.dir_ver_ent_node_id), 1);
    } else {
        // The precision bounds the print to the inline part of the name, so a name longer than
        // DIR_VER_ENT_NAME_INLINE is shown cut off and the print does not run past the array.
        trace.print(4, "setting dir_ver_ent dbid %d name '%.*s' valid=%d", int(rec.dir_ver_ent_node_id),
                    int(std::min<size_t>(rec.dir_ver_ent_name_len, DIR_VER_ENT_NAME_INLINE)), rec.dir_ver_ent_name, 1);
    }
    rec.dir_ver_ent_valid = 1;
    rec.dir_ver_ent_remove = 0;
    // Writes the whole record back at the current position, which read_at left at x. A call that
    // moves the current record must not come between the two.
    return recwrite(&rec, "DIR_VER_ENT_VALID");
}

// A directory version, version or root confirmed under its name x: the name
// takes the scope and generation and is valid, the version is current again,
// and a directory version is to be read again (or keeps its saved read state
// for a scope operation).
tbs_status_t confirm_version(uint32_t vob_dbid, DB_ADDR vob, DB_ADDR x, vob_mtype_t kind, const tbs_oid_t* scope,
                             uint32_t gn, int scope_op, bool root, uint32_t* node, tbs_oid_t* other) {
    // Two separate answers come back: changed decides how the directory's read state is treated,
    // moved whether the names below it must be reconnected to the new scope.
    int changed = 0, moved = 0;
    if (tbs_status_t st = kxa_db_dir_ver_ent_update_scope(x, gn, scope, &changed, &moved, other); st != 0) {
        return st;
    }
    // The node is taken from the name's record, so callers need to know just the address of the
    // name.
    uint32_t id = 0;
    if (tbs_status_t st = set_name_valid(x, root, &id); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_ver_set_stale(vob_dbid, id, 0); st != 0) {
        return st;
    }
    if (kind == VOB_MTYPE_DIR_VERSION) {
        if (!changed) {
            const tbs_status_t st = kxa_db_ver_set_readdir_done_only(id, vob, 0);
            if (root && st != 0) {
                return st;
            }
        } else if (tbs_status_t st = kxa_db_mark_saved_readdir_done(vob, id, scope, scope_op); st != 0) {
            return st;
        }
        if (moved) {
            if (tbs_status_t st = kxa_db_dir_ver_reconn_sub_ver_scope(vob, id, scope); st != 0) {
                return st;
            }
        }
    }
    *node = id;
    return 0;
}

// A new version (node id) takes over the name x that entered an older
// version of its element; a directory version takes over the older one's
// names too. The older version goes when it has no name left.
tbs_status_t take_over(DB_ADDR vob, uint32_t node, DB_ADDR x, vob_mtype_t kind, const tbs_oid_t* scope, uint32_t gn,
                       int scope_op) {
    // The older node is learned from the move itself: afterwards the record at x enters the new
    // node, and the older version could not be found through it.
    uint32_t old_node = 0;
    int moved = 0;
    if (tbs_status_t st = kxa_db_dir_ver_ent_move(vob, node, x, gn, scope, &old_node, &moved); st != 0) {
        return st;
    }
    if (kind == VOB_MTYPE_DIR_VERSION) {
        // Has to come before the removal at the end. kxa_db_remove_one_ver refuses a directory
        // version whose directory record still holds names, so they must belong to the new node by
        // then.
        if (tbs_status_t st = kxa_db_dir_ver_update_dbid(vob, old_node, node, scope_op == KXA_SCOPE_OP_UPDATE);
            st != 0) {
            return st;
        }
        if (moved) {
            if (tbs_status_t st = kxa_db_dir_ver_reconn_sub_ver_scope(vob, node, scope); st != 0) {
                return st;
            }
        }
    }
    // With parent 0 and name address 0 no further name is dropped. An older version that had one
    // name has none after the move and is deleted; one that had two still has one and stays.
    return kxa_db_remove_one_ver(vob, old_node, 0, 0);
}

// Makes a version and, for a directory version, its directory record.
tbs_status_t new_version(DB_ADDR vob, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid, vob_mtype_t kind,
                         const tbs_timeval_t* time, const tbs_fstat_db_s* fstat, uint32_t parent,
                         const tbs_oid_t* scope, int scope_op, uint32_t* node) {
    // The version record comes first because it yields *node, under which the directory record is
    // then made.
    if (tbs_status_t st = kxa_db_create_ver_rec(vob, ver_oid, elem_oid, kind, time, fstat, node); st != 0) {
        return st;
    }
    if (kind != VOB_MTYPE_DIR_VERSION) {
        return 0;
    }
    int created = 0;
    return kxa_db_create_dir_ver_rec(vob, *node, parent, scope_op, outside_default(scope), &created);
}

// Removes the names below directory version node, and what loses its last
// name with them. path holds the directory versions being removed around
// this one: meeting one of them again means the tree holds a cycle.
tbs_status_t remove_version(DB_ADDR vob, uint32_t node, vob_mtype_t kind, uint32_t parent, DB_ADDR x, int* changed,
                            std::vector<uint32_t>* path);

// Every version below directory version node is stale, and every directory
// version below it is to be read again. Level by level; each directory
// version is entered once, so hard links to a directory above end the walk.
tbs_status_t mark_tree_stale(DB_ADDR vob, uint32_t node) {
    const uint32_t vob_dbid = kxa_dbid_of(vob);
    // The start node counts as entered from the outset. If directory 5 holds 6, and 6 holds a hard
    // link back to 5, level {5} gives {6}; at 6 the insert of 5 fails, the next level stays empty
    // and the walk ends.
    std::set<uint32_t> entered{node};
    std::vector<uint32_t> level{node};
    while (!level.empty()) {
        std::vector<uint32_t> next;
        for (uint32_t dir : level) {
            std::vector<kxa_sub_ver> subs;
            if (tbs_status_t st = kxa_db_get_sub_vers(vob, dir, &subs); st != 0) {
                return st;
            }
            for (const kxa_sub_ver& sub : subs) {
                // The stale mark belongs to versions, so symbolic links are passed over.
                if (!kxa_vns_is_ver(sub.kind)) {
                    continue;
                }
                if (tbs_status_t st = kxa_db_ver_set_stale(vob_dbid, sub.node, 1); st != 0) {
                    return st;
                }
                if (sub.kind != VOB_MTYPE_DIR_VERSION) {
                    continue;
                }
                if (tbs_status_t st = kxa_db_ver_set_readdir_done_only(sub.node, vob, 0); st != 0) {
                    return st;
                }
                // A directory met a second time gets its marks again, which does no harm; it is
                // the descent that must not be repeated.
                if (entered.insert(sub.node).second) {
                    next.push_back(sub.node);
                }
            }
        }
        level.swap(next);
    }
    return 0;
}

// Takes the name x away from directory version node. When x is its last name, the directory goes
// with what it holds; otherwise just x goes, and the directory is marked stale if its remaining
// names are all in the default scope. *changed becomes 1 when a directory, here or further down,
// survived but has to be read again.
tbs_status_t remove_dir_version(DB_ADDR vob, uint32_t node, uint32_t parent, DB_ADDR x, int* changed,
                                std::vector<uint32_t>* path) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "remove_dir_version");
    std::vector<tbs_oid_t> others;
    long count = 0;
    if (tbs_status_t st = kxa_db_ver_has_hardlink(x, nullptr, &others, &count); st != 0) {
        return st;
    }
    if (count < 2) {
        // The path lists the directories being removed around this one, not those already
        // finished, so meeting a directory on two separate branches is no error. Meeting 5 inside
        // 6 inside 5 is, and without this test the recursion would not end.
        if (std::find(path->begin(), path->end(), node) != path->end()) {
            imsg_print(IMSG_KIND_TRACE, "**Directory version %d holds itself.\n", -1, int(node));
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        // The children are copied out before the first removal, since removing them changes the
        // set they come from.
        std::vector<kxa_sub_ver> subs;
        if (tbs_status_t st = kxa_db_get_sub_vers(vob, node, &subs); st != 0) {
            return st;
        }
        path->push_back(node);
        for (const kxa_sub_ver& sub : subs) {
            // remove_version resets its flag on entry, so each child gets its own and the results
            // are merged. If the outer pointer were passed down, a later child's 0 would erase an
            // earlier child's 1.
            int sub_changed = 0;
            if (tbs_status_t st = remove_version(vob, sub.node, sub.kind, node, sub.name, &sub_changed, path);
                st != 0) {
                return st;
            }
            *changed |= sub_changed;
        }
        path->pop_back();
        // Works only after the loop above: a directory record that still holds names makes this
        // call fail.
        if (tbs_status_t st = kxa_db_remove_one_ver(vob, node, parent, x); st != 0) {
            return st;
        }
        // Parent 0 marks the root directory of the VOB. The recorded root is set to 0 so that it
        // does not go on naming a deleted node.
        return parent == 0 ? kxa_db_add_vob_root_dir(kxa_dbid_of(vob), 0) : 0;
    }
    if (tbs_status_t st = kxa_db_remove_one_dir_ver_ent(x); st != 0) {
        return st;
    }
    // One remaining name in another scope is enough to leave the directory's state alone. An empty
    // list counts as default-only, because all_of is true when there is nothing to test.
    const bool default_only =
        std::all_of(others.begin(), others.end(), [](const tbs_oid_t& scope) { return kxa_db_is_def_scope(&scope); });
    if (!default_only) {
        return 0;
    }
    // Still reachable, but only through names no load rule keeps: what it
    // holds must be fetched again before use.
    *changed = 1;
    // Each step runs if those before it succeeded, and the first failure is what is returned. The
    // parent is to be read again too, because it has just lost a name.
    tbs_status_t st = kxa_db_ver_set_stale(kxa_dbid_of(vob), node, 1);
    if (st == 0) {
        st = kxa_db_ver_set_readdir_done_only(parent, vob, 0);
    }
    if (st == 0) {
        st = kxa_db_ver_set_readdir_done_only(node, vob, 0);
    }
    if (st == 0) {
        st = kxa_db_mark_sub_ver_stale(vob, node, 1);
    }
    // The walk marks what it finds below its start node, which is why node itself was marked
    // separately above.
    return st != 0 ? st : mark_tree_stale(vob, node);
}

// Picks the removal that fits the kind. Links and versions other than directories hold nothing
// below them, so *changed stays 0 for them; a kind that is neither a version nor a link is refused
// before a record is touched.
tbs_status_t remove_version(DB_ADDR vob, uint32_t node, vob_mtype_t kind, uint32_t parent, DB_ADDR x, int* changed,
                            std::vector<uint32_t>* path) {
    *changed = 0;
    if (kind == VOB_MTYPE_DIR_VERSION) {
        return remove_dir_version(vob, node, parent, x, changed, path);
    }
    if (kxa_vns_is_ver(kind)) {
        return kxa_db_remove_one_ver(vob, node, parent, x);
    }
    if (kind == VOB_MTYPE_SLINK) {
        return kxa_db_remove_one_slink(vob, node, parent, x);
    }
    return TBS_ST_VIEW_UNKNOWN_ERR;
}

// Removes one name of the version or link at owner (its names in set): x,
// else its first name in parent, else none. When that leaves it no name,
// the record at owner is deleted (*deleted). An object that keeps a name
// stays.
tbs_status_t drop_name(DB_ADDR owner, int set, uint32_t parent, DB_ADDR x, bool* deleted, const char* label) {
    *deleted = false;
    long n = 0;
    if (tbs_status_t st = count_members(owner, set, &n, label); st != 0) {
        return st;
    }
    // n was counted before the removal. With x given, n = 2 leaves one name and keeps the owner,
    // while n = 1 deletes it. With x and parent both 0 nothing is removed, so one name is enough
    // to keep the owner, and n = 0 deletes it.
    bool keep = n >= 2;
    tbs_status_t st = 0;
    if (x != 0) {
        st = kxa_db_remove_one_dir_ver_ent(x);
    } else if (parent == 0) {
        keep = keep || n >= 1;
    } else {
        std::vector<DB_ADDR> names;
        st = members_of(owner, set, &names, label);
        for (size_t i = 0; st == 0 && i < names.size(); ++i) {
            uint32_t name_parent = 0;
            st = crset(names[i], label);
            if (st == 0) {
                st = check(d_crread(DIR_VER_ENT_PARENT, &name_parent, &view_db_task, CURR_DB), "D_CRREAD", label);
            }
            // One name goes per call. A second hard link in the same parent stays and, having been
            // counted in n, keeps the owner.
            if (st == 0 && name_parent == parent) {
                st = kxa_db_remove_one_dir_ver_ent(names[i]);
                break;
            }
        }
    }
    if (st != 0 || keep) {
        return st;
    }
    // Counting and removing names moves the current record, and disdel deletes whatever is
    // current, so the position goes back to the owner first.
    if ((st = crset(owner, label)) == 0 && (st = disdel(label)) == 0) {
        *deleted = true;
    }
    return st;
}

// Deletes the VNS_DB_OBJ of node.
tbs_status_t delete_object(DB_ADDR vob, uint32_t node, const char* label) {
    // Last step of a removal, run after the version or link record of the node has been deleted.
    DB_ADDR obj = 0;
    if (tbs_status_t st = find_object(vob, node, &obj, nullptr); st != 0) {
        return st;
    }
    tbs_status_t st = crset(obj, label);
    return st != 0 ? st : disdel(label);
}

}  // namespace

// Decides what a create call has to do; the lookup by name comes first, then those by object and
// element. What out->addr points to depends on the flags: a name record with evil_twin,
// same_object or other_version, but the version or link record itself with object_exists. With no
// flag set, the object is to be made and given its first name. Callers must test the flags before
// reading the address.
tbs_status_t kxa_db_obj_creation_check(const tbs_oid_t* elem_oid, DB_ADDR vob, const tbs_oid_t* obj_oid,
                                       uint32_t parent, vob_mtype_t kind, const char* name, kxa_creation_check* out) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_obj_creation_check");
    *out = kxa_creation_check{};
    if (!kxa_vns_is_ver(kind) && kind != VOB_MTYPE_SLINK) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    if (name != nullptr) {
        int found = 0;
        DB_ADDR x = 0;
        if (tbs_status_t st = kxa_db_dir_ver_ent_lookup_name(parent, name, vob, &found, &x); st != 0) {
            return st;
        }
        if (found) {
            return check_name(elem_oid, vob, obj_oid, kind, x, out);
        }
    }
    uint32_t obj_node = 0;
    tbs_status_t st = kxa_db_vns_obj_lookup(obj_oid, vob, &obj_node, nullptr);
    // TBS_ST_NOT_FOUND is an answer here: the object is new to this VOB. Other failures end the
    // check.
    if (st != 0 && st != TBS_ST_NOT_FOUND) {
        return st;
    }
    const bool obj_known = st == 0;
    int found = 0;
    if (kind == VOB_MTYPE_SLINK) {
        if (!obj_known) {
            return 0;
        }
        // The link is known, though not under this name, so the caller gives it one more name and
        // makes no second link.
        out->object_exists = 1;
        return kxa_db_slink_lookup(vob, obj_node, &found, &out->addr);
    }
    uint32_t elem_node = 0;
    st = elem_oid != nullptr ? kxa_db_vns_obj_lookup(elem_oid, vob, &elem_node, nullptr) : TBS_ST_NOT_FOUND;
    if (st == TBS_ST_NOT_FOUND) {
        return 0;  // element unknown: nothing exists
    }
    if (st != 0) {
        return st;
    }
    if (obj_known) {
        // Below a parent, a known version just needs another name. The root is looked up without a
        // name, so a known root version is reported as already entered, with its first name as the
        // one to confirm.
        if (parent != 0) {
            out->object_exists = 1;
            return kxa_db_ver_lookup(vob, obj_node, &found, &out->addr);
        }
        out->same_element = out->same_object = 1;
        return first_name_of(vob, obj_node, &out->addr);
    }
    // Below a parent, another version of the element under some other name is left alone, and the
    // new version gets a name of its own. For the root the search goes on, because without a name
    // check_name had no chance to find the version it replaces.
    if (parent != 0) {
        return 0;
    }
    uint32_t ver_node = 0;
    if (kxa_db_elem_get_ver(kxa_dbid_of(vob), elem_node, &ver_node) != 0) {
        return 0;
    }
    out->other_version = 1;
    return first_name_of(vob, ver_node, &out->addr);
}

// Takes away a name that stands in the way, along with its object if that has no other name. VOB,
// node and kind come from the name's record, since the creation check hands over just an address.
// Whether something was marked for reading again is not passed on.
tbs_status_t kxa_db_handle_evil_twins(uint32_t parent, DB_ADDR name_addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_handle_evil_twins");
    dir_ver_ent rec{};
    if (tbs_status_t st = read_at(name_addr, &rec, "HANDLE_EVIL_TWINS"); st != 0) {
        return st;
    }
    int changed = 0;
    return kxa_db_remove_version(rec.dir_ver_ent_vob_dba, rec.dir_ver_ent_node_id, vob_mtype_t(rec.dir_ver_ent_mtype),
                                 parent, name_addr, &changed);
}

// Makes or confirms the root directory version of a VOB, entered with parent 0 and a null name.
// That is why the creation check is called directly here: without a name it reports no evil twin.
// *node stays 0 until the last step, recording the root, has succeeded.
tbs_status_t kxa_db_create_root_dir(uint32_t vob_dbid, const tbs_oid_t* ver_oid, const tbs_oid_t* elem_oid,
                                    const tbs_timeval_t* time, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope,
                                    uint32_t gn, int scope_op, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_root_dir");
    *node = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    kxa_creation_check found;
    if (tbs_status_t st = kxa_db_obj_creation_check(elem_oid, vob, ver_oid, 0, VOB_MTYPE_DIR_VERSION, nullptr, &found);
        st != 0) {
        return st;
    }
    uint32_t id = 0;
    if (found.same_element && found.same_object) {
        if (tbs_status_t st = confirm_version(vob_dbid, vob, found.addr, VOB_MTYPE_DIR_VERSION, scope, gn, scope_op,
                                              true, &id, nullptr);
            st != 0) {
            return st;
        }
    } else {
        if (tbs_status_t st =
                new_version(vob, ver_oid, elem_oid, VOB_MTYPE_DIR_VERSION, time, fstat, 0, scope, scope_op, &id);
            st != 0) {
            return st;
        }
        tbs_status_t st = 0;
        if (found.other_version) {
            st = take_over(vob, id, found.addr, VOB_MTYPE_DIR_VERSION, scope, gn, scope_op);
        } else {
            int created = 0;
            st =
                kxa_db_create_dir_ver_ent_rec(scope, vob, id, 0, VOB_MTYPE_DIR_VERSION, gn, nullptr, &created, nullptr);
        }
        if (st != 0) {
            return st;
        }
    }
    // Recorded on the path of an existing root too: a root cleared by an
    // earlier removal would otherwise never be recorded again.
    if (tbs_status_t st = kxa_db_add_vob_root_dir(vob_dbid, id); st != 0) {
        return st;
    }
    *node = id;
    return 0;
}

// Enters a version under name in parent. The outcomes are tested in a fixed order: the name
// already enters this version and is confirmed; the version exists and gets another name; or it is
// made, and takes over the name from another version or gets a new one. time and fstat count in
// the last case alone, so a known version keeps what was stored for it.
tbs_status_t kxa_db_create_vns_ver(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* ver_oid,
                                   const tbs_oid_t* elem_oid, vob_mtype_t kind, const tbs_timeval_t* time,
                                   const char* name, const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn,
                                   int scope_op, uint32_t* node, tbs_oid_t* other) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_vns_ver");
    *node = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    if (other != nullptr) {
        *other = TBS_OID_NULL;
    }
    // Tested before the twin removal, so a name that is too long changes nothing. The limit counts
    // the closing zero: KESTO_NAME_MAX bytes pass, one more is refused.
    if (name != nullptr && std::strlen(name) >= KXA_VNS_NAME_MAX) {
        return TBS_ST_ENAMETOOLONG;
    }
    kxa_creation_check found;
    if (tbs_status_t st = check_without_twins(elem_oid, vob, ver_oid, parent, kind, name, &found); st != 0) {
        return st;
    }
    if (found.same_element && found.same_object) {
        return confirm_version(vob_dbid, vob, found.addr, kind, scope, gn, scope_op, false, node, other);
    }
    int created = 0;
    if (found.object_exists) {
        // With object_exists the address is that of a version record, not of a name, and the node
        // id is read from it.
        vns_db_ver ver{};
        if (tbs_status_t st = read_at(found.addr, &ver, "VNS_DB_VER"); st != 0) {
            return st;
        }
        if (tbs_status_t st =
                kxa_db_create_dir_ver_ent_rec(scope, vob, ver.ver_node_id, parent, kind, gn, name, &created, other);
            st != 0) {
            return st;
        }
        *node = ver.ver_node_id;
        return 0;
    }
    uint32_t id = 0;
    if (tbs_status_t st = new_version(vob, ver_oid, elem_oid, kind, time, fstat, parent, scope, scope_op, &id);
        st != 0) {
        return st;
    }
    // take_over needs no name, because it reuses the record found under that name. It is not given
    // other either, which keeps the TBS_OID_NULL set at the start.
    const tbs_status_t st =
        found.other_version ? take_over(vob, id, found.addr, kind, scope, gn, scope_op)
                            : kxa_db_create_dir_ver_ent_rec(scope, vob, id, parent, kind, gn, name, &created, other);
    if (st != 0) {
        return st;
    }
    *node = id;
    return 0;
}

// Goes through the same cases as kxa_db_create_vns_ver. A link has no element, so null is passed
// for it, and it has no stale mark or read state, so confirming comes down to the scope and the
// valid flag. A null target is stored as an empty text.
tbs_status_t kxa_db_create_vns_slink(uint32_t vob_dbid, uint32_t parent, const tbs_oid_t* link_oid,
                                     const tbs_timeval_t* time, const char* name, const char* target,
                                     const tbs_fstat_db_s* fstat, const tbs_oid_t* scope, uint32_t gn, uint32_t* node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_vns_slink");
    *node = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    const size_t target_len = target != nullptr ? std::strlen(target) : 0;
    // Both limits are tested before a twin is removed or a record written. slink_text_len holds 16
    // bits, so KXA_VNS_TARGET_MAX must not exceed 65536, which lets through at most 65535 bytes.
    if ((name != nullptr && std::strlen(name) >= KXA_VNS_NAME_MAX) || target_len >= KXA_VNS_TARGET_MAX) {
        return TBS_ST_ENAMETOOLONG;
    }
    kxa_creation_check found;
    if (tbs_status_t st = check_without_twins(nullptr, vob, link_oid, parent, VOB_MTYPE_SLINK, name, &found); st != 0) {
        return st;
    }
    int created = 0;
    if (found.same_element && found.same_object) {
        int changed = 0, moved = 0;
        if (tbs_status_t st = kxa_db_dir_ver_ent_update_scope(found.addr, gn, scope, &changed, &moved, nullptr);
            st != 0) {
            return st;
        }
        return set_name_valid(found.addr, false, node);
    }
    if (found.object_exists) {
        vns_slink link{};
        if (tbs_status_t st = read_at(found.addr, &link, "VNS_SLINK"); st != 0) {
            return st;
        }
        if (tbs_status_t st = kxa_db_create_dir_ver_ent_rec(scope, vob, link.slink_node_id, parent, VOB_MTYPE_SLINK, gn,
                                                            name, &created, nullptr);
            st != 0) {
            return st;
        }
        *node = link.slink_node_id;
        return 0;
    }

    // The caller's attributes are const, so a copy is changed. Type, mode and link count are fixed
    // for a symbolic link whatever the caller sent; the fields not set here are kept.
    tbs_fstat_db_s link_fstat = *fstat;
    link_fstat.type = TBS_FTYPE_LNK;
    link_fstat.mode = 0777;
    link_fstat.nlink = 1;
    link_fstat.spare = 0;
    uint32_t id = 0;
    if (tbs_status_t st = kxa_db_create_vns_obj(link_oid, &link_fstat, vob, VOB_MTYPE_SLINK, &id); st != 0) {
        return st;
    }
    vns_slink link{};
    link.slink_vob_dba = vob;
    link.slink_node_id = id;
    link.slink_time_sec = uint32_t(time->tv_sec);
    link.slink_time_usec = uint32_t(time->tv_usec);
    link.slink_text_len = uint16_t(target_len);
    // The start of the target stays in the record and the rest goes to a separate byte store. If
    // SLINK_TEXT_INLINE were 64, a target of 100 bytes would keep 64 here and put 36 there; one of
    // 64 or fewer needs no store, and its address stays 0.
    const size_t inline_part = std::min(target_len, size_t(SLINK_TEXT_INLINE));
    if (inline_part != 0) {
        std::memcpy(link.slink_text, target, inline_part);
    }
    if (tbs_status_t st = check(d_fillnew(VNS_SLINK, &link, &view_db_task, CURR_DB), "D_FILLNEW", "VNS_SLINK");
        st != 0) {
        return st;
    }
    if (target_len > inline_part) {
        DB_ADDR addr = 0, head = 0;
        // The record just filled is current, and its address is needed as the owner of the bytes.
        // crwrite takes no address, so the link must be current again when the head is stored in
        // it.
        tbs_status_t st = crget(&addr, "VNS_SLINK");
        if (st == 0) {
            st = kxa_db_bytes_create(addr, target + inline_part, target_len - inline_part, &head);
        }
        if (st == 0) {
            st = crwrite(SLINK_TEXT_BYTES_DBA, &head, "VNS_SLINK");
        }
        if (st != 0) {
            return st;
        }
    }
    if (found.other_version) {
        uint32_t old_node = 0;
        int moved = 0;
        if (tbs_status_t st = kxa_db_dir_ver_ent_move(vob, id, found.addr, gn, scope, &old_node, &moved); st != 0) {
            return st;
        }
        // Zero for parent and name drops no further name, so the older link is deleted if the
        // moved name was its last.
        kxa_db_remove_one_slink(vob, old_node, 0, 0);
    } else if (tbs_status_t st =
                   kxa_db_create_dir_ver_ent_rec(scope, vob, id, parent, VOB_MTYPE_SLINK, gn, name, &created, nullptr);
               st != 0) {
        return st;
    }
    *node = id;
    return 0;
}

// Starts the recursion with an empty path, so cycles are looked for within one call. For a
// directory version name_addr must be the address of one of its names, because the number of names
// is found through it.
tbs_status_t kxa_db_remove_version(DB_ADDR vob, uint32_t node, vob_mtype_t kind, uint32_t parent, DB_ADDR name_addr,
                                   int* changed) {
    std::vector<uint32_t> path;
    return remove_version(vob, node, kind, parent, name_addr, changed, &path);
}

// Drops one name of a version and, once it has none, deletes its records: the version, then the
// directory record if there is one, then the object. It does not descend, so a directory version
// has to be emptied first. With parent and name_addr both 0 it deletes just a version that has no
// name left.
tbs_status_t kxa_db_remove_one_ver(DB_ADDR vob, uint32_t node, uint32_t parent, DB_ADDR name_addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_remove_one_ver");
    DB_ADDR addr = 0;
    vns_db_ver ver{};
    if (tbs_status_t st = read_node(kxa_db_ver_lookup, vob, node, &addr, &ver, "VER_ONE_DEL"); st != 0) {
        return st;
    }
    int found = 0;
    DB_ADDR dir = 0;
    const bool is_dir = ver.ver_mtype == uint32_t(VOB_MTYPE_DIR_VERSION);
    if (is_dir) {
        if (tbs_status_t st = kxa_db_dir_ver_lookup(vob, node, &found, &dir); st != 0) {
            return st;
        }
        long held = 0;
        if (found) {
            if (tbs_status_t st = count_members(dir, DIR_VER_ENT_SET, &held, "DIR_ONE_DEL"); st != 0) {
                return st;
            }
        }
        // Refused before the version loses a name, because deleting a directory record that still
        // holds names would leave them without their directory. The number held goes into the
        // error.
        if (held != 0) {
            return kxa_engine_err("D_MEMBERS", "DIR_ONE_DEL", int(held));
        }
    }
    bool deleted = false;
    tbs_status_t st = drop_name(addr, VER_NAME_SET, parent, name_addr, &deleted, "VER_ONE_DEL_2");
    if (st != 0 || !deleted) {
        return st;
    }
    // dir is still 0 when no directory record was found, and then there is nothing to delete here.
    if (is_dir && dir != 0) {
        if ((st = crset(dir, "VER_ONE_DEL_2")) != 0 || (st = disdel("VER_ONE_DEL_2")) != 0) {
            return st;
        }
    }
    return delete_object(vob, node, "VER_ONE_DEL_2");
}

// Counterpart of kxa_db_remove_one_ver for symbolic links. A link that keeps another name keeps
// its text and its object as well.
tbs_status_t kxa_db_remove_one_slink(DB_ADDR vob, uint32_t node, uint32_t parent, DB_ADDR name_addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_remove_one_slink");
    DB_ADDR addr = 0;
    vns_slink link{};
    tbs_status_t st = read_node(kxa_db_slink_lookup, vob, node, &addr, &link, "SLINK_ONE_DEL");
    bool deleted = false;
    if (st == 0) {
        st = drop_name(addr, SLINK_NAME_SET, parent, name_addr, &deleted, "SLINK_ONE_DEL_2");
    }
    if (st != 0 || !deleted) {
        return st;
    }
    // link was read before its record was deleted, so the address of the remaining text is still
    // known. A target that fitted in the record has address 0 here, and the call is made all the
    // same.
    if ((st = kxa_db_bytes_delete(link.slink_text_bytes_dba)) != 0) {
        return st;
    }
    return delete_object(vob, node, "SLINK_ONE_DEL_3");
}

// Deletes a name record and the bytes of the name stored outside it. The record is read first for
// two reasons: that makes it current for disdel, and it saves the address of the bytes, which is
// lost with the record. The object it entered is left alone, even if this was its last name.
tbs_status_t kxa_db_remove_one_dir_ver_ent(DB_ADDR name_addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_remove_one_dir_ver_ent");
    dir_ver_ent rec{};
    tbs_status_t st = read_at(name_addr, &rec, "REMOVE_DIR_ENT");
    if (st == 0) {
        st = disdel("REMOVE_DIR_ENT");
    }
    return st != 0 ? st : kxa_db_bytes_delete(rec.dir_ver_ent_bytes_dba);
}

// Removes from directory version node the names whose valid flag is 0, along with objects that
// lose their last name. Of three names with flags 1, 0 and 0, the first stays, two are removed and
// *changed is 1; with 1, 1 and 1 nothing happens and it stays 0.
tbs_status_t kxa_db_remove_not_validated_sub_vers(DB_ADDR vob, uint32_t node, int* changed) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_remove_not_validated_sub_vers");
    *changed = 0;
    std::vector<DB_ADDR> names, invalid;
    if (tbs_status_t st = dir_names(vob, node, &names, "CHECK_VALIDATE"); st != 0) {
        return st;
    }
    for (DB_ADDR at : names) {
        uint32_t valid = 0;
        tbs_status_t st = crset(at, "CHECK_VALIDATE");
        if (st == 0) {
            st = check(d_crread(DIR_VER_ENT_VALID, &valid, &view_db_task, CURR_DB), "D_CRREAD", "CHECK_VALIDATE");
        }
        if (st != 0) {
            return st;
        }
        if (valid == 0) {
            invalid.push_back(at);
        }
    }
    // A second pass, so that no name is deleted while the flags are still being read.
    for (DB_ADDR at : invalid) {
        dir_ver_ent rec{};
        if (tbs_status_t st = read_at(at, &rec, "CHECK_VALIDATE"); st != 0) {
            return st;
        }
        int stale_marked = 0;
        if (tbs_status_t st = kxa_db_remove_version(vob, rec.dir_ver_ent_node_id, vob_mtype_t(rec.dir_ver_ent_mtype),
                                                    node, at, &stale_marked);
            st != 0) {
            return st;
        }
        // A name is gone: what the name space cached of the directory is out
        // of date, whatever else the removal did.
        *changed = 1;
    }
    return 0;
}

// Removes the object of node through its first name. Other names keep it in being, so for an
// object with two names one call removes one of them.
tbs_status_t kxa_db_delete_vns_ver(uint32_t vob_dbid, uint32_t node) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_delete_vns_ver");
    kxa_db_trans_write_check();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    vob_mtype_t kind = 0;
    if (tbs_status_t st = find_object(vob, node, nullptr, &kind); st != 0) {
        return st;
    }
    // An element has no name of its own to remove, so it is answered like an unknown node, before
    // the name lookup.
    if (kxa_vns_is_elem(kind)) {
        return TBS_ST_NOT_FOUND;
    }
    // Through the object's first name: a directory version is removed
    // through a name (which tells how many it has), and for the others it
    // is the name its parent would find.
    uint32_t parent = 0;
    DB_ADDR name = 0;
    if (tbs_status_t st = kxa_db_ver_get_parent(vob_dbid, node, &parent, nullptr, &name); st != 0) {
        return st;
    }
    int changed = 0;
    // If the last name of a directory version has parent 0, this also clears the recorded root of
    // the VOB. The changed flag ends here, as the caller gets just the status.
    return kxa_db_remove_version(vob, node, kind, parent, name, &changed);
}
