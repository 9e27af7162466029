/*
 * Keeps the names held in directory versions. A name is a DIR_VER_ENT record that can belong to
 * three engine sets: that of its parent DIR_VER, that of the version or slink it names, and that
 * of its scope; a change of node, parent or scope has to alter both the record's fields and the
 * matching membership. The valid flag of a name and the readdir-done flag of its directory record
 * how far the stored contents can be relied on, and a lookup answers KXA_ST_STALE for a name not
 * valid. Many steps act on the engine's current record, so code that has visited other records
 * returns to its own by address.
 */
#include "lib/kxadb/kxa_db_dir_ver.h"

#include <algorithm>
#include <cstring>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/kxadb/kxa_db_bytes.h"
#include "lib/kxadb/kxa_db_named.h"
#include "lib/kxadb/kxa_db_scope.h"
#include "lib/kxadb/kxa_db_ver.h"
#include "lib/kxadb/kxa_db_vns_int.h"
#include "lib/ks/msg/imsg.h"

using namespace kxa_vns;

namespace {

// A null scope argument, or the nil oid, names the default scope.
const tbs_oid_t* scope_or_default(const tbs_oid_t* scope) {
    // The argument comes back as the same pointer unless the default scope replaces it, so a
    // caller can tell by comparing pointers that the default was taken.
    return scope == nullptr || tbs_oid_eq(scope, &TBS_OID_NULL) ? &KXA_DEF_SCOPE_OID : scope;
}

// At most the inline part of a name, for the trace lines.
int shown(const dir_ver_ent& rec) { return int(std::min<size_t>(rec.dir_ver_ent_name_len, DIR_VER_ENT_NAME_INLINE)); }

// The DIR_VER of directory version node: its address, and the record when
// rec is given; 1002 when there is none.
tbs_status_t dir_ver_of(DB_ADDR vob, uint32_t node, DB_ADDR* addr, dir_ver* rec, const char* label) {
    return read_node(kxa_db_dir_ver_lookup, vob, node, addr, rec, label);
}

// Whether the name record rec (the current record, at addr) holds the len
// bytes of name: its length, inline part and chain.
tbs_status_t name_matches(const dir_ver_ent& rec, const char* name, size_t len, bool* match) {
    *match = false;
    // Equal lengths are required first: both names then split at the same point, and the inline
    // and chain comparisons below cover the same bytes of each.
    if (rec.dir_ver_ent_name_len != len) {
        return 0;
    }
    const size_t inline_part = std::min(len, size_t(DIR_VER_ENT_NAME_INLINE));
    if (std::memcmp(rec.dir_ver_ent_name, name, inline_part) != 0) {
        return 0;
    }
    // A chain is compared only after the length and inline part agree, which spares the extra
    // record reads for most names that merely share a hash.
    if (len > inline_part) {
        int cmp = 0;
        if (tbs_status_t st = kxa_db_bytes_cmp(rec.dir_ver_ent_bytes_dba, name + inline_part, len - inline_part, &cmp);
            st != 0) {
            return st;
        }
        if (cmp != 0) {
            return 0;
        }
    }
    *match = true;
    return 0;
}

// The name in directory version parent among the records of its key (same
// VOB, parent and hash; names are told apart whole): *found, its address
// and record.
tbs_status_t find_name(DB_ADDR vob, uint32_t parent, const char* name, int* found, DB_ADDR* addr, dir_ver_ent* rec,
                       const char* label) {
    *found = 0;
    // The name must not be null here, since its length and hash are taken directly. On a miss rec
    // may hold another name's record, so *found has to be tested before rec is used.
    const size_t len = std::strlen(name);
    const name_key key{vob, parent, kxa_db_hash_name(name)};
    int rc = d_keyfind(DIR_VER_ENT_NAME_KEY, &key, &view_db_task, CURR_DB);
    for (; rc == DB_OKAY; rc = d_keynext(DIR_VER_ENT_NAME_KEY, &view_db_task, CURR_DB)) {
        if (tbs_status_t st = recread(rec, label); st != 0) {
            return st;
        }
        // Walking the key goes on past the wanted value, so the first record with another VOB,
        // parent or hash ends the search. With hashes 7, 7, 9 under one parent, a search for 7
        // compares two names and stops at the third as a plain miss.
        if (rec->dir_ver_ent_vob_dba != vob || rec->dir_ver_ent_parent != parent || rec->dir_ver_ent_hash != key.hash) {
            return 0;
        }
        DB_ADDR at = 0;
        if (tbs_status_t st = crget(&at, label); st != 0) {
            return st;
        }
        bool match = false;
        if (tbs_status_t st = name_matches(*rec, name, len, &match); st != 0) {
            return st;
        }
        if (match) {
            *found = 1;
            *addr = at;
            // The match is made current again by its address, whatever the chain comparison did to
            // the engine's currency.
            return crset(at, label);
        }
    }
    // Reaching the end of the index is a normal miss with status 0 and *found 0; other engine
    // codes are failures.
    return rc == DB_NOT_FOUND ? 0 : kxa_engine_err("D_KEYFIND/KEYNEXT", label, rc);
}

}  // namespace

// Adds the DIR_VER of a node that has none. An existing record keeps its parent and readdir-done
// flag; *created tells whether a record was added, not whether one was changed.
tbs_status_t kxa_db_create_dir_ver_rec(DB_ADDR vob, uint32_t node, uint32_t parent, int scope_op, int outside_default,
                                       int* created) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_dir_ver_rec");
    *created = 0;
    int found = 0;
    DB_ADDR addr = 0;
    if (tbs_status_t st = kxa_db_dir_ver_lookup(vob, node, &found, &addr); st != 0) {
        return st;
    }
    // A new record gets saved 3 for a load or an update outside the default scope, else 0. An
    // existing record is set to 3 for a load alone: an update outside the default scope leaves its
    // saved value as it was.
    const bool scoped = outside_default && (scope_op == KXA_SCOPE_OP_LOAD || scope_op == KXA_SCOPE_OP_UPDATE);
    if (!found) {
        // The values go in by position, so this line depends on the field order of dir_ver and
        // must change with it.
        dir_ver rec{vob, node, parent, 3, 0, uint16_t(scoped ? 3 : 0)};
        trace.print(4, "setting dir_ent dbid %d rddir_done=%d saved=%d", int(node), 0, int(rec.dir_ver_saved));
        if (tbs_status_t st = check(d_fillnew(DIR_VER, &rec, &view_db_task, CURR_DB), "D_FILLNEW", "DIR_VER");
            st != 0) {
            return st;
        }
        *created = 1;
        return 0;
    }
    if (!outside_default || scope_op != KXA_SCOPE_OP_LOAD) {
        return 0;
    }
    dir_ver rec{};
    if (tbs_status_t st = read_at(addr, &rec, "DIR_VER"); st != 0) {
        return st;
    }
    rec.dir_ver_saved = 3;
    trace.print(4, "setting dir_ent dbid %d rddir_done=%d saved=%d", int(node), int(rec.dir_ver_rddir_done),
                int(rec.dir_ver_saved));
    return recwrite(&rec, "DIR_VER");
}

// Stores the name record first, then joins it step by step to its chain, its parent directory, the
// object it names and its scope. A failure on the way returns at once and leaves the earlier steps
// done, so the caller must not keep the transaction's work after an error.
tbs_status_t kxa_db_create_dir_ver_ent_rec(const tbs_oid_t* scope, DB_ADDR vob, uint32_t node, uint32_t parent,
                                           vob_mtype_t kind, uint32_t gn, const char* name, int* created,
                                           tbs_oid_t* other) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_create_dir_ver_ent_rec");
    *created = 0;
    const tbs_oid_t* scope_oid = scope_or_default(scope);
    DB_ADDR scope_addr = 0;
    // The pointers differ when a null or nil scope was replaced by the default one; the caller's
    // gn then gives way to that of the default scope. A caller that passes the default scope's own
    // oid keeps the gn it gave.
    if (scope_oid != scope) {
        if (tbs_status_t st = kxa_db_get_def_scope_gn(&gn); st != 0) {
            return st;
        }
    }
    // The scope is looked up before anything is stored, so an unknown scope leaves no name record
    // behind. Its address is kept for the connect near the end.
    if (kxa_db_lookup_lr_scope_oid(scope_oid, &scope_addr) != 0) {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    const size_t len = name != nullptr ? std::strlen(name) : 0;
    // The length is stored in 16 bits: 65535 still fits, while 65536 would be cut to 0 and make
    // the record look nameless.
    if (len > UINT16_MAX) {
        return TBS_ST_ENAMETOOLONG;
    }
    dir_ver_ent rec{};
    rec.dir_ver_ent_vob_dba = vob;
    rec.dir_ver_ent_node_id = node;
    rec.dir_ver_ent_parent = parent;
    rec.dir_ver_ent_scope = *scope_oid;
    // A null name is stored with hash 0 and length 0, and gets no chain.
    rec.dir_ver_ent_hash = name != nullptr ? kxa_db_hash_name(name) : 0;
    rec.dir_ver_ent_mtype = uint32_t(kind);
    rec.dir_ver_ent_valid = 1;
    rec.dir_ver_ent_gn = gn;
    rec.dir_ver_ent_name_len = uint16_t(len);
    // The name is split here: a name 10 bytes longer than DIR_VER_ENT_NAME_INLINE fills the inline
    // part and leaves its last 10 bytes for the chain. Readers and comparisons must split it at
    // the same point.
    const size_t inline_part = std::min(len, size_t(DIR_VER_ENT_NAME_INLINE));
    if (inline_part != 0) {
        std::memcpy(rec.dir_ver_ent_name, name, inline_part);
    }
    trace.print(4, "setting dir_ver_ent dbid %d name '%s' valid=%d", int(node), name != nullptr ? name : "", 1);

    if (tbs_status_t st = check(d_fillnew(DIR_VER_ENT, &rec, &view_db_task, CURR_DB), "D_FILLNEW", "DIR_VER_ENT");
        st != 0) {
        return st;
    }
    // The new record's address is taken while it is still current; the later connects need it
    // after the lookups have made other records current.
    DB_ADDR addr = 0;
    if (tbs_status_t st = crget(&addr, "DIR_VER_ENT"); st != 0) {
        return st;
    }
    if (len > inline_part) {
        DB_ADDR head = 0;
        if (tbs_status_t st = kxa_db_bytes_create(addr, name + inline_part, len - inline_part, &head); st != 0) {
            return st;
        }
        // The head of the chain goes into the current record, so the name has to be current when
        // kxa_db_bytes_create returns.
        if (tbs_status_t st = crwrite(DIR_VER_ENT_BYTES_DBA, &head, "DIR_VER_ENT"); st != 0) {
            return st;
        }
    }
    // A name with parent 0 joins no directory's set. For another parent the DIR_VER must exist
    // already, or the key search fails and the call with it.
    if (parent != 0) {
        const node_key key{vob, parent};
        if (tbs_status_t st = check(d_keyfind(DIR_VER_KEY, &key, &view_db_task, CURR_DB), "D_KEYFIND", "DIR_VER_ENT_2");
            st != 0) {
            return st;
        }
        DB_ADDR dir = 0;
        tbs_status_t st = crget(&dir, "DIR_VER_ENT_2");
        if (st == 0) {
            st = connect_to(dir, DIR_VER_ENT_SET, addr, "DIR_VER_ENT_2");
        }
        if (st != 0) {
            return st;
        }
    }
    int found = 0;
    DB_ADDR object = 0;
    // Kinds other than VOB_MTYPE_SLINK are looked up as versions, directory versions included. The
    // same test picks the set to join below, so lookup and set must stay in step.
    const tbs_status_t looked = kind == VOB_MTYPE_SLINK ? kxa_db_slink_lookup(vob, node, &found, &object)
                                                        : kxa_db_ver_lookup(vob, node, &found, &object);
    // *created becomes 1 although the call fails, because the name record is already stored; at
    // this point it belongs to neither an object's nor a scope's set. The status of the lookup
    // itself is not passed on.
    if (looked != 0 || !found) {
        *created = 1;
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    if (tbs_status_t st =
            connect_to(object, kind == VOB_MTYPE_SLINK ? SLINK_NAME_SET : VER_NAME_SET, addr, "DIR_VER_ENT_3");
        st != 0) {
        return st;
    }
    if (tbs_status_t st = connect_to(scope_addr, SCOPE_NAME_SET, addr, "DIR_VER_ENT_3"); st != 0) {
        return st;
    }
    // This has to follow the connect to the version, because the names are counted from the
    // version's set. With one earlier name in another scope the count is 2 and that scope is
    // returned; before the connect it would be 1 and nothing would be found.
    if (kind == VOB_MTYPE_DIR_VERSION && other != nullptr) {
        long count = 0;
        if (tbs_status_t st = kxa_db_ver_has_hardlink(addr, other, nullptr, &count); st != 0) {
            return st;
        }
    }
    *created = 1;
    return 0;
}

// Finds a name by the node it stands for. A node with several names yields just the one the key
// search lands on. A node without a name gives status 0 with *found 0, so callers must test *found
// as well as the status; on success the record is current.
tbs_status_t kxa_db_dir_ver_ent_lookup(DB_ADDR vob, uint32_t node, int* found, DB_ADDR* addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_ent_lookup");
    *found = 0;
    *addr = 0;
    const node_key key{vob, node};
    const int rc = d_keyfind(DIR_VER_ENT_NODE_KEY, &key, &view_db_task, CURR_DB);
    if (rc == DB_NOT_FOUND) {
        return 0;
    }
    if (rc != DB_OKAY) {
        return kxa_engine_err("D_KEYFIND", "DIR_VER_ENT", rc);
    }
    DB_ADDR at = 0;
    if (tbs_status_t st = crget(&at, "DIR_VER_ENT"); st != 0) {
        return st;
    }
    int rectype = 0;
    if (tbs_status_t st = check(d_crtype(&rectype, &view_db_task, CURR_DB), "D_CRTYPE", "DIR_VER_ENT"); st != 0) {
        return st;
    }
    // A record of another type under this key is answered with TBS_ST_NOT_FOUND, with *found and
    // *addr still 0.
    if (rectype != DIR_VER_ENT) {
        return TBS_ST_NOT_FOUND;
    }
    *found = 1;
    *addr = at;
    return 0;
}

tbs_status_t kxa_db_dir_ver_ent_lookup_name(uint32_t parent, const char* name, DB_ADDR vob, int* found, DB_ADDR* addr) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_ent_lookup_name");
    *found = 0;
    *addr = 0;
    if (name == nullptr) {
        // A null name is accepted for parent 0, where it finds nothing and gives status 0; inside
        // a real directory it is an invalid argument.
        return parent == 0 ? 0 : TBS_ST_EINVAL;
    }
    dir_ver_ent rec{};
    return find_name(vob, parent, name, found, addr, &rec, "DIR_VER_ENT_NAME_LOOKUP");
}

// Looks up a name for a caller that knows the VOB by dbid, and judges whether the answer is still
// current. kind, scope and gn may be null. On a miss *node and *kind are 0, while *scope and *gn
// stay as the caller left them.
tbs_status_t kxa_db_vns_ver_lookup_name(uint32_t vob_dbid, uint32_t parent, const char* name, uint32_t* node,
                                        vob_mtype_t* kind, tbs_oid_t* scope, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_vns_ver_lookup_name");
    trace.print(4, "looking up dbid %d name '%s'", int(parent), name);
    *node = 0;
    if (kind != nullptr) {
        *kind = 0;
    }
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    kxa_db_trans_read_check();
    int found = 0;
    DB_ADDR addr = 0;
    dir_ver_ent rec{};
    if (tbs_status_t st = find_name(vob, parent, name, &found, &addr, &rec, "D_KEYFIND/KEYNEXT"); st != 0) {
        return st;
    }
    if (!found) {
        return TBS_ST_NOT_FOUND;
    }
    *node = rec.dir_ver_ent_node_id;
    if (kind != nullptr) {
        *kind = vob_mtype_t(rec.dir_ver_ent_mtype);
    }
    if (scope != nullptr) {
        *scope = rec.dir_ver_ent_scope;
    }
    if (gn != nullptr) {
        *gn = rec.dir_ver_ent_gn;
    }
    // The outputs are filled before this test, so KXA_ST_STALE still comes with the node, kind,
    // scope and gn that were found.
    if (rec.dir_ver_ent_valid == 0) {
        trace.print(4, "found dir_ver_ent dbid %d not valid", int(rec.dir_ver_ent_node_id));
        return KXA_ST_STALE;
    }
    // For kinds that are not versions the name's own flag decides. A version has to pass two
    // tests: its name must be valid and the version itself must not be stale.
    if (!kxa_vns_is_ver(vob_mtype_t(rec.dir_ver_ent_mtype))) {
        return 0;
    }
    int stale = 0;
    if (tbs_status_t st = kxa_db_ver_get_stale(vob_dbid, rec.dir_ver_ent_node_id, &stale); st != 0) {
        return st;
    }
    if (stale) {
        trace.print(4, "found ver dbid %d stale", int(rec.dir_ver_ent_node_id));
        return KXA_ST_STALE;
    }
    return 0;
}

tbs_status_t kxa_db_get_dir_ver_ent_pname(const dir_ver_ent* rec, DB_ADDR addr, size_t size, char* buffer) {
    const size_t len = rec->dir_ver_ent_name_len;
    // The buffer needs room for the terminating zero: a name of 10 bytes needs a size of 11. When
    // it is too small nothing is written to it.
    if (size < len + 1) {
        return TBS_ST_ENAMETOOLONG;
    }
    const size_t inline_part = std::min(len, size_t(DIR_VER_ENT_NAME_INLINE));
    std::memcpy(buffer, rec->dir_ver_ent_name, inline_part);
    // The tail is read in directly behind the inline part, so the buffer holds the name in one
    // piece before the zero is put at its end.
    if (len > inline_part) {
        if (tbs_status_t st =
                kxa_db_bytes_read(rec->dir_ver_ent_bytes_dba, addr, buffer + inline_part, len - inline_part);
            st != 0) {
            return st;
        }
    }
    buffer[len] = '\0';
    return 0;
}

tbs_status_t kxa_db_dir_ver_ent_get_name(DB_ADDR vob, uint32_t node, size_t size, char* buffer) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_ent_get_name");
    DB_ADDR addr = 0;
    dir_ver_ent rec{};
    if (tbs_status_t st = read_node(kxa_db_dir_ver_ent_lookup, vob, node, &addr, &rec, "DIR_VER_ENT"); st != 0) {
        return st;
    }
    // With a null buffer the call just tells whether the node has a name: 0 when the record was
    // read, and size is not looked at.
    return buffer != nullptr ? kxa_db_get_dir_ver_ent_pname(&rec, addr, size, buffer) : 0;
}

// Moves the name to another scope's set and nothing more: the scope oid inside the record is left
// to the caller, which has to write it too or record and membership disagree.
tbs_status_t kxa_db_dir_ver_ent_reconn_scope(DB_ADDR name, const tbs_oid_t* scope) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_ent_reconn_scope");
    DB_ADDR scope_addr = 0;
    // The target is found before the old membership is given up, so an unknown scope leaves the
    // name where it was.
    if (tbs_status_t st = kxa_db_lookup_lr_scope_oid(scope_or_default(scope), &scope_addr); st != 0) {
        return st;
    }
    // The membership test and the removal act on the current record, and the scope lookup has just
    // run, so the name is made current again.
    if (tbs_status_t st = crset(name, "RECONN_SCOPE"); st != 0) {
        return st;
    }
    bool member = false;
    if (tbs_status_t st = is_member(SCOPE_NAME_SET, &member, "RECONN_SCOPE"); st != 0) {
        return st;
    }
    // A record can have one owner in a set, so it must leave the old scope before it joins the new
    // one. A name that is in no scope's set goes straight to the connect.
    if (member) {
        if (tbs_status_t st = leave(SCOPE_NAME_SET, "RECONN_SCOPE"); st != 0) {
            return st;
        }
    }
    return connect_to(scope_addr, SCOPE_NAME_SET, name, "RECONN_SCOPE");
}

// Makes an existing name stand for new_node. The kind is taken from the record, so the new node
// must be of the same kind as the old. The record is written before the new object is looked up; a
// result of TBS_ST_NOT_FOUND therefore leaves the changed record for the caller to abandon.
tbs_status_t kxa_db_dir_ver_ent_move(DB_ADDR vob, uint32_t new_node, DB_ADDR name, uint32_t gn, const tbs_oid_t* scope,
                                     uint32_t* old_node, int* moved_to_default) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_ent_move");
    *moved_to_default = 0;
    *old_node = 0;
    dir_ver_ent rec{};
    if (tbs_status_t st = read_at(name, &rec, "DIR_VER_ENT_MOVE"); st != 0) {
        return st;
    }
    *old_node = rec.dir_ver_ent_node_id;
    const vob_mtype_t kind = vob_mtype_t(rec.dir_ver_ent_mtype);
    rec.dir_ver_ent_node_id = new_node;
    rec.dir_ver_ent_valid = 1;
    // Stored again: a mark of an update that broke no longer holds.
    rec.dir_ver_ent_remove = 0;
    const tbs_oid_t* target = scope_or_default(scope);
    // The membership is moved only when the scope differs. *moved_to_default likewise reports a
    // change: a name already in the default scope that is moved within it gives 0.
    if (!tbs_oid_eq(&rec.dir_ver_ent_scope, target)) {
        rec.dir_ver_ent_scope = *target;
        if (tbs_status_t st = kxa_db_dir_ver_ent_reconn_scope(name, target); st != 0) {
            return st;
        }
        *moved_to_default = kxa_db_is_def_scope(target);
    }
    rec.dir_ver_ent_gn = gn;
    trace.print(4, "setting dir_ver_ent dbid %d name '%.*s' valid=%d", int(new_node), shown(rec), rec.dir_ver_ent_name,
                1);
    // Reconnecting the scope may have left another record current, so the copy is written back by
    // address.
    if (tbs_status_t st = write_at(name, &rec, "DIR_VER_ENT_MOVE"); st != 0) {
        return st;
    }
    int found = 0;
    DB_ADDR object = 0;
    int set = 0;
    tbs_status_t st = 0;
    if (kxa_vns_is_ver(kind)) {
        set = VER_NAME_SET;
        st = kxa_db_ver_lookup(vob, new_node, &found, &object);
    } else if (kind == VOB_MTYPE_SLINK) {
        set = SLINK_NAME_SET;
        st = kxa_db_slink_lookup(vob, new_node, &found, &object);
    } else {
        return TBS_ST_VIEW_UNKNOWN_ERR;
    }
    if (st != 0) {
        return st;
    }
    if (!found) {
        return TBS_ST_NOT_FOUND;
    }
    // The object lookup has moved the currency, and leaving a set acts on the current record. The
    // name must leave the old object's set before it can join that of the new one.
    if ((st = crset(name, "DIR_VER_ENT_MOVE")) != 0 || (st = leave(set, "DIR_VER_ENT_MOVE")) != 0) {
        return st;
    }
    return connect_to(object, set, name, "DIR_VER_ENT_MOVE");
}

// Brings scope and gn of a name up to date without touching its node or valid flag. A new scope
// reconnects and writes the record, the same scope with another gn just writes it, and when both
// agree nothing is written.
tbs_status_t kxa_db_dir_ver_ent_update_scope(DB_ADDR name, uint32_t gn, const tbs_oid_t* scope, int* scope_changed,
                                             int* moved_to_default, tbs_oid_t* other) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_ent_update_scope");
    *scope_changed = 0;
    *moved_to_default = 0;
    dir_ver_ent rec{};
    if (tbs_status_t st = read_at(name, &rec, "DIR_VER_ENT_SCOPE"); st != 0) {
        return st;
    }
    const tbs_oid_t* target = scope_or_default(scope);
    if (!tbs_oid_eq(&rec.dir_ver_ent_scope, target)) {
        *scope_changed = 1;
        *moved_to_default = kxa_db_is_def_scope(target);
        if (tbs_status_t st = kxa_db_dir_ver_ent_reconn_scope(name, target); st != 0) {
            return st;
        }
        rec.dir_ver_ent_scope = *target;
    } else if (rec.dir_ver_ent_gn == gn) {
        return 0;
    }
    rec.dir_ver_ent_gn = gn;
    if (tbs_status_t st = write_at(name, &rec, "DIR_VER_ENT_SCOPE"); st != 0) {
        return st;
    }
    // Asked after the write, because kxa_db_ver_has_hardlink reads this name's scope back from the
    // record and compares the others with it. When the scope did not change, or the name is no
    // directory version, *other stays as the caller set it.
    if (rec.dir_ver_ent_mtype == uint32_t(VOB_MTYPE_DIR_VERSION) && *scope_changed && other != nullptr) {
        long count = 0;
        return kxa_db_ver_has_hardlink(name, other, nullptr, &count);
    }
    return 0;
}

// Looks at the other names of the version that a name stands for. With other given, it returns the
// first scope that differs from this name's, or the nil oid; otherwise scopes collects the scope
// of each other name, repeats included. For names in scopes A, A and B, asked from the first,
// *other is B, or the list is A, B; *count is 3 either way, as it includes the name itself.
tbs_status_t kxa_db_ver_has_hardlink(DB_ADDR name, tbs_oid_t* other, std::vector<tbs_oid_t>* scopes, long* count) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_has_hardlink");
    const char* label = "VER_HAS_HARDLINK";
    *count = 0;
    if (other != nullptr) {
        *other = TBS_OID_NULL;
    } else if (scopes != nullptr) {
        scopes->clear();
    }
    dir_ver_ent rec{};
    if (tbs_status_t st = read_at(name, &rec, label); st != 0) {
        return st;
    }
    int found = 0;
    DB_ADDR ver = 0;
    if (tbs_status_t st = kxa_db_ver_lookup(rec.dir_ver_ent_vob_dba, rec.dir_ver_ent_node_id, &found, &ver); st != 0) {
        return st;
    }
    if (!found) {
        return TBS_ST_NOT_FOUND;
    }
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = members_of(ver, VER_NAME_SET, &names, label); st != 0) {
        return st;
    }
    *count = long(names.size());
    // A single name is the one asked about, so there is nothing to compare; the outputs keep their
    // cleared values.
    if (names.size() < 2) {
        return 0;
    }
    for (DB_ADDR at : names) {
        if (at == name) {
            continue;
        }
        tbs_oid_t scope{};
        if (tbs_status_t st = crset(at, label); st != 0) {
            return st;
        }
        if (tbs_status_t st = check(d_crread(DIR_VER_ENT_SCOPE, &scope, &view_db_task, CURR_DB), "D_CRREAD", label);
            st != 0) {
            return st;
        }
        if (other == nullptr) {
            if (scopes != nullptr) {
                scopes->push_back(scope);
            }
        } else if (!tbs_oid_eq(&scope, &rec.dir_ver_ent_scope)) {
            *other = scope;
            break;
        }
    }
    return 0;
}

// Hands the names of one directory version over to another and marks them not valid, so lookups
// report them as stale until they are validated again. Both DIR_VER records must exist.
tbs_status_t kxa_db_dir_ver_update_dbid(DB_ADDR vob, uint32_t old_node, uint32_t new_node, int scope_update) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_update_dbid");
    DB_ADDR old_dir = 0, new_dir = 0;
    if (tbs_status_t st = dir_ver_of(vob, old_node, &old_dir, nullptr, "DIR_VER_UPDATE"); st != 0) {
        return st;
    }
    if (tbs_status_t st = dir_ver_of(vob, new_node, &new_dir, nullptr, "DIR_VER_UPDATE"); st != 0) {
        return st;
    }
    long count = 0;
    // The loop below takes members from the set's current owner, so old_dir has to be that owner
    // when the count returns.
    if (tbs_status_t st = count_members(old_dir, DIR_VER_ENT_SET, &count, "DIR_VER_UPDATE"); st != 0) {
        return st;
    }
    // A directory without names ends the call here, and the saved value of the new one then stays
    // unchanged even with scope_update.
    if (count == 0) {
        return 0;
    }
    std::vector<DB_ADDR> moved;
    for (;;) {
        // The first member is taken on each pass. Since the pass also removes it from the set, the
        // next name becomes the first, and the loop ends when the set is empty.
        int rc = d_findfm(DIR_VER_ENT_SET, &view_db_task, CURR_DB);
        if (rc == DB_END_OF_SET) {
            break;
        }
        if (rc != DB_OKAY) {
            return kxa_engine_err("D_FINDFM", "DIR_VER_UPDATE", rc);
        }
        int rectype = 0;
        if (tbs_status_t st = check(d_crtype(&rectype, &view_db_task, CURR_DB), "D_CRTYPE", "DIR_VER_UPDATE");
            st != 0) {
            return st;
        }
        if (rectype != DIR_VER_ENT) {
            imsg_print(IMSG_KIND_TRACE, "**Wrong type in dir_ver_ent set.\n", -1);
            return TBS_ST_VIEW_UNKNOWN_ERR;
        }
        DB_ADDR at = 0;
        dir_ver_ent rec{};
        if (tbs_status_t st = crget(&at, "DIR_VER_UPDATE"); st != 0) {
            return st;
        }
        if (tbs_status_t st = recread(&rec, "DIR_VER_UPDATE"); st != 0) {
            return st;
        }
        rec.dir_ver_ent_parent = new_node;
        rec.dir_ver_ent_valid = 0;
        trace.print(4, "setting dir_ver_ent dbid %d name '%.*s' valid=%d", int(rec.dir_ver_ent_node_id), shown(rec),
                    rec.dir_ver_ent_name, 0);
        if (tbs_status_t st = recwrite(&rec, "DIR_VER_UPDATE"); st != 0) {
            return st;
        }
        rc = d_discon(DIR_VER_ENT_SET, &view_db_task, CURR_DB);
        // DB_END_OF_SET is no failure here: taking out the last member leaves none to go on to.
        if (rc != DB_OKAY && rc != DB_END_OF_SET) {
            return kxa_engine_err("D_DISCON", "DIR_VER_UPDATE", rc);
        }
        moved.push_back(at);
    }
    // The names join the new directory only after the old set is empty. Connecting inside the loop
    // would change the set's current owner, and the next d_findfm would look in the new directory.
    for (DB_ADDR at : moved) {
        if (tbs_status_t st = connect_to(new_dir, DIR_VER_ENT_SET, at, "DIR_VER_UPDATE_2"); st != 0) {
            return st;
        }
    }
    if (!scope_update) {
        return 0;
    }
    dir_ver old_rec{}, new_rec{};
    if (tbs_status_t st = read_at(old_dir, &old_rec, "DIR_VER_UPDATE_OLD"); st != 0) {
        return st;
    }
    if (tbs_status_t st = read_at(new_dir, &new_rec, "DIR_VER_UPDATE_NEW"); st != 0) {
        return st;
    }
    // The new directory records how far the old listing had come: 1 when its readdir was not done,
    // 2 when it was. The new record is read last so that it is the current one for the write.
    new_rec.dir_ver_saved = old_rec.dir_ver_rddir_done == 0 ? 1 : 2;
    return recwrite(&new_rec, "DIR_VER_UPDATE_NEW");
}

// Moves the names below a directory version into one scope, level by level. The name of the
// starting directory itself is not touched; the caller has to see to that.
tbs_status_t kxa_db_dir_ver_reconn_sub_ver_scope(DB_ADDR vob, uint32_t node, const tbs_oid_t* scope) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_dir_ver_reconn_sub_ver_scope");
    const char* label = "UPDATE_VER_SCOPE";
    const tbs_oid_t target = *scope_or_default(scope);
    // Directory versions still to go through. Only a directory version whose
    // name changed scope is entered, so each is entered once per scope move.
    std::vector<uint32_t> pending{node};
    while (!pending.empty()) {
        const uint32_t dir_node = pending.back();
        pending.pop_back();
        std::vector<DB_ADDR> names;
        if (tbs_status_t st = dir_names(vob, dir_node, &names, label); st != 0) {
            return st;
        }
        // Changed directories are gathered apart and pushed in reverse, because the work list is
        // taken from its end: for A met before B it receives B, A, so A is entered first.
        std::vector<uint32_t> changed_dirs;
        for (DB_ADDR at : names) {
            dir_ver_ent rec{};
            if (tbs_status_t st = read_at(at, &rec, label); st != 0) {
                return st;
            }
            // A name already in the target scope is passed over, and when it is a directory
            // version nothing below it is looked at through this name.
            if (tbs_oid_eq(&rec.dir_ver_ent_scope, &target)) {
                continue;
            }
            if (tbs_status_t st = kxa_db_dir_ver_ent_reconn_scope(at, &target); st != 0) {
                return st;
            }
            rec.dir_ver_ent_scope = target;
            trace.print(4, "Reconn sub ver: dbid %d name '%.*s' parent dbid %d", int(rec.dir_ver_ent_node_id),
                        shown(rec), rec.dir_ver_ent_name, int(rec.dir_ver_ent_parent));
            if (tbs_status_t st = write_at(at, &rec, label); st != 0) {
                return st;
            }
            if (rec.dir_ver_ent_mtype == uint32_t(VOB_MTYPE_DIR_VERSION)) {
                changed_dirs.push_back(rec.dir_ver_ent_node_id);
            }
        }
        // Entered in the order the names were met.
        pending.insert(pending.end(), changed_dirs.rbegin(), changed_dirs.rend());
    }
    return 0;
}

// Sets the valid flag of the names directly in a directory version; deeper levels keep theirs. A
// nonzero flag means stale and stores 0, a zero flag stores 1.
tbs_status_t kxa_db_mark_sub_ver_stale(DB_ADDR vob, uint32_t node, int flag) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_mark_sub_ver_stale");
    const char* label = "MARK_SUB_VER_STALE";
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = dir_names(vob, node, &names, label); st != 0) {
        return st;
    }
    const uint32_t valid = flag ? 0 : 1;
    for (DB_ADDR at : names) {
        dir_ver_ent rec{};
        if (tbs_status_t st = read_at(at, &rec, label); st != 0) {
            return st;
        }
        rec.dir_ver_ent_valid = valid;
        trace.print(4, "setting dir_ver_ent dbid %d name '%.*s' validated=%d", int(rec.dir_ver_ent_node_id), shown(rec),
                    rec.dir_ver_ent_name, int(valid));
        if (tbs_status_t st = recwrite(&rec, label); st != 0) {
            return st;
        }
    }
    // Making names stale also clears the directory's readdir-done flag, so its listing no longer
    // counts as complete. Validating them leaves that flag alone; kxa_db_ver_set_load_done sets it
    // in a step of its own.
    return flag ? kxa_db_ver_set_readdir_done_only(node, vob, 0) : 0;
}

tbs_status_t kxa_db_ver_set_readdir_done_only(uint32_t node, DB_ADDR vob, int value) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_set_readdir_done_only");
    // Node 0 stands for no directory and is accepted without a lookup, while another node without
    // a DIR_VER is an error.
    if (node == 0) {
        return 0;
    }
    DB_ADDR dir = 0;
    dir_ver rec{};
    if (tbs_status_t st = dir_ver_of(vob, node, &dir, &rec, "DIR_VER"); st != 0) {
        return st;
    }
    // The value is brought to 0 or 1 first, so the comparison with the stored flag works for any
    // nonzero value and an unchanged record is not written.
    const uint16_t done = value ? 1 : 0;
    if (rec.dir_ver_rddir_done == done) {
        return 0;
    }
    trace.print(4, "setting ver_ent dbid %d rddir_done=%d", int(node), int(done));
    rec.dir_ver_rddir_done = done;
    return recwrite(&rec, "DIR_VER");
}

tbs_status_t kxa_db_ver_set_readdir_done(uint32_t vob_dbid, uint32_t node, int value, int* changed) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_set_readdir_done");
    kxa_db_trans_write_check();
    *changed = 0;
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    if (tbs_status_t st = kxa_db_ver_set_readdir_done_only(node, vob, value); st != 0) {
        return st;
    }
    // The follow-up over names not validated runs for the value 1 exactly. Names to be kept should
    // be validated before that call, and the flag is already set when the follow-up starts.
    return value == 1 ? kxa_db_remove_not_validated_sub_vers(vob, node, changed) : 0;
}

tbs_status_t kxa_db_ver_get_readdir_done(uint32_t vob_dbid, uint32_t node, int* value, tbs_oid_t* scope, uint32_t* gn) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_get_readdir_done");
    kxa_db_trans_read_check();
    *value = 0;
    DB_ADDR vob = 0;
    DB_ADDR dir = 0;
    dir_ver rec{};
    if (tbs_status_t st = read_vob_node(kxa_db_dir_ver_lookup, vob_dbid, node, &vob, &dir, &rec, "DIR_VER"); st != 0) {
        return st;
    }
    *value = rec.dir_ver_rddir_done;
    trace.print(4, "returning dir_ent dbid %d rddir_done=%d", int(node), int(rec.dir_ver_rddir_done));
    kxa_db_get_ver_scope(vob_dbid, node, scope, gn);
    return 0;
}

// Marks a directory complete after a load. Unlike kxa_db_ver_set_readdir_done it starts no removal
// of names; with validate_all it declares the present ones valid instead.
tbs_status_t kxa_db_ver_set_load_done(uint32_t vob_dbid, uint32_t node, int validate_all) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_set_load_done");
    kxa_db_trans_write_check();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    // The names are validated before the directory is marked done, so a failure among them returns
    // without setting the flag.
    if (validate_all) {
        if (tbs_status_t st = kxa_db_mark_sub_ver_stale(vob, node, 0); st != 0) {
            return st;
        }
    }
    return kxa_db_ver_set_readdir_done_only(node, vob, 1);
}

tbs_status_t kxa_db_mark_saved_readdir_done(DB_ADDR vob, uint32_t node, const tbs_oid_t* scope, int scope_op) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_mark_saved_readdir_done");
    DB_ADDR dir = 0;
    dir_ver rec{};
    if (tbs_status_t st = dir_ver_of(vob, node, &dir, &rec, "MARK_SAVED_READDIR"); st != 0) {
        return st;
    }
    // A load into a scope other than the default sets saved to 3; in other cases the stored value
    // is kept. The readdir-done flag is cleared either way, and the names keep their valid flags.
    if (!kxa_db_is_def_scope(scope_or_default(scope)) && scope_op == KXA_SCOPE_OP_LOAD) {
        rec.dir_ver_saved = 3;
    }
    rec.dir_ver_rddir_done = 0;
    trace.print(4, "setting dir_ent dbid %d rddir_done=%d saved=%d", int(node), 0, int(rec.dir_ver_saved));
    return recwrite(&rec, "MARK_SAVED_READDIR");
}

namespace {

// The name in directory version parent, read: 1002 when there is none.
tbs_status_t named(uint32_t vob_dbid, uint32_t parent, const char* name, DB_ADDR* addr, dir_ver_ent* rec,
                   const char* label) {
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    int found = 0;
    if (tbs_status_t st = kxa_db_dir_ver_ent_lookup_name(parent, name, vob, &found, addr); st != 0) {
        return st;
    }
    if (!found) {
        return TBS_ST_NOT_FOUND;
    }
    // Reading by address also makes the name current, which lets kxa_db_ver_set_validated write it
    // back without naming an address.
    return read_at(*addr, rec, label);
}

}  // namespace

tbs_status_t kxa_db_ver_set_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int validated) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_set_validated");
    DB_ADDR addr = 0;
    dir_ver_ent rec{};
    if (tbs_status_t st = named(vob_dbid, parent, name, &addr, &rec, "SET_VALIDATED"); st != 0) {
        return st;
    }
    const uint32_t flag = validated ? 1 : 0;
    // An unchanged flag is not written again, so repeating the call costs no record write.
    if (rec.dir_ver_ent_valid == flag) {
        return 0;
    }
    trace.print(4, "setting dir_ver_ent dbid %d name '%.*s' validated=%d", int(rec.dir_ver_ent_node_id), shown(rec),
                rec.dir_ver_ent_name, int(flag));
    rec.dir_ver_ent_valid = flag;
    return recwrite(&rec, "SET_VALIDATED");
}

// Marks the names of all VOBs not valid in one pass over the DIR_VER_ENT records. The directories'
// readdir-done flags are not changed here.
tbs_status_t kxa_db_set_all_not_validated() {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_set_all_not_validated");
    kxa_db_trans_write_check();
    const char* label = "ALL_NOT_VALIDATED";
    // Address 0 starts the scan at the beginning; each later step goes on after the address last
    // seen, so writing a record in between does not lose the place.
    int rc = kxa_scan_after(DIR_VER_ENT, 0);
    while (rc == DB_OKAY) {
        DB_ADDR at = 0;
        dir_ver_ent rec{};
        if (tbs_status_t st = crget(&at, label); st != 0) {
            return st;
        }
        if (tbs_status_t st = recread(&rec, label); st != 0) {
            return st;
        }
        // Names already not valid are passed over, which keeps unneeded writes out of the
        // transaction.
        if (rec.dir_ver_ent_valid != 0) {
            rec.dir_ver_ent_valid = 0;
            if (tbs_status_t st = recwrite(&rec, label); st != 0) {
                return st;
            }
        }
        rc = kxa_scan_after(DIR_VER_ENT, at);
    }
    return rc == DB_NOT_FOUND ? 0 : kxa_engine_err("D_RECNEXT", label, rc);
}

// Reports the flag of the name alone. Whether the version behind it is stale is a separate
// question, which kxa_db_vns_ver_lookup_name does ask, so the two calls can differ for the same
// name.
tbs_status_t kxa_db_ver_get_validated(uint32_t vob_dbid, uint32_t parent, const char* name, int* validated) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_get_validated");
    *validated = 0;
    DB_ADDR addr = 0;
    dir_ver_ent rec{};
    if (tbs_status_t st = named(vob_dbid, parent, name, &addr, &rec, "GET_VALIDATED"); st != 0) {
        return st;
    }
    trace.print(4, "returning dir_ver_ent dbid %d validated=%d", int(rec.dir_ver_ent_node_id),
                int(rec.dir_ver_ent_valid));
    *validated = int(rec.dir_ver_ent_valid);
    return 0;
}

// Lists node, kind and record address of the names in a directory version. The address lets a
// caller return to a name without a search. If a read fails, the list holds the names gathered
// until then, so it is complete only with status 0.
tbs_status_t kxa_db_get_sub_vers(DB_ADDR vob, uint32_t node, std::vector<kxa_sub_ver>* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_get_sub_vers");
    list->clear();
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = dir_names(vob, node, &names, "SUB_VER_DBID"); st != 0) {
        return st;
    }
    list->reserve(names.size());
    for (DB_ADDR at : names) {
        dir_ver_ent rec{};
        if (tbs_status_t st = read_at(at, &rec, "SUB_VER_DBID"); st != 0) {
            return st;
        }
        list->push_back({rec.dir_ver_ent_node_id, vob_mtype_t(rec.dir_ver_ent_mtype), at});
    }
    return 0;
}

tbs_status_t kxa_db_ver_get_sub_vers_dbid(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver>* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_get_sub_vers_dbid");
    // Cleared before the VOB is checked, so an unknown VOB also leaves an empty list.
    list->clear();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    return kxa_db_get_sub_vers(vob, node, list);
}

tbs_status_t kxa_db_ver_get_sub_vers(uint32_t vob_dbid, uint32_t node, std::vector<kxa_sub_ver_entry>* list) {
    KXAgent_Trace trace(KXA_TRACE_DB, kEngine, "kxa_db_ver_get_sub_vers");
    kxa_db_trans_read_check();
    list->clear();
    DB_ADDR vob = 0;
    if (tbs_status_t st = vob_dbid_check(vob_dbid, &vob); st != 0) {
        return st;
    }
    std::vector<DB_ADDR> names;
    if (tbs_status_t st = dir_names(vob, node, &names, "SUB_DIR_ENT"); st != 0) {
        return st;
    }
    list->reserve(names.size());
    // Positions follow the order of the names and start at 3: three names get 3, 4 and 5. They are
    // counted afresh in each call, not stored with the names.
    uint32_t position = 3;
    for (DB_ADDR at : names) {
        dir_ver_ent rec{};
        kxa_sub_ver_entry entry{};
        if (tbs_status_t st = read_at(at, &rec, "SUB_DIR_ENT_1"); st != 0) {
            return st;
        }
        // The whole name and its zero must fit into the entry; one name too long ends the call
        // with TBS_ST_ENAMETOOLONG, and the entries before it stay in the list.
        if (tbs_status_t st = kxa_db_get_dir_ver_ent_pname(&rec, at, sizeof entry.name, entry.name); st != 0) {
            return st;
        }
        vob_mtype_t kind = 0;
        // The kind comes from the object itself, not from the copy in the name record, so a name
        // whose object cannot be found fails the listing.
        if (tbs_status_t st = find_object(vob, rec.dir_ver_ent_node_id, nullptr, &kind); st != 0) {
            return st;
        }
        // An object that is not a version stands for itself, so its own node is the starting
        // value; for a version the node of its element replaces it.
        entry.elem_node = rec.dir_ver_ent_node_id;
        if (kxa_vns_is_ver(kind)) {
            if (tbs_status_t st = kxa_db_ver_get_elem(vob_dbid, rec.dir_ver_ent_node_id, &entry.elem_node); st != 0) {
                return st;
            }
        }
        entry.position = position++;
        list->push_back(entry);
    }
    return 0;
}
